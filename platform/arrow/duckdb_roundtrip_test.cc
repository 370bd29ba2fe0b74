// Round trips through DuckDB over the C data interface: our batches are
// scanned by DuckDB (arrow_scan_dumb over our exported stream) and its query
// results come back through its Arrow export into our importer.
#include <gtest/gtest.h>

#include "platform/arrow/arrow.h"
#include "platform/arrow/testing/test_sample.h"
#include "platform/engine/duckdb_access.h"

#include <duckdb/function/table/arrow.hpp>

namespace tavro::arrow {
namespace {

using testing::expect_same;
using testing::ok;

struct StreamSource {
  SchemaPtr schema;
  std::vector<RecordBatch> batches;
};

duckdb::unique_ptr<duckdb::ArrowArrayStreamWrapper> produce(uintptr_t source,
                                                            duckdb::ArrowStreamParameters&) {
  auto* s = reinterpret_cast<StreamSource*>(source);
  auto w = duckdb::make_uniq<duckdb::ArrowArrayStreamWrapper>();
  w->number_of_rows = -1;
  if (!export_stream(s->schema, s->batches, &w->arrow_array_stream))
    throw std::runtime_error("export failed");
  return w;
}

void get_schema(ArrowArrayStream* source, ArrowSchema& out) {
  auto* s = reinterpret_cast<StreamSource*>(source);
  if (!export_schema(*s->schema, &out)) throw std::runtime_error("schema export failed");
}

class DuckDbRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = ok(engine::Engine::open({}));
    conn_ = ok(engine_->connect());
  }

  // Registers `source` as view `name`.
  void register_view(StreamSource& source, const std::string& name) {
    auto& c = engine::duckdb_of(*conn_);
    c.TableFunction("arrow_scan_dumb",
                    {duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(&source)),
                     duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(&produce)),
                     duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(&get_schema))})
        ->CreateView(name, true, false);
  }

  StreamContents query(const std::string& sql) {
    auto stream = ok(conn_->query_arrow(sql));
    ArrowArrayStream raw = stream.release();
    return ok(import_stream(&raw));
  }

  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<engine::Connection> conn_;
};

TEST_F(DuckDbRoundTrip, EmbeddingsAndTimestamps) {
  std::vector<float> v{0.5f, -1.0f, 2.0f, 3.5f, 0, 0, 0, 0, 1e-3f, 7.0f, -8.25f, 1e6f};
  auto emb = ok(make_embedding_array(4, v, {true, false, true}));
  auto ts_us = ok(make_array<std::int64_t>(timestamp(TimeUnit::Microsecond),
                                           {1700000000123456, std::nullopt, -1}));
  auto ts_ms = ok(
      make_array<std::int64_t>(timestamp(TimeUnit::Millisecond), {1700000000123, 0, std::nullopt}));
  auto ts_ns =
      ok(make_array<std::int64_t>(timestamp(TimeUnit::Nanosecond), {1700000000123456789, 1, 2}));
  auto ts_s =
      ok(make_array<std::int64_t>(timestamp(TimeUnit::Second), {1700000000, std::nullopt, -86400}));
  auto ts_utc = ok(make_array<std::int64_t>(timestamp(TimeUnit::Microsecond, "UTC"),
                                            {1700000000123456, 5, std::nullopt}));
  auto batch =
      ok(RecordBatch::make(schema({field("vector", emb.type()), field("ts_us", ts_us.type()),
                                   field("ts_ms", ts_ms.type()), field("ts_ns", ts_ns.type()),
                                   field("ts_s", ts_s.type()), field("ts_utc", ts_utc.type())}),
                           {emb, ts_us, ts_ms, ts_ns, ts_s, ts_utc}));
  StreamSource source{batch.schema(), {batch.slice(0, 2), batch.slice(2, 1)}};
  register_view(source, "src");

  // DuckDB sees FLOAT[4] and the timestamp types, and computes on them.
  auto types = query(
      "SELECT typeof(vector), typeof(ts_us), typeof(ts_ns), typeof(ts_utc), "
      "vector[2] AS second, epoch_ms(ts_ms) AS ms FROM src");
  ASSERT_EQ(types.batches.size(), 1u);
  const auto& t = types.batches[0];
  EXPECT_EQ(t.column(0).value_to_string(0), "FLOAT[4]");
  EXPECT_EQ(t.column(1).value_to_string(0), "TIMESTAMP");
  EXPECT_EQ(t.column(2).value_to_string(0), "TIMESTAMP_NS");
  EXPECT_EQ(t.column(3).value_to_string(0), "TIMESTAMP WITH TIME ZONE");
  EXPECT_EQ(t.column(4).value_to_string(0), "-1");
  EXPECT_TRUE(t.column(4).is_null(1));
  EXPECT_EQ(t.column(5).value_to_string(0), "1700000000123");

  // And hands the same values and types back.
  auto back = query("SELECT * FROM src");
  std::vector<RecordBatch> parts = back.batches;
  auto joined = ok(concatenate_batches(back.schema, parts));
  ASSERT_EQ(joined.num_rows(), 3);
  // DuckDB drops the element field's name and non-null flag and renames the
  // zone; re-stamping gives back exactly the declared schema, without copies.
  EXPECT_FALSE(joined.schema()->equals(*batch.schema()));
  auto restamped = ok(restamp_batch(joined, batch.schema()));
  EXPECT_TRUE(restamped.schema()->equals(*batch.schema()));
  EXPECT_EQ(restamped.column(0).child(0).values<float>(),
            joined.column(0).child(0).values<float>());
  expect_same(batch, restamped);
  auto wrong = restamp_batch(
      joined, schema({field("vector", embedding_type(8)), field("ts_us", ts_us.type()),
                      field("ts_ms", ts_ms.type()), field("ts_ns", ts_ns.type()),
                      field("ts_s", ts_s.type()), field("ts_utc", ts_utc.type())}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().display().find(
                "cannot re-stamp FixedSizeList(4 x Float32) as FixedSizeList(8 x Float32)"),
            std::string::npos)
      << wrong.error().display();
  for (std::size_t c = 0; c < batch.num_columns(); ++c) {
    SCOPED_TRACE(batch.schema()->field(c)->name());
    // DuckDB names the UTC zone of TIMESTAMPTZ "Etc/UTC"; same instants.
    std::string want_type = batch.schema()->field(c)->name() == "ts_utc"
                                ? "Timestamp(Microsecond, Some(\"Etc/UTC\"))"
                                : batch.column(c).type()->to_string();
    EXPECT_EQ(joined.column(c).type()->to_string(), want_type);
    for (std::int64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(joined.column(c).is_null(i), batch.column(c).is_null(i)) << i;
      EXPECT_EQ(joined.column(c).value_to_string(i), batch.column(c).value_to_string(i)) << i;
    }
  }
}

}  // namespace
}  // namespace tavro::arrow
