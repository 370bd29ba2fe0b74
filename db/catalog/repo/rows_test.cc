// The row records of the catalog tables, decoded from real rows of either
// backend: round trips, and the refusals with the column they name.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/catalog/repo/job_row.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/catalog/repo/source_rows.h"
#include "db/catalog/repo/stored_schema_json.h"
#include "db/catalog/repo/topic_rows.h"
#include "db/catalog/repo/version_row.h"
#include "db/catalog/testing/repo_test_support.h"
#include "tests/support/assert_ok.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::kStamp;
using testing::RepoTest;
using testing::tenant_a;

class RowsTest : public RepoTest {};
INSTANTIATE_TEST_SUITE_P(Both, RowsTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

// Expects a TypeConversion refusal naming the column, with the detail.
void expect_conversion(const BackendError& e, const std::string& column, const std::string& detail,
                       const std::string& what) {
  const auto* t = e.as<BackendError::TypeConversion>();
  ASSERT_NE(t, nullptr) << what << ": " << e.display();
  EXPECT_EQ(t->column, column) << what;
  EXPECT_EQ(t->detail, detail) << what;
}

TEST_P(RowsTest, ResultTableRowRoundTrip) {
  CatalogArgs a;
  a.push(tenant_value(tenant_a()));
  a.push(CatalogValue::text(kStamp));
  run(
      fmt::format("INSERT INTO result_tables (table_name, source_id, parquet_path, created_at) "
                  "VALUES ('base', 's', 'p0', '{}')",
                  kStamp));
  run("INSERT INTO result_tables (table_name, source_id, model_id, task, kind, derived_from, "
      "parquet_path, dimensions, distance_metric, row_count, status, key_column, text_columns, "
      "checkpoint, created_at, completed_at, tenant_id, definition_hash, input_anchors_json, "
      "storage_precision, oversample, writer_id, lease_expires_at, current_version, next_version, "
      "replaces) VALUES ('r', 'src', 'm', 'ner', 'neighbor_graph', 'base', 'p', 384, 'dot', 12, "
      "'weird', 'id', '[\"t\"]', 99, $2, $2, $1, 'h', '[]', 'int8', 4, 'w', $2, 3, 4, 'old')",
      a);
  auto rows = fetch<ResultTableRow>("SELECT * FROM result_tables WHERE table_name = 'r'");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  const ResultTableRow& r = rows->front();
  EXPECT_EQ(r.table_name, "r");
  EXPECT_EQ(r.source_id, "src");
  EXPECT_EQ(r.model_id, "m");
  EXPECT_EQ(r.task, config::ModelTask::Ner);
  EXPECT_EQ(r.kind, ResultTableKind::NeighborGraph);
  EXPECT_EQ(r.derived_from, "base");
  EXPECT_EQ(r.parquet_path, "p");
  EXPECT_EQ(r.dimensions, 384);
  EXPECT_EQ(r.distance_metric, "dot");
  EXPECT_EQ(r.row_count, 12);
  EXPECT_EQ(r.status, "weird");
  EXPECT_EQ(r.key_column, "id");
  EXPECT_EQ(r.text_columns, "[\"t\"]");
  EXPECT_EQ(r.created_at, kStamp);
  EXPECT_EQ(r.completed_at, kStamp);
  EXPECT_EQ(r.tenant_id, tenant_a().to_string());
  EXPECT_EQ(r.definition_hash, "h");
  EXPECT_EQ(r.input_anchors_json, "[]");
  EXPECT_EQ(r.storage_precision, config::StoragePrecision::Int8);
  EXPECT_EQ(r.oversample, 4u);
  EXPECT_EQ(r.writer_id, "w");
  EXPECT_EQ(r.lease_expires_at, kStamp);
  EXPECT_EQ(r.current_version, 3);
  EXPECT_EQ(r.next_version, 4);
  EXPECT_EQ(r.replaces, "old");

  auto base = fetch<ResultTableRow>("SELECT * FROM result_tables WHERE table_name = 'base'");
  ASSERT_OK(base);
  EXPECT_EQ(base->front().kind, ResultTableKind::Model);
  EXPECT_EQ(base->front().distance_metric, "cosine");
  EXPECT_FALSE(base->front().storage_precision);
  EXPECT_FALSE(base->front().oversample);
  EXPECT_FALSE(base->front().current_version);
}

TEST_P(RowsTest, ResultTableRowRefusesWhatNoReaderCouldUse) {
  run(
      fmt::format("INSERT INTO result_tables (table_name, source_id, parquet_path, created_at) "
                  "VALUES ('r', 's', 'p', '{}')",
                  kStamp));
  const std::string kTasks =
      "text_embedding, image_embedding, audio_embedding, classification, ner, regression";
  const std::string kKinds =
      "model, neighbor_graph, asof_join, training_set, statement, lexical, working";
  struct Case {
    const char* set;
    const char* column;  // empty: decodes
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"task = 'NER'", "task", "unknown model task 'NER'; expected one of: " + kTasks},
      {"model_id = 'm', task = NULL", "task", "a row naming a model records the task it ran"},
      {"model_id = NULL, task = 'regression'", "", ""},
      {"kind = 'Model'", "kind",
       "Catalog error: Unknown result-table kind 'Model'. Expected: " + kKinds},
      {"storage_precision = 'fp16'", "storage_precision",
       "Configuration error: unknown storage precision 'fp16'. Expected: f32, f16, int8, binary"},
      {"task = 'x', kind = 'y'", "task", "unknown model task 'x'; expected one of: " + kTasks},
      {"oversample = -3", "", ""},
  };
  for (const auto& k : cases) {
    run(
        fmt::format("UPDATE result_tables SET model_id = NULL, task = NULL, kind = 'model', "
                    "storage_precision = NULL, oversample = NULL WHERE table_name = 'r'"));
    run(fmt::format("UPDATE result_tables SET {} WHERE table_name = 'r'", k.set));
    auto rows = fetch<ResultTableRow>("SELECT * FROM result_tables");
    if (std::string(k.column).empty()) {
      ASSERT_OK(rows) << k.set;
      continue;
    }
    ASSERT_FALSE(rows) << k.set;
    expect_conversion(rows.error(), k.column, k.detail, k.set);
  }
  run("UPDATE result_tables SET oversample = -3, task = 'regression' WHERE table_name = 'r'");
  auto rows = fetch<ResultTableRow>("SELECT * FROM result_tables");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().oversample, 0u);
  EXPECT_EQ(rows->front().task, config::ModelTask::Regression);
  EXPECT_FALSE(rows->front().model_id);
}

