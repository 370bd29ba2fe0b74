// The catalog across processes: a writer killed with SIGKILL in the middle of
// a transaction, and two processes writing one Postgres catalog at once.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/catalog/migration/migrations.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "tests/support/assert_ok.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::CatalogPlace;
using testing::scalar_int;
using testing::scalar_text;

class ProcessTest : public ::testing::TestWithParam<Backend> {
 protected:
  CatalogPlace place{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Both, ProcessTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

BResult<std::uint64_t> insert_job(CatalogConn& c, const std::string& id) {
  CatalogArgs a;
  a.push(CatalogValue::text(id));
  a.push(CatalogValue::text(now_stamp()));
  return c.execute(
      "INSERT INTO jobs (job_id, kind, status, execution, spec, created_at, updated_at) "
      "VALUES ($1, 'embedding', 'queued', 'queued', '{}', $2, $2)",
      a);
}

TEST_P(ProcessTest, KilledMidTransactionLeavesAConsistentCatalog) {
  {
    Catalog c = place.open_migrated();
    c.close();  // the child holds the catalog alone (SQLite is single-process)
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto c = place.try_open();
    if (!c) _exit(2);
    // Migrating again applies nothing.
    if (!c->migrate()) _exit(3);
    auto committed = c->transaction(false, CatalogIsolation::ReadCommitted, [](CatalogConn& conn) {
      return insert_job(conn, "committed");
    });
    if (!committed) _exit(4);
    auto tx = c->begin(false, CatalogIsolation::ReadCommitted);
    if (!tx) _exit(5);
    auto conn = tx->connection();
    for (int i = 0; i < 200; ++i)
      if (!insert_job(conn, fmt::format("half-{}", i))) _exit(6);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child did not reach the middle of its transaction";
  close(ready[0]);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Postgres ends the killed session's transaction once it notices the
  // socket closed; the rows were never committed either way.
  Catalog c = place.open();
  ASSERT_TRUE(c.migrate());
  EXPECT_EQ(scalar_int(c, "SELECT count(*) AS n FROM applied_migrations"), 49);
  EXPECT_EQ(scalar_int(c, "SELECT count(*) AS n FROM jobs WHERE job_id = 'committed'"), 1);
  EXPECT_EQ(scalar_int(c, "SELECT count(*) AS n FROM jobs WHERE job_id LIKE 'half-%'"), 0);
  if (GetParam() == Backend::Sqlite) {
    EXPECT_EQ(scalar_text(c, "PRAGMA integrity_check"), "ok");
  }
  // The catalog takes writes again.
  auto more = c.transaction(false, CatalogIsolation::ReadCommitted,
                            [](CatalogConn& conn) { return insert_job(conn, "after"); });
  EXPECT_OK(more);
  c.close();
}

// Two server processes on one Postgres catalog: both migrate at once (one
// applies, the other waits on the migration lock and applies nothing), then
// both write the same counter through serializable retrying transactions.
TEST(PostgresProcessTest, TwoProcessesMigrateAndWriteOneCatalogConcurrently) {
  CatalogPlace place(Backend::Postgres);
  constexpr int kEach = 40;
  {
    Catalog c = place.open();
    testing::exec(c, "CREATE TABLE counter (id TEXT PRIMARY KEY, n BIGINT NOT NULL)");
    c.close();
  }
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(go[1]);
      char b;
      if (read(go[0], &b, 1) != 0) _exit(9);  // wait for the start (pipe closed)
      auto c = place.try_open(2);
      if (!c) _exit(2);
      if (!c->migrate()) _exit(3);
      for (int i = 0; i < kEach; ++i) {
        auto r = c->transaction_with_retry([&](CatalogConn& conn) -> BResult<std::uint64_t> {
          auto up = conn.execute(
              "INSERT INTO counter (id, n) VALUES ('x', 1) ON CONFLICT (id) DO UPDATE SET n = "
              "counter.n + 1");
          if (!up) return up;
          return insert_job(conn, fmt::format("p{}-{}", p, i));
        });
        if (!r) _exit(4);
      }
      c->close();
      _exit(0);
    }
    children.push_back(child);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  Catalog c = place.open();
  EXPECT_EQ(scalar_int(c, "SELECT count(*) AS n FROM applied_migrations"), 49);
  EXPECT_EQ(scalar_int(c, "SELECT n FROM counter WHERE id = 'x'"), 2 * kEach);
  EXPECT_EQ(scalar_int(c, "SELECT count(*) AS n FROM jobs"), 2 * kEach);
  c.close();
}

}  // namespace
}  // namespace tavro::catalog
