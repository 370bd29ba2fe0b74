// Backend behaviour on both SQLite and Postgres: opening and migrating,
// statement arguments and rows, driver error kinds, transactions.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>
#include "db/catalog/backend/statement_cancel.h"
#include "db/catalog/migration/migrations.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/config/config.h"
#include "platform/telemetry/log.h"
#include "tests/support/assert_ok.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::CatalogPlace;
using testing::exec;
using testing::scalar_int;
using testing::scalar_text;

class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  CatalogPlace place{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Both, BackendTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

std::vector<std::string> columns_of(const Catalog& c, const std::string& table) {
  std::string sql =
      c.dialect() == SqlDialect::Sqlite
          ? fmt::format("SELECT name AS n FROM pragma_table_info('{}') ORDER BY cid", table)
          : fmt::format(
                "SELECT column_name::text AS n FROM information_schema.columns WHERE "
                "table_name = '{}' AND table_schema = 'public' ORDER BY ordinal_position",
                table);
  struct Name {
    std::string n;
    static BResult<Name> decode(const CatalogRow& r) {
      auto s = r.get_string("n");
      if (!s) return bfail(s.error());
      return Name{*s};
    }
  };
  auto rows = c.fetch_all_on_pool<Name>(sql);
  EXPECT_OK(rows);
  std::vector<std::string> out;
  if (rows)
    for (auto& r : *rows) out.push_back(r.n);
  return out;
}

std::vector<std::string> applied(const Catalog& c) {
  struct Name {
    std::string n;
    static BResult<Name> decode(const CatalogRow& r) {
      auto s = r.get_string("name");
      if (!s) return bfail(s.error());
      return Name{*s};
    }
  };
  auto rows = c.fetch_all_on_pool<Name>("SELECT name FROM applied_migrations ORDER BY name");
  std::vector<std::string> out;
  if (rows)
    for (auto& r : *rows) out.push_back(r.n);
  return out;
}

TEST_P(BackendTest, FreshCatalogMigratesToTheFullSchemaOnce) {
  Catalog c = place.open();
  EXPECT_EQ(c.dialect(), place.dialect());
  ASSERT_TRUE(c.health());
  ASSERT_TRUE(c.migrate()) << "first migrate";
  auto names = applied(c);
  ASSERT_EQ(names.size(), 49u);
  EXPECT_EQ(names.front(), "001_core_tables");
  EXPECT_EQ(names.back(), "049_result_versions_bigint");
  std::string stamp_before =
      scalar_text(
          c,
          "SELECT applied_at FROM applied_migrations WHERE name = '047_drop_compute_cluster_state'")
          .value_or("");
  EXPECT_TRUE(parse_catalog_timestamp(stamp_before).has_value()) << stamp_before;

  // A second run applies nothing and changes nothing.
  ASSERT_TRUE(c.migrate());
  EXPECT_EQ(applied(c).size(), 49u);
  EXPECT_EQ(scalar_text(c,
                        "SELECT applied_at FROM applied_migrations WHERE name = "
                        "'047_drop_compute_cluster_state'"),
            stamp_before);

  // The final column order of the tables the keeper and repositories read.
  EXPECT_EQ(columns_of(c, "result_tables"),
            (std::vector<std::string>{
                "table_name",   "source_id",       "model_id",           "task",
                "parquet_path", "dimensions",      "distance_metric",    "row_count",
                "status",       "key_column",      "text_columns",       "checkpoint",
                "created_at",   "completed_at",    "tenant_id",          "kind",
                "derived_from", "definition_hash", "input_anchors_json", "storage_precision",
                "oversample",   "writer_id",       "lease_expires_at",   "current_version",
                "next_version", "replaces",        "next_segment"}));
  EXPECT_EQ(columns_of(c, "jobs"), (std::vector<std::string>{"job_id",
                                                             "kind",
                                                             "tenant_id",
                                                             "status",
                                                             "execution",
                                                             "spec",
                                                             "partial_result",
                                                             "result",
                                                             "error",
                                                             "progress_rows_done",
                                                             "progress_rows_total",
                                                             "progress_phase",
                                                             "cancel_requested",
                                                             "model_ref",
                                                             "output_model_id",
                                                             "model_source",
                                                             "claimed_by",
                                                             "attempts",
                                                             "lease_expires_at",
                                                             "priority",
                                                             "claimable",
                                                             "acceleration_report",
                                                             "created_at",
                                                             "updated_at",
                                                             "idempotency_key",
                                                             "releases",
                                                             "training_set_ref",
                                                             "training_set_location",
                                                             "assembly_failures",
                                                             "next_assembly_after",
                                                             "ranks"}));
  EXPECT_EQ(columns_of(c, "instances"),
            (std::vector<std::string>{"instance_id", "label", "host", "started_at", "last_seen_at",
                                      "peer_addr", "result_root", "result_root_identity"}));
  EXPECT_EQ(columns_of(c, "workers"),
            (std::vector<std::string>{"instance_id", "kinds", "state", "devices"}));
  EXPECT_EQ(columns_of(c, "models"),
            (std::vector<std::string>{"model_id", "name", "model_type", "task", "backend",
                                      "version", "source", "dimensions", "status", "metadata",
                                      "created_at", "updated_at", "tenant_id", "external_location",
                                      "artifact_prefix"}));
  EXPECT_EQ(columns_of(c, "topics"),
            (std::vector<std::string>{"topic_id", "name", "schema_json", "tenant_id",
                                      "backing_table", "created_at", "next_offset"}));
  EXPECT_EQ(columns_of(c, "evidence_channel_columns"),
            (std::vector<std::string>{"tenant_id", "channel_name", "column_name", "column_type",
                                      "ordinal", "declared_at"}));
  EXPECT_TRUE(columns_of(c, "compute_executors").empty());
  EXPECT_EQ(
      scalar_int(c, "SELECT count(*) AS n FROM evidence_channel_columns WHERE tenant_id IS NULL"),
      6);
  c.close();
}

TEST_P(BackendTest, OldCatalogIsCarriedForwardWithCanonicalStamps) {
  Catalog c = place.open();
  const bool pg = c.dialect() == SqlDialect::Postgres;
  // A catalog left by a build that knew migrations up to 038.
  ASSERT_TRUE(c.boxed_transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
    return run_migrations_prefix(conn, pg, 38);
  }));
  exec(c,
       "INSERT INTO models (model_id, name, model_type, task, backend, created_at, updated_at) "
       "VALUES ('m1', 'm', 'fine-tuned', 'embed', 'local', '2024-01-02 03:04:05', "
       "'2024-01-02T03:04:05.123456Z')");
  exec(c,
       "INSERT INTO jobs (job_id, kind, status, execution, spec, lease_expires_at, created_at, "
       "updated_at) "
       "VALUES ('j1', 'embedding', 'running', 'queued', '{}', '2024-05-06T07:08:09.999999600Z', "
       "'2024-01-02T03:04:05.000000Z', '2024-01-02T03:04:05.000000Z')");
  exec(c,
       "INSERT INTO sources (source_id, name, source_type, uri) VALUES ('s1', 's', '\"file\"', "
       "'x')");
  ASSERT_EQ(applied(c).size(), 38u);

  ASSERT_TRUE(c.migrate());
  EXPECT_EQ(applied(c).size(), 49u);
  EXPECT_EQ(scalar_text(c, "SELECT created_at FROM models WHERE model_id = 'm1'"),
            "2024-01-02T03:04:05.000000Z");
  EXPECT_EQ(scalar_text(c, "SELECT lease_expires_at FROM jobs WHERE job_id = 'j1'"),
            "2024-05-06T07:08:09.999999Z");
  // Applied once: a third run finds nothing to do.
  ASSERT_TRUE(c.migrate());
  EXPECT_EQ(applied(c).size(), 49u);
  c.close();
}

