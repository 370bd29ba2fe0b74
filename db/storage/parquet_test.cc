#include "db/storage/parquet.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "db/storage/testing/storage_test_support.h"
#include "platform/engine/duckdb_access.h"
#include "platform/engine/engine.h"
#include "platform/objstore/duckdb_file_system.h"
#include "tests/support/assert_ok.h"

namespace tavro::storage {
namespace {

using testing::Backend;
using testing::BackendRoot;

std::shared_ptr<engine::Engine> shared_engine() {
  static std::shared_ptr<engine::Engine> e = engine::Engine::open({}).value();
  return e;
}

ParquetContext context() {
  return ParquetContext{shared_engine(), {}};
}

arrow::SchemaPtr embedding_schema() {
  return arrow::schema({arrow::field("id", arrow::int64(), false),
                        arrow::field("text", arrow::utf8()),
                        arrow::field("embedding", arrow::embedding_type(4))});
}

arrow::RecordBatch embedding_batch(std::int64_t first, std::int64_t rows) {
  std::vector<std::optional<std::int64_t>> ids;
  std::vector<std::optional<std::string>> texts;
  std::vector<float> values;
  for (std::int64_t i = first; i < first + rows; ++i) {
    ids.push_back(i);
    texts.push_back(i % 7 == 0 ? std::nullopt
                               : std::optional<std::string>(fmt::format("row {}", i)));
    for (int d = 0; d < 4; ++d)
      values.push_back(static_cast<float>(i) + 0.25f * static_cast<float>(d));
  }
  return arrow::RecordBatch::make(embedding_schema(),
                                  {arrow::make_array<std::int64_t>(arrow::int64(), ids).value(),
                                   arrow::make_string_array(arrow::utf8(), texts).value(),
                                   arrow::make_embedding_array(4, values).value()})
      .value();
}

// What the object's footer says: row counts of its row groups, the
// compression codecs of its column chunks and its key-value metadata keys.
struct Footer {
  std::vector<std::int64_t> row_groups;
  std::set<std::string> codecs;
  std::set<std::string> keys;
};

Footer footer(const ObjectStoreHandle& h) {
  std::string bytes = h.get(h.url().object_path().value()).value();
  auto file =
      std::filesystem::temp_directory_path() / ("rg-" + testing::unique_name() + ".parquet");
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  auto conn = shared_engine()->connect().value();
  auto rows = [&](const std::string& sql) {
    ArrowArrayStream raw = conn->query_arrow(sql).value().release();
    return arrow::import_stream(&raw).value().batches;
  };
  Footer out;
  for (const auto& b : rows(fmt::format("SELECT DISTINCT row_group_id, row_group_num_rows FROM "
                                        "parquet_metadata('{}') ORDER BY 1",
                                        file.string()))) {
    for (std::int64_t i = 0; i < b.num_rows(); ++i)
      out.row_groups.push_back(b.column(1).value<std::int64_t>(i));
  }
  for (const auto& b : rows(
           fmt::format("SELECT DISTINCT compression FROM parquet_metadata('{}')", file.string()))) {
    for (std::int64_t i = 0; i < b.num_rows(); ++i)
      out.codecs.insert(std::string(b.column(0).bytes(i)));
  }
  for (const auto& b :
       rows(fmt::format("SELECT decode(key) FROM parquet_kv_metadata('{}')", file.string()))) {
    for (std::int64_t i = 0; i < b.num_rows(); ++i)
      out.keys.insert(std::string(b.column(0).bytes(i)));
  }
  std::filesystem::remove(file);
  return out;
}

class ParquetCase : public ::testing::TestWithParam<Backend> {};

TEST_P(ParquetCase, RoundTripKeepsSchemaRowsAndOrder) {
  BackendRoot b(GetParam());
  ObjectStoreHandle h = b.handle("t/data.parquet");
  auto writer = StorageWriter::open(context(), h, embedding_schema());
  ASSERT_OK(writer);
  std::vector<arrow::RecordBatch> written = {embedding_batch(0, 65537), embedding_batch(65537, 10)};
  for (const auto& batch : written) ASSERT_TRUE((*writer)->write(batch));
  EXPECT_FALSE(h.head(h.url().object_path().value()).value()) << "visible before close";
  auto rows = (*writer)->close();
  ASSERT_OK(rows);
  EXPECT_EQ(*rows, 65547u);

  Footer f = footer(h);
  EXPECT_EQ(f.row_groups, (std::vector<std::int64_t>{65536, 11}));
  EXPECT_EQ(f.codecs, (std::set<std::string>{"ZSTD"}));
  EXPECT_TRUE(f.keys.contains("ARROW:schema"));
  EXPECT_EQ(read_parquet_row_count(context(), h).value(), 65547u);

  auto back = read_parquet_table(context(), h);
  ASSERT_OK(back);
  ASSERT_FALSE(back->empty());
  EXPECT_TRUE((*back)[0].schema()->equals(*embedding_schema())) << (*back)[0].schema()->to_string();
  auto all = arrow::concatenate_batches(embedding_schema(), *back).value();
  auto expected = arrow::concatenate_batches(embedding_schema(), written).value();
  EXPECT_TRUE(all.equals(expected));
}

TEST_P(ParquetCase, EmptyWriterGivesAnEmptyValidObject) {
  BackendRoot b(GetParam());
  ObjectStoreHandle h = b.handle("t/empty.parquet");
  auto writer = StorageWriter::open(context(), h, embedding_schema());
  ASSERT_OK(writer);
  EXPECT_EQ((*writer)->close().value(), 0u);
  EXPECT_EQ(read_parquet_row_count(context(), h).value(), 0u);
  auto back = read_parquet_table(context(), h);
  ASSERT_OK(back);
  EXPECT_TRUE(back->empty());
}

TEST_P(ParquetCase, FailuresAreLayoutOrNotFoundAndLeaveNoObject) {
  BackendRoot b(GetParam());
  ObjectStoreHandle h = b.handle("t/f.parquet");
  std::string path = h.url().object_path().value();

  {
    auto writer = StorageWriter::open(context(), h, embedding_schema());
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write(embedding_batch(0, 100)));
    auto other =
        arrow::RecordBatch::make(arrow::schema({arrow::field("x", arrow::int64())}),
                                 {arrow::make_array<std::int64_t>(arrow::int64(), {1}).value()})
            .value();
    auto refused = (*writer)->write(other);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("layout error at '" + path + "': Parquet write: "),
              std::string::npos);
    EXPECT_EQ((*writer)->rows(), 100u);
    // Dropped without close: nothing may appear.
  }
  EXPECT_FALSE(h.head(path).value());

