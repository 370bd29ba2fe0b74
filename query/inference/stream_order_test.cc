// The chain fed by one thread of ours from an engine query's ordered
// stream: rows are numbered in the stream's order, the source's failure is
// the answer's, and an answer dropped early stops the feed and interrupts
// the source.

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/engine/engine.h"
#include "query/inference/inference_chain.h"
#include "query/inference/testing/scripted_backend.h"
#include "tests/support/assert_ok.h"

namespace tavro::query {
namespace {

using testing::Script;
using testing::ScriptedLoader;

constexpr std::int64_t kRows = 60000;

InferenceSpec spec(std::size_t partitions) {
  InferenceSpec s;
  s.source = ModelSource::parse("tiny/model");
  s.task = ModelTask::TextEmbedding;
  s.content_columns = {"body"};
  s.key_column = "id";
  s.chunk = {32, 16384};
  s.embedding_dim = 4;
  s.partitions = partitions;
  return s;
}

class StreamOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::EngineOptions options;
    options.threads = 4;
    auto e = engine::Engine::open(options);
    ASSERT_OK(e);
    engine_ = std::move(*e);
    auto c = engine_->connect();
    ASSERT_OK(c);
    conn_ = std::move(*c);
    // Keys stored out of order; key k's body is "r<k>".
    ASSERT_OK(conn_->execute(fmt::format(
        "CREATE TABLE docs AS SELECT k::BIGINT AS id, 'r' || k AS body FROM (SELECT (i * 7919) "
        "% {} AS k FROM range({}) t(i))",
        kRows, kRows)));
  }

  std::shared_ptr<const InferenceChain> chain(std::size_t partitions) {
    auto schema =
        arrow::schema({arrow::field("id", arrow::int64()), arrow::field("body", arrow::utf8())});
    auto planned = InferenceChain::plan(
        schema, spec(partitions), InferenceContext{loader_, nullptr, {}}, InputOrder::keyed("id"));
    EXPECT_TRUE(planned.has_value()) << planned.error().display();
    return *planned;
  }

  engine::ArrowStream source(const std::string& sql) {
    auto s = conn_->query_arrow(sql, 2048);
    EXPECT_TRUE(s.has_value()) << s.error().display();
    return std::move(*s);
  }

  std::shared_ptr<const ScriptedLoader> loader_ = std::make_shared<const ScriptedLoader>(Script{});
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<engine::Connection> conn_;
};

struct Drained {
  std::vector<arrow::RecordBatch> batches;
  std::optional<TavroError> error;
};

Drained drain(engine::ArrowStream& stream, const arrow::SchemaPtr& schema) {
  Drained out;
  for (;;) {
    ArrowArray c;
    if (auto r = stream.next(&c); !r) {
      out.error = r.error();
      return out;
    }
    if (!c.release) return out;
    out.batches.push_back(*arrow::import_record_batch(&c, schema));
  }
}

TEST_F(StreamOrder, RowsAreNumberedInTheSourcesOrder) {
  for (std::size_t partitions : {1u, 4u}) {
    auto c = chain(partitions);
    auto out = run_in_stream_order(c, source("SELECT id, body FROM docs ORDER BY id"));
    ASSERT_OK(out);
    auto got = drain(*out, c->output_schema());
    ASSERT_FALSE(got.error) << got.error->display();
    std::int64_t rank = 0;
    for (const auto& b : got.batches) {
      const auto& ordinal = b.column_by_name("_ordinal");
      const auto& row_id = b.column_by_name("_row_id");
      const auto& vector = b.column_by_name("vector");
      for (std::int64_t i = 0; i < b.num_rows(); ++i, ++rank) {
        ASSERT_EQ(ordinal.value<std::uint64_t>(i), static_cast<std::uint64_t>(rank));
        ASSERT_EQ(row_id.bytes(i), std::to_string(rank)) << "partitions " << partitions;
        // The scripted model's second value is the number in the row's text.
        const auto [begin, end] = vector.list_range(i);
        ASSERT_EQ(vector.child(0).value<float>(begin + 1), static_cast<float>(rank));
      }
    }
    EXPECT_EQ(rank, kRows) << "partitions " << partitions;
  }
}

TEST_F(StreamOrder, TheSourcesFailureIsTheAnswers) {
  auto c = chain(2);
  // A stream that fails after its first batches: no sort gathers it first.
  auto out = run_in_stream_order(
      c, source("SELECT i::BIGINT AS id, CASE WHEN i = 50000 THEN error('the source broke') ELSE "
                "'r' || i END AS body FROM range(60000) t(i)"));
  ASSERT_OK(out);
  auto got = drain(*out, c->output_schema());
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->display().find("the source broke"), std::string::npos)
      << got.error->display();
  // The wrong columns are refused before any row is read.
  auto other = run_in_stream_order(c, source("SELECT body, id FROM docs"));
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().display().find("are not the chain's input"), std::string::npos)
      << other.error().display();
}

TEST_F(StreamOrder, AnAnswerDroppedEarlyStopsTheFeedAndTheSource) {
  std::atomic<int> interrupts = 0;
  auto c = chain(2);
  {
    auto out = run_in_stream_order(c, source("SELECT id, body FROM docs ORDER BY id"),
                                   [&] { ++interrupts; });
    ASSERT_OK(out);
    ArrowArray first;
    ASSERT_OK(out->next(&first));
    ASSERT_NE(first.release, nullptr);
    first.release(&first);
  }
  EXPECT_EQ(interrupts.load(), 1);
  // Read to its end, the source is left alone.
  {
    auto out = run_in_stream_order(c, source("SELECT id, body FROM docs ORDER BY id LIMIT 10"),
                                   [&] { ++interrupts; });
    ASSERT_OK(out);
    auto got = drain(*out, c->output_schema());
    ASSERT_FALSE(got.error) << got.error->display();
  }
  EXPECT_EQ(interrupts.load(), 1);
}

}  // namespace
}  // namespace tavro::query
