// The chain over an engine query's ordered stream: rows are numbered in the
// stream's order; with a keyed order the costed rows are cut into chunks in
// cost order and the output comes back in `_ordinal` order; failures keep
// their kind; and an answer dropped or stopped early stops the reading of
// the source.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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

  std::shared_ptr<const InferenceChain> chain(
      std::size_t partitions, std::shared_ptr<const ScriptedLoader> loader = nullptr,
      RequestContext request = {}) {
    auto schema =
        arrow::schema({arrow::field("id", arrow::int64()), arrow::field("body", arrow::utf8())});
    auto planned = InferenceChain::plan(
        schema, spec(partitions),
        InferenceContext{loader ? loader : loader_, nullptr, std::move(request)},
        InputOrder::keyed("id"));
    EXPECT_TRUE(planned.has_value()) << planned.error().display();
    return *planned;
  }

  engine::ArrowStream source(const std::string& sql) {
    auto s = conn_->query_arrow(sql, 2048);
    EXPECT_TRUE(s.has_value()) << s.error().display();
    return std::move(*s);
  }

  Result<engine::ArrowStream> run(std::shared_ptr<const InferenceChain> c, const std::string& sql,
                                  std::function<void()> interrupt = {}) {
    return run_in_stream_order(std::move(c), source(sql), std::move(interrupt), engine_);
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

// Checks that the output holds every key of 0..rows-1 once, in key order,
// with its rank as `_ordinal` and the scripted model's answer for its own
// text: {text length, key}. `length` gives key k's text length.
void expect_rows_in_key_order(const Drained& got, std::int64_t rows,
                              const std::function<std::size_t(std::int64_t)>& length,
                              const std::string& what) {
  ASSERT_FALSE(got.error) << what << ": " << got.error->display();
  std::int64_t rank = 0;
  for (const auto& b : got.batches) {
    const auto& ordinal = b.column_by_name("_ordinal");
    const auto& row_id = b.column_by_name("_row_id");
    const auto& vector = b.column_by_name("vector");
    ASSERT_EQ(b.schema()->index_of("_cost"), -1) << what;
    for (std::int64_t i = 0; i < b.num_rows(); ++i, ++rank) {
      ASSERT_EQ(ordinal.value<std::uint64_t>(i), static_cast<std::uint64_t>(rank)) << what;
      ASSERT_EQ(row_id.bytes(i), std::to_string(rank)) << what;
      const auto [begin, end] = vector.list_range(i);
      ASSERT_EQ(vector.child(0).value<float>(begin), static_cast<float>(length(rank))) << what;
      ASSERT_EQ(vector.child(0).value<float>(begin + 1), static_cast<float>(rank)) << what;
    }
  }
  EXPECT_EQ(rank, rows) << what;
}

TEST_F(StreamOrder, RowsAreNumberedInTheSourcesOrder) {
  for (std::size_t partitions : {1u, 4u}) {
    auto c = chain(partitions);
    auto out = run(c, "SELECT id, body FROM docs ORDER BY id");
    ASSERT_OK(out);
    expect_rows_in_key_order(
        drain(*out, c->output_schema()), kRows,
        [](std::int64_t k) { return std::to_string(k).size() + 1; },
        fmt::format("partitions {}", partitions));
  }
  // No rows: no output, and no model loaded.
  auto loader = std::make_shared<const ScriptedLoader>(Script{});
  auto c = chain(1, loader);
  auto out = run(c, "SELECT id, body FROM docs WHERE id < 0 ORDER BY id");
  ASSERT_OK(out);
  auto got = drain(*out, c->output_schema());
  ASSERT_FALSE(got.error) << got.error->display();
  EXPECT_TRUE(got.batches.empty());
  EXPECT_EQ(loader->log().loads.load(), 0);
}

// One key in four has a long text, stored out of key order. Cut in key
// order every chunk of 32 would hold long rows and pad all its rows to
// their length; cut in cost order the short rows share chunks of their own.
TEST_F(StreamOrder, KeyedChunksGroupRowsOfLikeCost) {
  constexpr std::int64_t kMixed = 20000;
  constexpr std::uint32_t kShort = 8, kLong = 300;
  ASSERT_OK(conn_->execute(fmt::format(
      "CREATE TABLE mixed AS SELECT k::BIGINT AS id, 'r' || k || CASE WHEN k % 4 = 0 THEN "
      "repeat('x', 200) ELSE '' END AS body FROM (SELECT (i * 7919) % {0} AS k FROM range({0}) "
      "t(i))",
      kMixed)));
  auto length = [](std::int64_t k) { return std::to_string(k).size() + 1 + (k % 4 ? 0 : 200); };
  Script script;
  script.cost = [](std::string_view t) { return t.size() > 100 ? kLong : kShort; };
  for (std::size_t partitions : {1u, 4u}) {
    const std::string what = fmt::format("partitions {}", partitions);
    auto loader = std::make_shared<const ScriptedLoader>(script);
    auto c = chain(partitions, loader);
    auto out = run(c, "SELECT id, body FROM mixed ORDER BY id");
    ASSERT_OK(out);
    expect_rows_in_key_order(drain(*out, c->output_schema()), kMixed, length, what);

    std::lock_guard lock(loader->log().mu);
    const auto& forwards = loader->log().forwards;
    const auto& ranges = loader->log().cost_ranges;
    std::uint64_t padded = 0, rows = 0, mixed_forwards = 0;
    for (std::size_t f = 0; f < forwards.size(); ++f) {
      rows += forwards[f];
      padded += forwards[f] * ranges[f].second;
      if (ranges[f].first != ranges[f].second) ++mixed_forwards;
    }
    EXPECT_EQ(rows, static_cast<std::uint64_t>(kMixed)) << what;
    // At most the chunk where the short rows end and the long ones begin
    // holds both.
    EXPECT_LE(mixed_forwards, 1u) << what;
    const std::uint64_t longs = kMixed / 4, shorts = kMixed - longs;
    EXPECT_LE(padded, longs * kLong + shorts * kShort + 32 * kLong)
        << what << ": key-order chunks pad " << kMixed * kLong;
  }
}

TEST_F(StreamOrder, FailuresKeepTheirKind) {
  struct Case {
    const char* name;
    std::string sql;
    TavroError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      // A stream that fails after its first batches: no sort gathers it first.
      {"the source breaks",
       "SELECT i::BIGINT AS id, CASE WHEN i = 50000 THEN error('the source broke') ELSE 'r' || i "
       "END AS body FROM range(60000) t(i)",
       TavroError::Kind::QueryEngine, "the source broke"},
      {"a null key",
       "SELECT CASE WHEN i = 7 THEN NULL ELSE i END::BIGINT AS id, 'r' || i AS body FROM "
       "range(5000) t(i) ORDER BY id",
       TavroError::Kind::InvalidKey, "key column `id` has 1 null value(s); every row needs a key"},
  };
  for (const auto& c : cases) {
    auto ch = chain(2);
    auto out = run(ch, c.sql);
    ASSERT_OK(out);
    auto got = drain(*out, ch->output_schema());
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_EQ(got.error->kind(), c.kind) << c.name << ": " << got.error->display();
    EXPECT_NE(got.error->display().find(c.text), std::string::npos)
        << c.name << ": " << got.error->display();
  }
  // The wrong columns are refused before any row is read.
  auto other = run(chain(2), "SELECT body, id FROM docs");
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().display().find("are not the chain's input"), std::string::npos)
      << other.error().display();
}