  auto missing_table = read_parquet_table(context(), h);
  ASSERT_FALSE(missing_table);
  EXPECT_TRUE(missing_table.error().is<StorageError::Layout>());
  EXPECT_NE(missing_table.error().display().find("Parquet reader builder: "), std::string::npos);
  auto missing_count = read_parquet_row_count(context(), h);
  ASSERT_FALSE(missing_count);
  EXPECT_TRUE(missing_count.error().is<StorageError::NotFound>());
  EXPECT_EQ(probe_parquet_row_count(context(), h).value(), std::nullopt);

  ASSERT_TRUE(h.put(path, "not parquet at all"));
  auto garbage = read_parquet_row_count(context(), h);
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().display().find("Parquet metadata read: "), std::string::npos)
      << garbage.error().display();
  EXPECT_EQ(probe_parquet_row_count(context(), h).value(), std::nullopt);
}

TEST_P(ParquetCase, TruncatedObjectIsAStorageError) {
  BackendRoot b(GetParam());
  ObjectStoreHandle h = b.handle("t/cut.parquet");
  std::string path = h.url().object_path().value();
  auto writer = StorageWriter::open(context(), h, embedding_schema()).value();
  ASSERT_TRUE(writer->write(embedding_batch(0, 5000)));
  ASSERT_TRUE(writer->close());
  std::string bytes = h.get(path).value();
  ASSERT_TRUE(h.put(path, bytes.substr(0, bytes.size() / 2)));
  auto table = read_parquet_table(context(), h);
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().is<StorageError::Layout>()) << table.error().display();
  EXPECT_EQ(to_tavro_error(table.error()).kind(), TavroError::Kind::Storage);
  auto count = read_parquet_row_count(context(), h);
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().is<StorageError::Layout>());
}

INSTANTIATE_TEST_SUITE_P(Backends, ParquetCase,
                         ::testing::Values(Backend::Local, Backend::S3, Backend::Azure),
                         testing::backend_name);