TEST(ResultTableKindTest, NamesRoundTrip) {
  for (auto k : {ResultTableKind::Model, ResultTableKind::NeighborGraph, ResultTableKind::AsofJoin,
                 ResultTableKind::TrainingSet, ResultTableKind::Statement, ResultTableKind::Lexical,
                 ResultTableKind::Working}) {
    auto back = ResultTableKind::parse(ResultTableKind(k).name());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, k);
  }
  EXPECT_FALSE(ResultTableKind::parse(""));
  EXPECT_FALSE(ResultTableKind::parse("model "));
}

TEST_P(RowsTest, VersionRowRoundTripAndCounts) {
  run(
      fmt::format("INSERT INTO result_tables (table_name, source_id, parquet_path, created_at) "
                  "VALUES ('r', 's', 'p', '{}')",
                  kStamp));
  CatalogArgs a;
  a.push(CatalogValue::text(kStamp));
  a.push(tenant_value(tenant_a()));
  run("INSERT INTO result_table_versions (table_name, version, parent_version, status, "
      "manifest_path, identity, live_rows, masked_rows, writer_id, lease_expires_at, tenant_id, "
      "created_at, completed_at) VALUES ('r', 1, NULL, 'odd', 'm1', 'id1', -5, NULL, 'w', NULL, "
      "$2, $1, NULL), ('r', 2, 1, 'ready', 'm2', NULL, 0, 7, NULL, $1, NULL, $1, $1)",
      a);
  auto rows = fetch<VersionRow>("SELECT * FROM result_table_versions ORDER BY version");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  const VersionRow& v1 = (*rows)[0];
  EXPECT_EQ(v1.table_name, "r");
  EXPECT_EQ(v1.version, 1);
  EXPECT_FALSE(v1.parent_version);
  EXPECT_EQ(v1.status, "odd");
  EXPECT_EQ(v1.manifest_path, "m1");
  EXPECT_EQ(v1.identity, "id1");
  EXPECT_EQ(v1.live_rows, 0u);
  EXPECT_FALSE(v1.masked_rows);
  EXPECT_EQ(v1.writer_id, "w");
  EXPECT_FALSE(v1.lease_expires_at);
  EXPECT_EQ(v1.tenant_id, tenant_a().to_string());
  EXPECT_EQ(v1.created_at, kStamp);
  EXPECT_FALSE(v1.completed_at);
  const VersionRow& v2 = (*rows)[1];
  EXPECT_EQ(v2.parent_version, 1);
  EXPECT_EQ(v2.live_rows, 0u);
  EXPECT_EQ(v2.masked_rows, 7u);
  EXPECT_EQ(v2.completed_at, kStamp);

  auto probe = fetch<VersionProbe>(
      "SELECT tenant_id, status, writer_id FROM result_table_versions WHERE version = 1");
  ASSERT_OK(probe);
  EXPECT_EQ(probe->front().tenant_id, tenant_a().to_string());
  EXPECT_EQ(probe->front().status, "odd");
  EXPECT_EQ(probe->front().writer_id, "w");
  // A missing column fails the decode.
  EXPECT_FALSE(fetch<VersionProbe>("SELECT tenant_id, status FROM result_table_versions"));
}

