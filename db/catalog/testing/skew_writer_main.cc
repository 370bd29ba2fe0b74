// Test helper: an instance whose host clock may be off (see
// clock_skew_preload.c) registers itself, runs an inline job and heartbeats,
// then prints the stamp of its own clock. Arguments: URL, instance id, job id.

#include <cstdio>

#include "db/catalog/lease.h"

using namespace tavro::catalog;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto catalog = Catalog::open_postgres({argv[1], 2, std::nullopt});
  if (!catalog) {
    std::fprintf(stderr, "%s\n", catalog.error().display().c_str());
    return 1;
  }
  JobsRepo repo(*catalog);
  const std::string instance = argv[2], job = argv[3];
  if (!repo.register_instance(
          {instance, "skewed", "skewed-host", std::nullopt, std::nullopt, std::nullopt}))
    return 1;
  CatalogArgs a;
  a.push(CatalogValue::text(job));
  a.push(CatalogValue::text(instance));
  a.push(CatalogValue::text(now_stamp()));
  auto inserted = catalog->transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
    return c.execute(
        "INSERT INTO jobs (job_id, kind, status, execution, spec, claimed_by, attempts, "
        "created_at, "
        "updated_at) VALUES ($1, 'embedding', 'running', 'inline', '{}', $2, 1, $3, $3)",
        a);
  });
  if (!inserted) {
    std::fprintf(stderr, "%s\n", inserted.error().display().c_str());
    return 1;
  }
  auto beat = repo.heartbeat_instance(instance);
  if (!beat || !*beat) return 1;
  std::printf("%s\n", now_stamp().c_str());
  catalog->close();
  return 0;
}