TEST(ParquetObjects, FailedUploadLeavesNoObject) {
  std::string bucket = testing::required("s3rver", "TAVRO_TEST_S3_BUCKET");
  std::string root = fmt::format("s3://{}/{}", bucket, testing::unique_name());
  RegistryOptions o;
  o.result_root = StorageUrl::parse("memory://r").value();
  StorageRegistry registry(std::move(o));
  CloudConfig wrong{testing::s3_settings(true)};
  CloudConfig right{testing::s3_settings(false)};
  StorageUrl url = StorageUrl::parse(root + "/big.parquet").value();
  auto bad = ObjectStoreHandle::resolve(registry, url, &wrong).value();
  auto good = ObjectStoreHandle::resolve(registry, url, &right).value();

  // Over 8 MiB of embeddings: the upload goes multipart and fails on the
  // emulator's signature check.
  arrow::SchemaPtr schema =
      arrow::schema({arrow::field("embedding", arrow::embedding_type(256), false)});
  std::vector<float> values(256 * 20000);
  std::mt19937 rng(7);
  for (auto& v : values) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  auto batch =
      arrow::RecordBatch::make(schema, {arrow::make_embedding_array(256, values).value()}).value();
  auto writer = StorageWriter::open(context(), bad, schema).value();
  ASSERT_TRUE(writer->write(batch));
  auto closed = writer->close();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().display().find("Parquet close: "), std::string::npos);
  EXPECT_EQ(closed.error().display().find("wrong-secret"), std::string::npos);
  EXPECT_FALSE(good.head(url.object_path().value()).value());
}

TEST(ParquetObjects, DeclaredTypesComeBackExactly) {
  BackendRoot b(Backend::Local);
  ObjectStoreHandle h = b.handle("t/types.parquet");
  auto schema = arrow::schema({
      arrow::field("ts_s", arrow::timestamp(arrow::TimeUnit::Second)),
      arrow::field("ts_ms_utc", arrow::timestamp(arrow::TimeUnit::Millisecond, "UTC")),
      arrow::field("pair", arrow::fixed_size_list(arrow::field("item", arrow::float64(), false), 2),
                   false),
      arrow::field("flag", arrow::boolean()),
  });
  std::vector<std::optional<std::int64_t>> secs = {0, 1700000000, std::nullopt};
  std::vector<std::optional<std::int64_t>> millis = {1, 1700000000123, -5};
  auto pair_values =
      arrow::make_array<double>(arrow::float64(), {1.5, -2.0, 3.25, 4.0, 0.0, 1e300}).value();
  std::vector<arrow::Array> columns = {
      arrow::make_array<std::int64_t>(arrow::timestamp(arrow::TimeUnit::Second), secs).value(),
      arrow::make_array<std::int64_t>(arrow::timestamp(arrow::TimeUnit::Millisecond, "UTC"), millis)
          .value(),
      arrow::Array(std::make_shared<arrow::ArrayData>(arrow::ArrayData{
          schema->field(2)->type(), 3, 0, 0, {nullptr}, {pair_values.data()}, nullptr})),
      arrow::make_bool_array({true, std::nullopt, false}).value(),
  };
  auto batch = arrow::RecordBatch::make(schema, columns);
  ASSERT_OK(batch);
  auto writer = StorageWriter::open(context(), h, schema);
  ASSERT_OK(writer);
  ASSERT_TRUE((*writer)->write(*batch));
  ASSERT_TRUE((*writer)->close());
  auto back = read_parquet_table(context(), h);
  ASSERT_OK(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE((*back)[0].schema()->equals(*schema)) << (*back)[0].schema()->to_string();
  EXPECT_TRUE((*back)[0].equals(*batch));
}

TEST(ParquetObjects, ContextWithoutEngineIsRefused) {
  BackendRoot b(Backend::Local);
  ObjectStoreHandle h = b.handle("t/no-engine.parquet");
  auto writer = StorageWriter::open(context(), h, embedding_schema()).value();
  ASSERT_TRUE(writer->write(embedding_batch(0, 3)));
  ASSERT_TRUE(writer->close());

  const ParquetContext none{};
  auto open = StorageWriter::open(none, h, embedding_schema());
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().is<StorageError::Layout>());
  auto table = read_parquet_table(none, h);
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().is<StorageError::Layout>()) << table.error().display();
  auto count = read_parquet_row_count(none, h);
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().is<StorageError::Layout>()) << count.error().display();
  auto bytes = read_parquet_bytes(none, h.get(h.url().object_path().value()).value());
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().is<StorageError::Layout>()) << bytes.error().display();
}