TEST_P(BackendTest, MigrationFailureLeavesNoTrace) {
  Catalog c = place.open();
  const bool pg = c.dialect() == SqlDialect::Postgres;
  ASSERT_TRUE(c.boxed_transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
    return run_migrations_prefix(conn, pg, 38);
  }));
  // A stamp of neither legacy shape stops 039 and with it the whole run.
  exec(c,
       "INSERT INTO jobs (job_id, kind, status, execution, spec, created_at, updated_at) "
       "VALUES ('j1', 'k', 'queued', 'queued', '{}', 'yesterday-ish', "
       "'2024-01-02T03:04:05.000000Z')");
  auto r = c.migrate();
  ASSERT_FALSE(r);
  EXPECT_EQ(applied(c).size(), 38u);
  EXPECT_EQ(scalar_text(c, "SELECT created_at FROM jobs WHERE job_id = 'j1'"), "yesterday-ish");
  c.close();
}

TEST_P(BackendTest, ArgumentsBindByPositionAndRowsReadByName) {
  Catalog c = place.open();
  CatalogArgs a;
  a.push(CatalogValue::text("first"));
  a.push(CatalogValue::integer(42));
  a.push(CatalogValue::text("third"));
  a.push(CatalogValue::null(CatalogNullKind::Int));
  a.push(CatalogValue::boolean(true));
  auto r = c.transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
    return conn.query("SELECT $3 AS a, $1 AS b, $3 AS c, $2 AS d, $4 AS e, $5 AS f", a);
  });
  ASSERT_OK(r);
  CatalogRow row(*r, 0);
  EXPECT_EQ(row.get_string("a").value(), "third");
  EXPECT_EQ(row.get_string("b").value(), "first");
  EXPECT_EQ(row.get_string("c").value(), "third");
  EXPECT_EQ(row.get_i64("d").value(), 42);
  EXPECT_EQ(row.get_opt_i64("e").value(), std::nullopt);
  EXPECT_TRUE(row.get_bool("f").value());
  // Reads that cannot be served are Driver errors.
  EXPECT_TRUE(row.get_i64("e").error().is<BackendError::Driver>());
  EXPECT_TRUE(row.get_string("missing").error().is<BackendError::Driver>());
  EXPECT_TRUE(row.get_i64("a").error().is<BackendError::Driver>());
  c.close();
}

