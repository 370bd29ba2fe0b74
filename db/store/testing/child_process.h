#pragma once

// Test-only: running one of the crash suites' child programs to its end,
// and where such a child opens the test's catalog.

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/catalog/testing/catalog_test_support.h"
#include "db/storage/testing/storage_test_support.h"

extern char** environ;

namespace tavro::store::testing {

// The child's catalog argument for the place: its Postgres URL, or the
// folder of its SQLite file.
inline std::string child_catalog_where(const catalog::testing::CatalogPlace& place) {
  return place.backend() == catalog::testing::Backend::Postgres ? place.url()
                                                                : place.dir().string();
}

// A crash case's name: "<catalog>_<root>_<point>".
inline std::string crash_case_name(catalog::testing::Backend catalog,
                                   storage::testing::Backend root, std::string_view point) {
  return fmt::format("{}_{}_{}",
                     catalog == catalog::testing::Backend::Sqlite ? "Sqlite" : "Postgres",
                     root == storage::testing::Backend::Local ? "Local" : "S3", point);
}

// Runs the program `args[0]` with the arguments and waits for it; its wait
// status (0 where it could not be started).
inline int run_child_process(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  const int spawned = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  EXPECT_EQ(spawned, 0) << args[0];
  if (spawned != 0) return status;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

}  // namespace tavro::store::testing
