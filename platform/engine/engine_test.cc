#include "platform/engine/duckdb_access.h"

#include <gtest/gtest.h>

#include "duckdb/main/extension/extension_loader.hpp"
#include "tests/support/assert_ok.h"

namespace tavro::engine {
namespace {

// tavro_fail_at(i, n): returns i, and raises SourceBusy when i reaches n.
class FailingFunctionExtension : public duckdb::Extension {
 public:
  void Load(duckdb::ExtensionLoader& loader) override {
    duckdb::ScalarFunction fn(
        "tavro_fail_at", {duckdb::LogicalType::BIGINT, duckdb::LogicalType::BIGINT},
        duckdb::LogicalType::BIGINT,
        [](duckdb::DataChunk& args, duckdb::ExpressionState&, duckdb::Vector& result) {
          duckdb::BinaryExecutor::Execute<int64_t, int64_t, int64_t>(
              args.data[0], args.data[1], result, args.size(), [](int64_t i, int64_t n) {
                if (i >= n) {
                  throw_tavro_error(TavroError::SourceBusy{"src-1", "emb_\"x\""});
                }
                return i;
              });
        });
    loader.RegisterFunction(fn);
  }
  std::string Name() override { return "tavro_engine_test"; }
};

std::shared_ptr<Engine> open_engine(EngineOptions options = {}) {
  auto engine = Engine::open(options);
  EXPECT_OK(engine);
  load_extension<FailingFunctionExtension>(**engine);
  return *engine;
}

std::uint64_t drain(ArrowStream& stream, Result<void>& status) {
  std::uint64_t rows = 0;
  while (true) {
    ArrowArray batch;
    status = stream.next(&batch);
    if (!status || !batch.release) return rows;
    rows += static_cast<std::uint64_t>(batch.length);
    batch.release(&batch);
  }
}

TEST(EngineTest, SourceIdOfLibraryMatchesHeaders) {
  EXPECT_EQ(Engine::library_source_id(), Engine::header_source_id());
  EXPECT_TRUE(check_source_id("6ddac802ff", "6ddac802ff"));
  auto mismatch = check_source_id("aaaaaaaaaa", "bbbbbbbbbb");
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().display().find("aaaaaaaaaa"), std::string::npos);
  EXPECT_NE(mismatch.error().display().find("bbbbbbbbbb"), std::string::npos);
}

TEST(EngineTest, QueryStreamsInBatches) {
  auto engine = open_engine();
  auto conn = engine->connect();
  ASSERT_TRUE(conn);
  auto stream = (*conn)->query_arrow("SELECT i, i::VARCHAR AS s FROM range(300000) t(i)", 100000);
  ASSERT_OK(stream);
  ArrowSchema schema;
  ASSERT_TRUE(stream->schema(&schema));
  EXPECT_EQ(schema.n_children, 2);
  EXPECT_STREQ(schema.children[1]->name, "s");
  schema.release(&schema);
  Result<void> status;
  EXPECT_EQ(drain(*stream, status), 300000u);
  EXPECT_TRUE(status);

  // A stream handed over (or never opened) refuses reads instead of calling
  // through a null callback.
  ArrowArrayStream taken = stream->release();
  ArrowArray batch;
  EXPECT_FALSE(stream->next(&batch));
  EXPECT_FALSE(stream->schema(&schema));
  taken.release(&taken);
  ArrowStream empty;
  EXPECT_FALSE(empty.next(&batch));
}

// A view over rows read once may be described any number of times and
// scanned once: a second scan fails rather than finding the stream spent
// and reading no rows, which a statement run again would take for an empty
// input.
TEST(EngineTest, StreamViewIsScannedOnce) {
  auto engine = open_engine();
  auto conn = engine->connect();
  ASSERT_TRUE(conn);
  auto rows = (*conn)->query_arrow("SELECT i FROM range(1000) t(i)", 100);
  ASSERT_OK(rows);
  auto reader = engine->connect();
  ASSERT_TRUE(reader);
  ASSERT_OK((*reader)->create_stream_view("once", std::move(*rows)));
  ASSERT_OK((*reader)->describe("SELECT sum(i) FROM once"));
  ASSERT_OK((*reader)->describe("SELECT sum(i) FROM once"));
  auto sum = [&]() -> Result<std::string> {
    auto stream = (*reader)->query_arrow("SELECT sum(i)::BIGINT FROM once");
    if (!stream) return fail(stream.error());
    auto batches = arrow::import_stream(stream->get());
    if (!batches) return fail(batches.error());
    if (batches->batches.empty()) return std::string("no rows");
    return batches->batches[0].column(0).value_to_string(0);
  };
  auto first = sum();
  ASSERT_OK(first);
  EXPECT_EQ(*first, "499500");
  auto second = sum();
  ASSERT_FALSE(second) << *second;
  EXPECT_NE(second.error().display().find("read already"), std::string::npos)
      << second.error().display();
}

TEST(EngineTest, CarriedErrorComesBackUnchanged) {
  auto engine = open_engine();
  auto conn = *engine->connect();
  const TavroError want = TavroError::SourceBusy{"src-1", "emb_\"x\""};

  // Raised while the statement is prepared and run to completion.
  auto direct = conn->execute("SELECT tavro_fail_at(i, 5) FROM range(10) t(i)");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), want.kind());
  EXPECT_EQ(direct.error().display(), want.display());
  EXPECT_EQ(direct.error().debug(), want.debug());

  // Raised in the middle of a streamed result, after batches went out.
  auto stream = conn->query_arrow("SELECT tavro_fail_at(i, 250000) FROM range(400000) t(i)", 50000);
  Result<void> status;
  if (stream) {
    drain(*stream, status);
  } else {
    status = fail(stream.error());
  }
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), want.kind());
  EXPECT_EQ(status.error().display(), want.display());
}

