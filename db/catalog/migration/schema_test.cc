// The schema the migrations leave behind, on both backends: the stamp domain,
// constraints and cascades, the carrying forward of legacy rows, and the
// statement splitter of the migration texts.

#include <gtest/gtest.h>

#include "db/catalog/migration/migrations.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "tests/support/assert_ok.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::CatalogPlace;
using testing::exec;
using testing::scalar_int;
using testing::scalar_text;

TEST(MigrationSplitTest, StatementsEndOutsideLiteralsCommentsAndTriggerBodies) {
  auto s = split_statements(
      "-- lead comment; not a split\n"
      "CREATE TRIGGER t BEFORE INSERT ON x WHEN NEW.a IS NULL BEGIN SELECT RAISE(ABORT, 'a; b'); "
      "END;\n"
      "UPDATE x SET a = 'it''s; fine', b = CASE WHEN c THEN 1 ELSE 2 END");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(s[0].starts_with("-- lead comment; not a split\nCREATE TRIGGER"));
  EXPECT_TRUE(s[0].ends_with("END")) << s[0];
  EXPECT_EQ(s[1], "UPDATE x SET a = 'it''s; fine', b = CASE WHEN c THEN 1 ELSE 2 END");
  EXPECT_TRUE(split_statements("  ;\n ; \t").empty());
  EXPECT_EQ(split_statements("SELECT 1 -- x; y\n; SELECT 2;").size(), 2u);
  // Every migration text splits into statements that end cleanly.
  for (const auto& m : migrations())
    for (bool pg : {false, true})
      for (const auto& stmt : split_statements(m.text(pg)))
        EXPECT_FALSE(stmt.ends_with(";")) << m.name;
  ASSERT_EQ(migrations().size(), 49u);
}

class SchemaTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { catalog_.emplace(place.open_migrated()); }
  void TearDown() override { catalog_->close(); }
  const Catalog& c() { return *catalog_; }
  bool ok(const std::string& sql) {
    auto r = c().transaction(false, CatalogIsolation::ReadCommitted,
                             [&](CatalogConn& conn) { return conn.execute(sql); });
    return r.has_value();
  }
  BackendError error_of(const std::string& sql) {
    auto r = c().transaction(false, CatalogIsolation::ReadCommitted,
                             [&](CatalogConn& conn) { return conn.execute(sql); });
    if (r) {
      ADD_FAILURE() << "accepted: " << sql;
      return BackendError::Execution{"accepted"};
    }
    return r.error();
  }
  CatalogPlace place{GetParam()};
  std::optional<Catalog> catalog_;
};