TEST_P(BackendTest, FetchOptionalKeepsTheLastRowButDecodesAll) {
  Catalog c = place.open();
  struct V {
    std::int64_t v;
    static BResult<V> decode(const CatalogRow& r) {
      auto x = r.get_i64("v");
      if (!x) return bfail(x.error());
      return V{*x};
    }
  };
  auto r = c.transaction(
      true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<std::int64_t> {
        auto none = conn.fetch_optional<V>("SELECT CAST(1 AS BIGINT) AS v WHERE 1 = 0");
        if (!none || *none) return bfail(BackendError::Execution{"expected no row"});
        auto last = conn.fetch_optional<V>(
            "SELECT CAST(1 AS BIGINT) AS v UNION ALL SELECT CAST(2 AS BIGINT) UNION ALL SELECT "
            "CAST(3 AS BIGINT)");
        if (!last) return bfail(last.error());
        auto bad = conn.fetch_optional<V>(
            "SELECT CAST(1 AS BIGINT) AS v UNION ALL SELECT NULL UNION ALL SELECT CAST(3 AS "
            "BIGINT)");
        if (bad) return bfail(BackendError::Execution{"a NULL in the middle row must fail"});
        return (*last)->v;
      });
  ASSERT_OK(r);
  EXPECT_EQ(*r, 3);
  c.close();
}