TEST(ParquetObjects, BytesThatAreNotParquet) {
  for (std::string_view bytes : {std::string_view(""), std::string_view("PAR1 but no more")}) {
    auto got = read_parquet_bytes(context(), bytes);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().display().starts_with("layout error at '<bytes>': Parquet read: "))
        << got.error().display();
  }
}

// A whole object that could not be read (the local disk or the engine
// failed) must not pass for a malformed one: start-up recovery deletes a
// table whose object the probe calls malformed.
TEST(ParquetObjects, AnObjectThatCouldNotBeReadIsNotMalformed) {
  BackendRoot b(Backend::Local);
  ObjectStoreHandle h = b.handle("t/whole.parquet");
  auto writer = StorageWriter::open(context(), h, embedding_schema()).value();
  ASSERT_TRUE(writer->write(embedding_batch(0, 10)));
  ASSERT_TRUE(writer->close());
  ASSERT_EQ(probe_parquet_row_count(context(), h).value(), 10u);

  // No staging possible: the staging directory lies under a regular file.
  const auto file = b.dir / "plain-file";
  std::ofstream(file) << "x";
  // An engine that may not read the staging directory.
  auto confined = engine::Engine::open({}).value();
  {
    auto conn = confined->connect().value();
    auto& db = engine::duckdb_of(*conn);
    ASSERT_FALSE(db.Query(fmt::format("SET allowed_directories = ['{}/elsewhere']", b.dir.string()))
                     ->HasError());
    ASSERT_FALSE(db.Query("SET enable_external_access = false")->HasError());
  }
  struct Case {
    std::string name;
    ParquetContext context;
  };
  const Case cases[] = {
      {"unstageable", ParquetContext{shared_engine(), file / "staging"}},
      {"confined engine", ParquetContext{confined, {}}},
  };
  for (const auto& c : cases) {
    auto probe = probe_parquet_row_count(c.context, h);
    ASSERT_FALSE(probe) << c.name << ": called " << (*probe ? "whole" : "malformed");
    EXPECT_TRUE(probe.error().is<StorageError::Io>()) << c.name << ": " << probe.error().display();
  }
}

}  // namespace
}  // namespace tavro::storage

namespace tavro::storage {
namespace {

// The engine scans result objects through a read-only view of the root's
// store: reads work and writes are refused.
TEST(QueryEngineViews, ScansThroughTheReadOnlyView) {
  BackendRoot b(Backend::S3);
  ObjectStoreHandle h = b.handle("t/data.parquet");
  auto writer = StorageWriter::open(context(), h, embedding_schema()).value();
  ASSERT_TRUE(writer->write(embedding_batch(0, 100)));
  ASSERT_TRUE(writer->close());

  auto eng = engine::Engine::open({}).value();
  auto engine_registry = std::make_shared<objstore::UrlStoreRegistry>();
  ASSERT_TRUE(objstore::install_file_system(*eng, engine_registry));
  ASSERT_TRUE(b.registry->register_with_query_engine(*engine_registry, h.url(), h.store()));
  auto conn = eng->connect().value();

  auto count =
      conn->query_arrow(fmt::format("SELECT count(*) FROM read_parquet('{}')", h.url().text()));
  ASSERT_OK(count);
  ArrowArrayStream raw = count->release();
  auto rows = arrow::import_stream(&raw);
  ASSERT_OK(rows);
  EXPECT_EQ(rows->batches.at(0).column(0).value<std::int64_t>(0), 100);

  std::string target = b.root + "/t/copy.parquet";
  auto copy = conn->execute(fmt::format("COPY (SELECT 1 AS x) TO '{}' (FORMAT parquet)", target));
  ASSERT_FALSE(copy);
  EXPECT_NE(copy.error().display().find("through the query engine's object-store registry"),
            std::string::npos)
      << copy.error().display();
  EXPECT_FALSE(h.head(StorageUrl::parse(target).value().object_path().value()).value());

  // The engine's file lister reports an absent object itself, naming the URL.
  auto missing =
      conn->query_arrow(fmt::format("SELECT * FROM read_parquet('{}/t/missing.parquet')", b.root));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("t/missing.parquet"), std::string::npos)
      << missing.error().display();
}

}  // namespace
}  // namespace tavro::storage