INSTANTIATE_TEST_SUITE_P(Both, SchemaTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

constexpr const char* kStamp = "2024-01-02T03:04:05.000000Z";

TEST_P(SchemaTest, StampColumnsAcceptOnlyCanonicalStamps) {
  const bool pg = GetParam() == Backend::Postgres;
  auto model = [](const std::string& id, const std::string& created) {
    return fmt::format(
        "INSERT INTO models (model_id, name, model_type, task, backend, created_at, updated_at) "
        "VALUES ('{}', 'n', 't', 'embed', 'local', '{}', '{}')",
        id, created, kStamp);
  };
  for (const char* bad : {"2024-01-02T03:04:05.000000000Z", "2024-01-02 03:04:05.000000Z",
                          "2024-01-02T03:04:05.000000"}) {
    auto e = error_of(model("m", bad));
    const auto* d = e.as<BackendError::DomainViolation>();
    ASSERT_NE(d, nullptr) << e.display();
    EXPECT_EQ(d->table, "models");
    EXPECT_EQ(d->column, std::optional<std::string>("created_at"));
  }
  // A thirteenth month has the right shape: SQLite checks the shape only.
  EXPECT_EQ(ok(model("m13", "2024-13-02T03:04:05.000000Z")), !pg);
  // Defaults are not canonical, so a writer that leaves the stamp out is refused.
  EXPECT_FALSE(
      ok("INSERT INTO models (model_id, name, model_type, task, backend) VALUES ('d', 'n', 't', "
         "'e', 'b')"));
  ASSERT_TRUE(ok(model("m1", kStamp)));
  // An update that leaves the stamps alone does not meet the guards.
  EXPECT_TRUE(ok("UPDATE models SET name = 'renamed' WHERE model_id = 'm1'"));
  // Every model names its backend.
  EXPECT_FALSE(ok(
      fmt::format("INSERT INTO models (model_id, name, model_type, task, created_at, updated_at) "
                  "VALUES ('nb', 'n', 't', 'e', '{0}', '{0}')",
                  kStamp)));
  EXPECT_FALSE(ok("UPDATE models SET backend = NULL WHERE model_id = 'm1'"));
}

TEST_P(SchemaTest, ConstraintsOfJobsWorkersChannelsAndTopics) {
  auto job = [](const std::string& id, const std::string& extra_cols,
                const std::string& extra_vals) {
    return fmt::format(
        "INSERT INTO jobs (job_id, kind, execution, spec, created_at, updated_at{}) VALUES ('{}', "
        "'k', "
        "'queued', '{{}}', '{}', '{}'{})",
        extra_cols, id, kStamp, kStamp, extra_vals);
  };
  TenantId t = TenantId::random();
  const std::string tenant = fmt::format("'{}'", t.to_string());
  EXPECT_TRUE(ok(job("a", ", tenant_id, idempotency_key", ", " + tenant + ", 'k1'")));
  EXPECT_FALSE(ok(job("b", ", tenant_id, idempotency_key", ", " + tenant + ", 'k1'")));
  EXPECT_TRUE(ok(job("c", ", idempotency_key", ", 'k1'")));
  EXPECT_FALSE(ok(job("d", ", idempotency_key", ", 'k1'")));  // global jobs share the empty tenant
  EXPECT_TRUE(ok(job("e", "", "")));
  EXPECT_TRUE(ok(job("f", "", "")));
  EXPECT_FALSE(ok(job("g", ", training_set_ref", ", 'ref'")));
  EXPECT_TRUE(ok(job("h", ", training_set_ref, training_set_location", ", 'ref', 'loc'")));
  EXPECT_EQ(scalar_text(c(), "SELECT status AS v FROM jobs WHERE job_id = 'e'"), "queued");

  ASSERT_TRUE(ok(fmt::format(
      "INSERT INTO instances (instance_id, started_at, last_seen_at) VALUES ('i', '{0}', '{0}')",
      kStamp)));
  EXPECT_FALSE(ok("INSERT INTO workers (instance_id, kinds, state) VALUES ('i', 'k', 'idle')"));
  EXPECT_TRUE(ok("INSERT INTO workers (instance_id, kinds) VALUES ('i', 'k')"));
  EXPECT_EQ(scalar_text(c(), "SELECT state AS v FROM workers"), "claiming");
  EXPECT_EQ(scalar_text(c(), "SELECT devices AS v FROM workers"), "[]");

  // One global channel per name; tenants may reuse it.
  EXPECT_FALSE(ok("INSERT INTO evidence_channels (channel_name, priority) VALUES ('vector', 9)"));
  EXPECT_TRUE(ok(fmt::format(
      "INSERT INTO evidence_channels (tenant_id, channel_name, priority) VALUES ({}, 'vector', 9)",
      tenant)));
  // Two global topics of one name are not refused by the schema.
  ASSERT_TRUE(
      ok("INSERT INTO mutable_tables (id, schema_json, primary_key, backend_kind) VALUES ('m1', "
         "'{}', 'k', 'sql'), ('m2', '{}', 'k', 'sql')"));
  EXPECT_TRUE(
      ok("INSERT INTO topics (topic_id, name, schema_json, backing_table) VALUES ('t1', 'n', '{}', "
         "'m1')"));
  EXPECT_TRUE(
      ok("INSERT INTO topics (topic_id, name, schema_json, backing_table) VALUES ('t2', 'n', '{}', "
         "'m2')"));
  // A mutable table backing a topic cannot go.
  EXPECT_FALSE(ok("DELETE FROM mutable_tables WHERE id = 'm1'"));
}

TEST_P(SchemaTest, ResultTablesCascadeToVersionsAndSegments) {
  ASSERT_TRUE(
      ok(fmt::format("INSERT INTO result_tables (table_name, source_id, parquet_path, created_at) "
                     "VALUES ('r', 's', 'p', '{}')",
                     kStamp)));
  ASSERT_TRUE(
      ok("INSERT INTO index_segments (table_name, segment_id, index_path) VALUES ('r', 0, 'x')"));
  ASSERT_TRUE(
      ok(fmt::format("INSERT INTO result_table_versions (table_name, version, manifest_path, "
                     "created_at) VALUES ('r', 1, 'm', '{}')",
                     kStamp)));
  EXPECT_TRUE(ok("UPDATE result_tables SET table_name = 'r2' WHERE table_name = 'r'"));
  EXPECT_EQ(scalar_int(c(), "SELECT count(*) AS n FROM index_segments WHERE table_name = 'r2'"), 1);
  EXPECT_TRUE(ok("DELETE FROM result_tables WHERE table_name = 'r2'"));
  EXPECT_EQ(scalar_int(c(), "SELECT count(*) AS n FROM index_segments"), 0);
  EXPECT_EQ(scalar_int(c(), "SELECT count(*) AS n FROM result_table_versions"), 0);
}

// Legacy rows of an older catalog come through the later migrations.
TEST_P(SchemaTest, LegacyRowsAreCarriedForward) {
  CatalogPlace old_place(GetParam());
  Catalog old = old_place.open();
  const bool pg = GetParam() == Backend::Postgres;
  auto upto = [&](std::size_t n) {
    auto r = old.boxed_transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
      return run_migrations_prefix(conn, pg, n);
    });
    ASSERT_OK(r);
  };
  upto(9);
  exec(old,
       "INSERT INTO sources (source_id, name, source_type, uri) VALUES ('s', 's', '\"local\"', "
       "'u')");
  upto(38);
  TenantId a = TenantId::random(), b = TenantId::random();
  std::string lo = a.to_string(), hi = b.to_string();
  if (hi < lo) std::swap(lo, hi);
  exec(old, fmt::format("INSERT INTO models (model_id, name, model_type, task, backend, "
                        "created_at, updated_at, tenant_id, "
                        "artifact_path) VALUES ('m1', 'n', 'fine-tuned', 't', 'local', "
                        "'2024-02-01T00:00:00.000000Z', '{0}', '{1}', 'p/a'), "
                        "('m2', 'n', 'fine-tuned', 't', 'local', '2024-01-01T00:00:00.000000Z', "
                        "'{0}', '{2}', 'p/a'), "
                        "('m3', 'n', 'base', 't', 'local', '{0}', '{0}', NULL, 'ext/b')",
                        kStamp, hi, lo));
  exec(old,
       fmt::format("INSERT INTO result_tables (table_name, source_id, model_id, task, "
                   "parquet_path, created_at) "
                   "VALUES ('r', 's', 'm1', 't', 'p', '{0}'), ('d', 's', 'm1', 't', 'p', '{0}')",
                   kStamp));
  exec(old, "UPDATE result_tables SET derived_from = 'r' WHERE table_name = 'd'");
  exec(old,
       "INSERT INTO index_segments (table_name, segment_id, index_path, version) VALUES ('r', 0, "
       "'x', 1)");
  exec(old, fmt::format("INSERT INTO result_table_versions (table_name, version, manifest_path, "
                        "created_at) VALUES ('r', 1, 'm', '{}')",
                        kStamp));
  ASSERT_TRUE(old.migrate());

  EXPECT_EQ(scalar_text(old, "SELECT source_type AS v FROM sources"), "\"file\"");
  EXPECT_EQ(scalar_int(old, "SELECT count(*) AS n FROM model_artifacts"), 1);
  EXPECT_EQ(scalar_text(old, "SELECT tenant_id AS v FROM model_artifacts WHERE prefix = 'p/a'"),
            lo);
  EXPECT_EQ(scalar_text(old, "SELECT created_at AS v FROM model_artifacts WHERE prefix = 'p/a'"),
            "2024-01-01T00:00:00.000000Z");
  EXPECT_EQ(scalar_text(old, "SELECT artifact_prefix AS v FROM models WHERE model_id = 'm1'"),
            "p/a");
  EXPECT_EQ(scalar_text(old, "SELECT external_location AS v FROM models WHERE model_id = 'm1'"),
            std::nullopt);
  EXPECT_EQ(scalar_text(old, "SELECT external_location AS v FROM models WHERE model_id = 'm3'"),
            "ext/b");
  EXPECT_EQ(scalar_text(old, "SELECT derived_from AS v FROM result_tables WHERE table_name = 'd'"),
            "r");
  exec(old,
       "INSERT INTO result_tables (table_name, source_id, parquet_path, created_at) VALUES "
       "('no_model', 's', 'p', '2024-01-02T03:04:05.000000Z')");
  // The children survived the rebuilds and still cascade.
  EXPECT_EQ(scalar_int(old, "SELECT count(*) AS n FROM index_segments"), 1);
  EXPECT_EQ(scalar_int(old, "SELECT count(*) AS n FROM result_table_versions"), 1);
  exec(old, "DELETE FROM result_tables WHERE table_name = 'd'");
  exec(old, "DELETE FROM result_tables WHERE table_name = 'r'");
  EXPECT_EQ(scalar_int(old, "SELECT count(*) AS n FROM index_segments"), 0);
  EXPECT_EQ(scalar_int(old, "SELECT count(*) AS n FROM result_table_versions"), 0);
  old.close();
}

TEST_P(SchemaTest, LedgerIsReadByName) {
  exec(c(), "DELETE FROM applied_migrations WHERE name = '019_normalize_model_status'");
  exec(c(), fmt::format("INSERT INTO applied_migrations (name, applied_at) VALUES "
                        "('999_from_a_newer_build', '{}')",
                        kStamp));
  ASSERT_TRUE(c().migrate());
  EXPECT_EQ(scalar_int(c(), "SELECT count(*) AS n FROM applied_migrations"), 50);
  EXPECT_EQ(
      scalar_int(
          c(),
          "SELECT count(*) AS n FROM applied_migrations WHERE name = '019_normalize_model_status'"),
      1);
}

}  // namespace
}  // namespace tavro::catalog