TEST_P(BackendTest, DriverErrorsMapToTheirKinds) {
  Catalog c = place.open_migrated();
  auto insert_job = [&](const std::string& id, const std::string& lease,
                        const std::string& exec_kind) {
    CatalogArgs a;
    a.push(CatalogValue::text(id));
    a.push(CatalogValue::text(exec_kind));
    a.push(CatalogValue::text(lease));
    return c.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
      return conn.execute(
          "INSERT INTO jobs (job_id, kind, status, execution, spec, lease_expires_at, created_at, "
          "updated_at) VALUES ($1, 'k', 'queued', $2, '{}', $3, '2024-01-01T00:00:00.000000Z', "
          "'2024-01-01T00:00:00.000000Z')",
          a);
    });
  };
  ASSERT_TRUE(insert_job("j1", "2024-01-01T00:00:00.000000Z", "queued"));

  // Unique violation.
  auto dup = insert_job("j1", "2024-01-01T00:00:00.000000Z", "queued");
  ASSERT_FALSE(dup);
  const auto* con = dup.error().as<BackendError::Constraint>();
  ASSERT_NE(con, nullptr) << dup.error().display();
  if (c.dialect() == SqlDialect::Postgres) {
    EXPECT_EQ(con->table, "jobs");
  }

  // A non-canonical stamp is refused by the stamp domain, naming table and column.
  auto bad = insert_job("j2", "2024-01-01 00:00:00", "queued");
  ASSERT_FALSE(bad);
  const auto* dom = bad.error().as<BackendError::DomainViolation>();
  ASSERT_NE(dom, nullptr) << bad.error().display();
  EXPECT_EQ(dom->table, "jobs");
  EXPECT_EQ(dom->column, std::optional<std::string>("lease_expires_at"));
  EXPECT_NE(bad.error().display().find("(column Some(\"lease_expires_at\"))"), std::string::npos)
      << bad.error().display();

  // A check that is not a stamp guard: no column.
  auto chk = insert_job("j3", "2024-01-01T00:00:00.000000Z", "deferred");
  ASSERT_FALSE(chk);
  const auto* dom2 = chk.error().as<BackendError::DomainViolation>();
  ASSERT_NE(dom2, nullptr) << chk.error().display();
  EXPECT_EQ(dom2->column, std::nullopt);

  // NOT NULL is not recognised.
  auto nn = c.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
    return conn.execute("INSERT INTO workers (instance_id, kinds) VALUES ('x', NULL)");
  });
  ASSERT_FALSE(nn);
  EXPECT_TRUE(nn.error().is<BackendError::Driver>()) << nn.error().display();
  c.close();
}

TEST_P(BackendTest, FailedStepRollsBackAndReturnsItsOwnError) {
  Catalog c = place.open();
  exec(c, "CREATE TABLE t (k TEXT PRIMARY KEY, v BIGINT NOT NULL)");
  auto r =
      c.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<int> {
        auto a = conn.execute("INSERT INTO t (k, v) VALUES ('a', 1)");
        if (!a) return bfail(a.error());
        auto b = conn.execute("INSERT INTO t (k, v) VALUES ('a', 2)");
        if (!b) return bfail(b.error());
        return 1;
      });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<BackendError::Constraint>()) << r.error().display();
  // No half-written row survives.
  EXPECT_EQ(scalar_int(c, "SELECT count(*) AS n FROM t"), 0);

  // A committed step's value comes back and its rows are there.
  auto ok =
      c.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<int> {
        auto a = conn.execute("INSERT INTO t (k, v) VALUES ('b', 1)");
        if (!a) return bfail(a.error());
        return 7;
      });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(scalar_int(c, "SELECT count(*) AS n FROM t"), 1);

  // Read-only transactions refuse writes in the database.
  auto ro = c.transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
    return conn.execute("INSERT INTO t (k, v) VALUES ('c', 1)");
  });
  if (c.dialect() == SqlDialect::Postgres) {
    EXPECT_FALSE(ro);
    EXPECT_EQ(scalar_int(c, "SELECT count(*) AS n FROM t"), 1);
  }
  // Every connection went back without a transaction on it.
  EXPECT_TRUE(c.health());
  c.close();
  EXPECT_TRUE(c.health().error().is<BackendError::Unavailable>());
}

TEST_P(BackendTest, RetryingFormRetriesOnlySerializationFailures) {
  Catalog c = place.open();
  int attempts = 0;
  auto seven = c.transaction_with_retry([&](CatalogConn&) -> BResult<int> {
    if (++attempts < 8) return bfail(BackendError::Retry{"conflict"});
    return attempts;
  });
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, 8);

  attempts = 0;
  auto eight = c.transaction_with_retry([&](CatalogConn&) -> BResult<int> {
    ++attempts;
    return bfail(BackendError::Retry{"conflict"});
  });
  EXPECT_FALSE(eight);
  EXPECT_EQ(attempts, 8);

  attempts = 0;
  auto other = c.transaction_with_retry([&](CatalogConn&) -> BResult<int> {
    ++attempts;
    return bfail(BackendError::Constraint{"t", "dup"});
  });
  EXPECT_FALSE(other);
  EXPECT_EQ(attempts, 1);
  for (std::uint32_t a = 1; a <= 7; ++a)
    EXPECT_EQ(Catalog::retry_pause_cap(a).count(), std::min(5 << a, 320));
  c.close();
}