TEST(EngineTest, OtherEngineErrorsKeepTheEngineText) {
  auto engine = open_engine();
  auto conn = *engine->connect();
  auto r = conn->execute("SELECT no_such_column FROM range(1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TavroError::Kind::QueryEngine);
  EXPECT_TRUE(r.error().display().starts_with("DuckDB error: ")) << r.error().display();
  EXPECT_NE(r.error().display().find("no_such_column"), std::string::npos);
}

TEST(EngineTest, OutOfMemoryBecomesResourcesExhausted) {
  EngineOptions options;
  options.memory_limit_bytes = 8ull << 20;
  options.threads = 1;
  auto engine = open_engine(options);
  auto conn = *engine->connect();
  ASSERT_TRUE(conn->execute("SET temp_directory = ''"));
  auto r = conn->execute("SELECT list(i::VARCHAR || 'padding-padding') FROM range(20000000) t(i)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TavroError::Kind::ResourcesExhausted) << r.error().display();
}

// Auto-install and auto-load would fetch extension code from the network.
// Both are off, and configuration is not something a statement can turn
// them back on with unnoticed: the settings read false, and a query that
// needs a missing extension fails for that reason, not for a network one.
TEST(EngineTest, ExtensionsAreNeverDownloaded) {
  auto engine = open_engine();
  auto conn = *engine->connect();
  auto settings = conn->query_arrow(
      "SELECT current_setting('autoinstall_known_extensions')::VARCHAR || ',' || "
      "current_setting('autoload_known_extensions')::VARCHAR");
  ASSERT_OK(settings);
  ArrowSchema schema;
  ASSERT_TRUE(settings->schema(&schema));
  schema.release(&schema);
  ArrowArray batch;
  ASSERT_TRUE(settings->next(&batch));
  ASSERT_NE(batch.release, nullptr);
  ASSERT_EQ(batch.length, 1);
  // One VARCHAR column: offsets then data.
  const ArrowArray* column = batch.children[0];
  const auto* offsets = static_cast<const std::int32_t*>(column->buffers[1]);
  std::string value(static_cast<const char*>(column->buffers[2]) + offsets[0],
                    static_cast<std::size_t>(offsets[1] - offsets[0]));
  batch.release(&batch);
  EXPECT_EQ(value, "false,false");

  // httpfs is not built in: the refusal is the missing extension itself,
  // not a failed attempt to install or load it.
  auto r = conn->execute("SELECT * FROM read_parquet('https://example.invalid/x.parquet')");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("requires the extension httpfs to be loaded"),
            std::string::npos)
      << r.error().display();
}

}  // namespace
}  // namespace tavro::engine