// A cost that holds the costing of the source's first batch until `open`:
// the test then knows the run is reading the source.
struct CostGate {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool opened = false;
  std::atomic<std::int64_t> costed{0};

  Script script() {
    Script s;
    s.cost = [this](std::string_view) -> std::uint32_t {
      if (costed++ == 0) {
        std::unique_lock lock(mu);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return opened; });
      }
      return 8;
    };
    return s;
  }
  bool wait_started() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return started; });
  }
  void open() {
    std::lock_guard lock(mu);
    opened = true;
    cv.notify_all();
  }
};

TEST_F(StreamOrder, AnAnswerDroppedEarlyStopsTheReadingOfTheSource) {
  {
    CostGate gate;
    std::atomic<int> interrupts = 0;
    auto c = chain(2, std::make_shared<const ScriptedLoader>(gate.script()));
    auto out = run(c, "SELECT id, body FROM docs ORDER BY id", [&] {
      ++interrupts;
      gate.open();
    });
    ASSERT_OK(out);
    ASSERT_TRUE(gate.wait_started());
    out->reset();
    EXPECT_EQ(interrupts.load(), 1);
    EXPECT_LT(gate.costed.load(), kRows) << "the source was read to its end";
  }
  // Dropped once its first rows have come, or read to its end, the answer
  // leaves the source alone: every row was read by then.
  for (bool whole : {false, true}) {
    std::atomic<int> interrupts = 0;
    auto c = chain(2);
    auto out = run(c, "SELECT id, body FROM docs ORDER BY id", [&] { ++interrupts; });
    ASSERT_OK(out);
    if (whole) {
      auto got = drain(*out, c->output_schema());
      ASSERT_FALSE(got.error) << got.error->display();
    } else {
      ArrowArray first;
      ASSERT_OK(out->next(&first));
      ASSERT_NE(first.release, nullptr);
      first.release(&first);
    }
    out->reset();
    EXPECT_EQ(interrupts.load(), 0) << (whole ? "read whole" : "first batch");
  }
}

TEST_F(StreamOrder, AStopWhileTheSourceIsReadEndsTheAnswer) {
  CostGate gate;
  std::stop_source stop;
  RequestContext request;
  request.stop = stop.get_token();
  auto c = chain(2, std::make_shared<const ScriptedLoader>(gate.script()), request);
  auto out = run(c, "SELECT id, body FROM docs ORDER BY id");
  ASSERT_OK(out);
  std::jthread stopper([&] {
    if (gate.wait_started()) stop.request_stop();
    gate.open();
  });
  auto got = drain(*out, c->output_schema());
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->display().find("Interrupted"), std::string::npos) << got.error->display();
  EXPECT_LT(gate.costed.load(), kRows) << "the source was read to its end";
}

}  // namespace
}  // namespace tavro::query