// A stop of the work's token cancels the statement that runs for it, on the
// pool and inside a transaction, well before the statement would end; the
// pool's one connection then serves the next statement. A statement begun
// after the stop runs as usual.
TEST_P(BackendTest, AStopCancelsTheRunningStatementAndLeavesTheConnectionUsable) {
  Catalog c = place.open(1);
  const bool pg = c.dialect() == SqlDialect::Postgres;
  // Each runs for twenty seconds or more unless cancelled.
  const std::string slow = pg ? "SELECT pg_sleep(20)::text AS x"
                              : "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                                "WHERE x < 100000000) SELECT max(x) AS x FROM n";
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "on the pool");
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    std::optional<BackendError> failure;
    {
      StatementCancelScope scope(stop.get_token());
      if (in_transaction) {
        auto r = c.transaction(false, CatalogIsolation::ReadCommitted,
                               [&](CatalogConn& conn) { return conn.query(slow); });
        if (!r) failure = r.error();
      } else {
        auto r = c.query_on_pool(slow, {});
        if (!r) failure = r.error();
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(failure.has_value());
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_NE(failure->display().find(pg ? "canceling statement" : "interrupted"),
              std::string::npos)
        << failure->display();
    EXPECT_EQ(scalar_int(c, "SELECT CAST(7 AS BIGINT) AS x"), 7);
  }
  std::stop_source stopped;
  stopped.request_stop();
  StatementCancelScope scope(stopped.get_token());
  EXPECT_EQ(scalar_int(c, "SELECT CAST(8 AS BIGINT) AS x"), 8);
  c.close();
}

// Concurrent read-modify-write increments: the database's isolation and the
// retrying form together lose no update.
TEST_P(BackendTest, ConcurrentSerializableWritersLoseNoUpdate) {
  Catalog c = place.open();
  exec(c, "CREATE TABLE counter (id TEXT PRIMARY KEY, n BIGINT NOT NULL)");
  exec(c, "INSERT INTO counter (id, n) VALUES ('x', 0)");
  std::atomic<int> retries{0};
  constexpr int kThreads = 4, kEach = 25;
  // On Postgres the first increments of two threads both read before either
  // writes, so at least one serialization failure (and retry) is certain.
  // SQLite takes its write lock at BEGIN, where such a rendezvous would wait
  // forever.
  const bool force_conflict = c.dialect() == SqlDialect::Postgres;
  std::latch both_read(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        bool first = true;
        auto r = c.transaction_with_retry([&](CatalogConn& conn) -> BResult<std::uint64_t> {
          const bool rendezvous = force_conflict && first && i == 0 && t < 2;
          if (!first) ++retries;
          first = false;
          auto set = conn.query("SELECT n FROM counter WHERE id = 'x'");
          if (!set) return bfail(set.error());
          if (rendezvous) both_read.arrive_and_wait();
          auto n = CatalogRow(*set, 0).get_i64("n");
          if (!n) return bfail(n.error());
          CatalogArgs a;
          a.push(CatalogValue::integer(*n + 1));
          return conn.execute("UPDATE counter SET n = $1 WHERE id = 'x'", a);
        });
        // Eight conflicts in a row are possible under load; the update is
        // then not applied, which the count below must reflect.
        EXPECT_OK(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(scalar_int(c, "SELECT n FROM counter WHERE id = 'x'"), kThreads * kEach);
  if (c.dialect() == SqlDialect::Postgres) {
    EXPECT_GT(retries.load(), 0);
  }
  c.close();
}

TEST_P(BackendTest, CloseWaitsForConnectionsInUse) {
  Catalog c = place.open();
  exec(c, "CREATE TABLE t (k TEXT PRIMARY KEY)");
  std::atomic<bool> begun{false};
  std::thread holder([&] {
    auto r = c.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
      begun = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      return conn.execute("INSERT INTO t (k) VALUES ('late')");
    });
    EXPECT_OK(r);
  });
  while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  c.close();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(c.open_connections(), 0u);
  holder.join();
  // The write that was under way committed; nothing new is handed out.
  EXPECT_TRUE(
      c.begin(true, CatalogIsolation::ReadCommitted).error().is<BackendError::Unavailable>());
  Catalog again = place.open();
  EXPECT_EQ(scalar_int(again, "SELECT count(*) AS n FROM t"), 1);
  again.close();
}

