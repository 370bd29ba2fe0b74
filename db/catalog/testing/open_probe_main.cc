// Test helper: opens the SQLite catalog under the given directory in a
// process of its own and prints the outcome. Exit status 0 when it opened.

#include <cstdio>

#include "db/catalog/catalog.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tavro::catalog::SqliteOpenOptions o;
  o.artifact_dir = argv[1];
  o.env = tavro::catalog::env_from_map({});
  auto c = tavro::catalog::Catalog::open_sqlite(o);
  if (!c) {
    std::printf("%s\n", c.error().display().c_str());
    return 1;
  }
  c->close();
  std::printf("opened\n");
  return 0;
}