TEST_P(RowsTest, JobRowChecksTenantAndRanksFirst) {
  CatalogArgs a;
  a.push(CatalogValue::text(kStamp));
  a.push(tenant_value(tenant_a()));
  run("INSERT INTO jobs (job_id, kind, tenant_id, execution, spec, created_at, updated_at, "
      "progress_rows_total, ranks, releases) VALUES ('j', 'embedding', $2, 'queued', '{}', $1, $1, "
      "0, '[\"a\",\"b\"]', 2)",
      a);
  auto rows = fetch<JobRow>(fmt::format("SELECT {} FROM jobs", kJobRowColumns));
  ASSERT_OK(rows);
  const JobRow& j = rows->front();
  EXPECT_EQ(j.job_id, "j");
  EXPECT_EQ(j.tenant, tenant_a());
  EXPECT_EQ(j.status, "queued");
  EXPECT_EQ(j.ranks, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(j.progress_rows_done);
  EXPECT_EQ(j.progress_rows_total, 0);
  EXPECT_FALSE(j.cancel_requested);
  EXPECT_TRUE(j.claimable);
  EXPECT_EQ(j.releases, 2);
  EXPECT_EQ(j.created_at, kStamp);

  struct Case {
    const char* set;
    const char* column;  // empty: decodes
  };
  for (const auto& k : std::vector<Case>{{"ranks = NULL", ""},
                                         {"ranks = '[]'", ""},
                                         {"status = 'made-up'", ""},
                                         {"ranks = '[1]'", "ranks"},
                                         {"ranks = 'x'", "ranks"},
                                         {"tenant_id = 'x'", "tenant_id"},
                                         {"tenant_id = 'x', ranks = 'x'", "tenant_id"}}) {
    run("UPDATE jobs SET ranks = NULL, status = 'queued', tenant_id = NULL");
    run(fmt::format("UPDATE jobs SET {}", k.set));
    auto r = fetch<JobRow>(fmt::format("SELECT {} FROM jobs", kJobRowColumns));
    if (std::string(k.column).empty()) {
      EXPECT_OK(r) << k.set;
      continue;
    }
    ASSERT_FALSE(r) << k.set;
    const auto* t = r.error().as<BackendError::TypeConversion>();
    ASSERT_NE(t, nullptr) << k.set << ": " << r.error().display();
    EXPECT_EQ(t->column, k.column) << k.set;
  }
}

TEST(SourceConnectionTest, StoredFormReadsAndWrites) {
  auto c = SourceConnection::deserialize(R"({"format":"parquet","url":"u"})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->serialize().value(), R"({"url":"u","format":"parquet"})");
  EXPECT_TRUE(c->options.empty());
  EXPECT_EQ(SourceConnection{}.serialize().value(), "{}");

  struct Case {
    const char* json;
    bool ok;
  };
  for (const auto& k : std::vector<Case>{
           {R"({"format":null})", true},
           {R"({"tenant_column":"t","extra":[1,2]})", true},
           {R"({"options":{"a":"b"}})", true},
           {R"({"cloud":{"kind":"s3","region":"r"}})", true},
           {R"({"url":"a","url":"b"})", false},
           {R"({"format":"xlsx"})", false},
           {R"({"options":null})", false},
           {R"({"cloud":{"kind":"ftp"}})", false},
           {R"({"url":"a"} x)", false},
           {"[]", false},
       }) {
    auto r = SourceConnection::deserialize(k.json);
    EXPECT_EQ(r.has_value(), k.ok) << k.json << (r ? "" : ": " + r.error());
  }
  EXPECT_NE(SourceConnection::deserialize(R"({"url":"a","url":"b"})").error().find("url"),
            std::string::npos);

  EXPECT_EQ(read_source_type(R"("file")"), SourceType::File);
  EXPECT_EQ(read_source_type(R"({"mysql":null})"), SourceType::Mysql);
  EXPECT_FALSE(read_source_type("file"));
  EXPECT_FALSE(read_source_type(R"("local")"));
  EXPECT_EQ(write_source_type(SourceType::Postgres), R"("postgres")");

  SourceRow row{"s", R"("file")", std::nullopt, std::nullopt, "active", kStamp, kStamp};
  auto empty = RegisteredSource::from_row(row);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->connection, SourceConnection{});
  row.source_type = "file";
  row.options = "[]";
  EXPECT_TRUE(RegisteredSource::from_row(row).error().display().starts_with(
      "Catalog error: Invalid source_type: "));
  row.source_type = R"("file")";
  EXPECT_TRUE(RegisteredSource::from_row(row).error().display().starts_with(
      "Catalog error: Invalid options: "));
}

TEST(StoredSchemaJsonTest, TablesAndTopicsRoundTripAndRefuseTheirTypes) {
  namespace a = arrow;
  auto table = a::schema({a::field("id", a::utf8(), false),
                          a::field("at", a::timestamp(a::TimeUnit::Microsecond), true),
                          a::field("n", a::int64(), true)});
  auto text = encode_table_schema_json(*table);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"fields":[{"name":"id","type":"Utf8","nullable":false},{"name":"at","type":)"
            R"("Timestamp","unit":"Microsecond","tz":null,"nullable":true},{"name":"n","type":)"
            R"("Int64","nullable":true}]})");
  auto back = decode_table_schema_json(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE((*back)->equals(*table));
  EXPECT_EQ(encode_table_schema_json(*a::schema({})).value(), R"({"fields":[]})");

  struct Case {
    const char* text;
    std::string error;  // empty: reads
  };
  for (const auto& k : std::vector<Case>{
           {R"({"fields":[{"name":"a","type":"Int64","nullable":true,"comment":"x"}],"version":2})",
            ""},
           {R"({"fields":[{"name":"t","type":"Timestamp","unit":"Second","nullable":true}]})", ""},
           {R"({"fields":[{"name":"a","type":"utf8","nullable":true}]})",
            "unsupported column type: utf8"},
           {R"({"fields":[{"name":"t","type":"Timestamp","unit":"micros","nullable":true}]})",
            "unsupported timestamp unit: micros"},
           {R"({"fields":[{"name":"t","type":"Timestamp","nullable":true}]})",
            "Timestamp column 't' missing unit"},
           {R"({})", "missing field `fields`"},
           {R"({"fields":[{"name":"a","type":"Int64"}]})", "missing field `nullable`"},
           {R"({"fields":[],"fields":[]})", "duplicate field `fields`"},
       }) {
    auto r = decode_table_schema_json(k.text);
    if (k.error.empty())
      EXPECT_TRUE(r) << k.text << ": " << r.error();
    else
      EXPECT_EQ(r ? "" : r.error(), k.error) << k.text;
  }
  auto half = encode_table_schema_json(*a::schema({a::field("h", a::float16())}));
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().starts_with("unsupported mutable-table column type for 'h': "))
      << half.error();

  // Topics: three keys, no timestamps.
  EXPECT_FALSE(decode_topic_schema_json(
      R"({"fields":[{"name":"t","type":"Timestamp","unit":"Second","nullable":true}]})"));
  auto topic = a::schema({a::field("a", a::int32(), false), a::field("b", a::binary())});
  auto stored = encode_topic_schema(*topic);
  ASSERT_TRUE(stored);
  TopicRow row{"01890a5d-ac96-774b-bcce-b302099a8057", "news", *stored, "m", std::nullopt};
  auto def = decode_topic_schema(row);
  ASSERT_TRUE(def) << def.error();
  EXPECT_TRUE(def->schema->equals(*topic));
  EXPECT_FALSE(def->tenant);
  row.tenant_id = "00000000-0000-0000-0000-000000000000";
  EXPECT_TRUE(decode_topic_schema(row).error().starts_with("tenant: "))
      << decode_topic_schema(row).error();
  row.topic_id = "nope";
  row.schema_json = "{}";
  EXPECT_TRUE(decode_topic_schema(row).error().starts_with("topic_id parse: "));
  row.topic_id = "01890a5d-ac96-774b-bcce-b302099a8057";
  EXPECT_EQ(decode_topic_schema(row).error(), "schema_json parse: missing field `fields`");
}

}  // namespace
}  // namespace tavro::catalog