TEST_P(BackendTest, DroppedTransactionIsRolledBack) {
  Catalog c = place.open();
  exec(c, "CREATE TABLE t (k TEXT PRIMARY KEY)");
  {
    auto tx = c.begin(false, CatalogIsolation::ReadCommitted);
    ASSERT_TRUE(tx);
    auto conn = tx->connection();
    ASSERT_TRUE(conn.execute("INSERT INTO t (k) VALUES ('a')"));
  }
  EXPECT_EQ(scalar_int(c, "SELECT count(*) AS n FROM t"), 0);
  c.close();
}

TEST_P(BackendTest, TransactionReplacedByAssignmentIsRolledBack) {
  Catalog c = place.open();
  exec(c, "CREATE TABLE t (k TEXT PRIMARY KEY)");
  {
    auto first = c.begin(false, CatalogIsolation::ReadCommitted);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->connection().execute("INSERT INTO t (k) VALUES ('a')"));
    auto second = c.begin(true, CatalogIsolation::ReadCommitted);
    ASSERT_TRUE(second);
    *first = std::move(*second);
    ASSERT_TRUE(std::move(*first).commit());
  }
  // Both pooled connections are handed out at once: each must be free of
  // the replaced transaction.
  auto a = c.begin(true, CatalogIsolation::ReadCommitted);
  auto b = c.begin(true, CatalogIsolation::ReadCommitted);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_TRUE(std::move(*a).rollback());
  EXPECT_TRUE(std::move(*b).rollback());
  EXPECT_EQ(scalar_int(c, "SELECT count(*) AS n FROM t"), 0);
  exec(c, "INSERT INTO t (k) VALUES ('b')");
  c.close();
}

TEST(PostgresCatalogTest, TransactionsRunAtTheAskedIsolationAndAccess) {
  CatalogPlace place(Backend::Postgres);
  Catalog c = place.open();
  struct Case {
    bool read_only;
    CatalogIsolation isolation;
    std::string level;
  };
  for (const auto& k : {Case{false, CatalogIsolation::ReadCommitted, "read committed"},
                        Case{true, CatalogIsolation::RepeatableRead, "repeatable read"},
                        Case{true, CatalogIsolation::Serializable, "serializable"},
                        Case{false, CatalogIsolation::Serializable, "serializable"}}) {
    auto r = c.transaction(k.read_only, k.isolation, [](CatalogConn& conn) -> BResult<std::string> {
      auto set = conn.query(
          "SELECT current_setting('transaction_isolation') || '/' || "
          "current_setting('transaction_read_only') "
          "AS s");
      if (!set) return bfail(set.error());
      return CatalogRow(*set, 0).get_string("s");
    });
    ASSERT_OK(r);
    EXPECT_EQ(*r, k.level + (k.read_only ? "/on" : "/off"));
  }
  c.close();
}

TEST(PostgresCatalogTest, ConnectionSecretsNeverReachErrorTexts) {
  const std::string secret = "s3cr3t-pa55word-Zq";
  std::string base = testing::pg_base_url();
  // Wrong password, and a password holding a '?' that a naive split would cut.
  for (std::string url :
       {fmt::format("postgres://tavro:{}@127.0.0.1:{}/tavro", secret,
                    tavro::testing::fixture_value("postgres", "TAVRO_TEST_PG_PORT").value_or("1")),
        fmt::format("postgres://tavro:ab?{}@127.0.0.1:1/x?bogus%zz", secret)}) {
    auto r = Catalog::open_postgres({url, 2, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().find(secret), std::string::npos) << r.error().display();
    EXPECT_EQ(r.error().debug().find(secret), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// SQLite specifics.

class LogCapture {
 public:
  LogCapture() { log::set_output(&out_); }
  ~LogCapture() { log::set_output(nullptr); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

TEST(SqliteCatalogTest, VfsComesFromTheEnvironmentVariable) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> vfs;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {std::nullopt, "unix-excl", ""},
      {"", "unix-excl", ""},
      {"default", std::nullopt, "PLATFORM DEFAULT VFS"},
      {"Default", "Default", "operator-supplied VFS"},
      {"unix", "unix", "operator-supplied VFS"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    std::map<std::string, std::string> env;
    if (c.value) env["TAVRO_SQLITE_VFS"] = *c.value;
    EXPECT_EQ(choose_sqlite_vfs(env_from_map(env)), c.vfs) << c.value.value_or("<unset>");
    std::string logged = capture.text();
    if (c.warning.empty()) {
      EXPECT_EQ(logged, "") << c.value.value_or("<unset>");
    } else {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << logged;
      EXPECT_NE(logged.find("TAVRO_SQLITE_VFS"), std::string::npos) << logged;
    }
  }
}

TEST(SqliteCatalogTest, OpensFromTheConfigurationAndSettlesTheLogOnLastClose) {
  CatalogPlace place(Backend::Sqlite);
  auto cfg = config::TavroConfig::defaults({});
  cfg.artifact_dir = place.dir() / "a" / "b";  // missing parents are created
  auto env = env_from_map({});
  auto first = open_catalog(cfg, env);
  ASSERT_OK(first);
  auto second = open_catalog(cfg, env);  // the keeper's pool on the same file
  ASSERT_OK(second);
  const std::string path = std::filesystem::canonical(cfg.artifact_dir / "catalog.db").string();
  EXPECT_EQ(registered_catalog_files(path), 2u);
  EXPECT_EQ(scalar_text(*first, "PRAGMA journal_mode"), "wal");
  ASSERT_TRUE(first->migrate());

  second->close();
  EXPECT_EQ(registered_catalog_files(path), 1u);
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
  first->close();
  first->close();  // a second close finds nothing to do
  EXPECT_EQ(registered_catalog_files(path), 0u);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_TRUE(first->health().error().is<BackendError::Unavailable>());

  // A configured path in a directory that does not exist: refused, nothing made.
  cfg.catalog.value = config::CatalogConfig::Sqlite{place.dir() / "missing" / "c.db"};
  auto bad = open_catalog(cfg, env);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<TavroError::BackendDriver>()) << bad.error().display();
  EXPECT_FALSE(std::filesystem::exists(place.dir() / "missing"));
}

TEST(SqliteCatalogTest, ASecondProcessIsRefusedWhileTheCatalogIsHeld) {
  CatalogPlace place(Backend::Sqlite);
  auto run_probe = [&](std::string& out) {
    FILE* p = popen(fmt::format("{} '{}'", TAVRO_OPEN_PROBE, place.dir().string()).c_str(), "r");
    char buf[1024];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    return p ? pclose(p) : -1;
  };
  Catalog held = place.open_migrated();
  std::string out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(run_probe(out), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(out.find("is locked and could not be opened within the 5 s busy timeout"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(place.sqlite_path()), std::string::npos) << out;
  EXPECT_GE(took, std::chrono::seconds(4));
  held.close();
  // Released, the file opens in another process.
  out.clear();
  EXPECT_EQ(run_probe(out), 0) << out;
}

TEST(SqliteCatalogTest, ValuesBindInTheirTextForms) {
  CatalogPlace place(Backend::Sqlite);
  Catalog c = place.open();
  CatalogArgs a;
  a.push(CatalogValue::timestamp(Instant{1704164645, 0}));
  a.push(CatalogValue::timestamp(Instant{1704164645, 500'000'000}));
  a.push(CatalogValue::uuid({0xAB, 0xCD, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xFF}));
  a.push(CatalogValue::json(nlohmann::json::parse(R"({"a": [1, 2], "b": null})")));
  a.push(CatalogValue::boolean(true));
  auto r = c.transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
    return conn.query("SELECT $1 AS t0, $2 AS t1, $3 AS u, $4 AS j, $5 AS b", a);
  });
  ASSERT_TRUE(r);
  CatalogRow row(*r, 0);
  EXPECT_EQ(row.get_string("t0").value(), "2024-01-02 03:04:05");
  EXPECT_EQ(row.get_string("t1").value(), "2024-01-02 03:04:05.500");
  EXPECT_EQ(row.get_string("u").value(), "abcd0001-0203-0405-0607-08090a0b0cff");
  EXPECT_EQ(row.get_string("j").value(), R"({"a":[1,2],"b":null})");
  EXPECT_EQ(row.get_i64("b").value(), 1);
  c.close();
}

TEST(PostgresCatalogTest, NullArgumentsCarryTheirTypes) {
  CatalogPlace place(Backend::Postgres);
  Catalog c = place.open();
  CatalogArgs a;
  a.push(CatalogValue::null(CatalogNullKind::Int));
  a.push(CatalogValue::null(CatalogNullKind::Text));
  a.push(CatalogValue::null(CatalogNullKind::Bool));
  a.push(CatalogValue::timestamp(Instant{1704164645, 500'000'000}));
  a.push(CatalogValue::bytes(std::string("\0\x01", 4)));
  auto r = c.transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
    return conn.query(
        "SELECT pg_typeof($1)::text AS a, pg_typeof($2)::text AS b, pg_typeof($3)::text AS c, "
        "to_char($4 AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') AS d, length($5)::bigint AS e",
        a);
  });
  ASSERT_OK(r);
  CatalogRow row(*r, 0);
  EXPECT_EQ(row.get_string("a").value(), "bigint");
  EXPECT_EQ(row.get_string("b").value(), "text");
  EXPECT_EQ(row.get_string("c").value(), "boolean");
  EXPECT_EQ(row.get_string("d").value(), "2024-01-02 03:04:05.500");
  EXPECT_EQ(row.get_i64("e").value(), 4);
  c.close();
}

// A step that loses its connection: the rollback fails too; the caller gets
// the step's error and the event carries both texts.
TEST(PostgresCatalogTest, FailedRollbackIsLoggedAndTheStepErrorReturned) {
  CatalogPlace place(Backend::Postgres);
  Catalog c = place.open();
  LogCapture capture;
  auto r =
      c.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<int> {
        auto killed = conn.execute("SELECT pg_terminate_backend(pg_backend_pid())");
        if (!killed) return bfail(killed.error());
        return 1;
      });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<BackendError::Driver>()) << r.error().display();
  std::string logged = capture.text();
  EXPECT_NE(logged.find("rolling back a failed catalog transaction failed"), std::string::npos)
      << logged;
  const std::string cause = r.error().display();
  EXPECT_NE(logged.find("cause=\"" + cause.substr(0, cause.find('\n'))), std::string::npos)
      << logged;
  // The broken connection left the pool; the next transaction gets a new one.
  EXPECT_TRUE(c.health());
  c.close();
}

TEST(PostgresCatalogTest, OpensFromTheConfigurationThroughTheCanonicalUrl) {
  CatalogPlace place(Backend::Postgres);
  auto cfg = config::TavroConfig::defaults({});
  config::CatalogConfig::Postgres pg;
  pg.url = config::SecretString(place.url());
  pg.pool_size = 2;
  cfg.catalog.value = pg;
  auto c = open_catalog(cfg);
  ASSERT_OK(c);
  EXPECT_EQ(c->dialect(), SqlDialect::Postgres);
  ASSERT_TRUE(c->migrate());
  c->close();

  const std::string secret = "pa55-Kq7";
  pg.url =
      config::SecretString(fmt::format("postgres://tavro:ab?{}@127.0.0.1:1/db?weird=1", secret));
  cfg.catalog.value = pg;
  auto bad = open_catalog(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display().find(secret), std::string::npos) << bad.error().display();
  EXPECT_EQ(bad.error().display().find("Kq7"), std::string::npos) << bad.error().display();

  pg.pool_size = 0;
  pg.url = config::SecretString(place.url());
  cfg.catalog.value = pg;
  EXPECT_FALSE(open_catalog(cfg));
}

}  // namespace
}  // namespace tavro::catalog
