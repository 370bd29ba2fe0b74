#include "query/inference/inference_chain.h"

#include <atomic>
#include <chrono>
#include <sstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "platform/telemetry/log.h"
#include "query/inference/runner.h"
#include "query/inference/testing/scripted_backend.h"
#include "tests/support/assert_ok.h"

namespace tavro::query {
namespace {

using testing::Script;
using testing::ScriptedLoader;

arrow::SchemaPtr docs_schema() {
  return arrow::schema({arrow::field("id", arrow::int64()), arrow::field("body", arrow::utf8())});
}

// Rows first..first+n-1: id i (null where `null_at` says), body "r<i>".
arrow::RecordBatch docs(std::int64_t first, std::int64_t n, std::int64_t null_at = -1) {
  std::vector<std::optional<std::int64_t>> ids;
  std::vector<std::optional<std::string>> bodies;
  for (std::int64_t i = first; i < first + n; ++i) {
    ids.push_back(i == null_at ? std::nullopt : std::optional<std::int64_t>(i));
    bodies.push_back("r" + std::to_string(i));
  }
  return *arrow::RecordBatch::make(docs_schema(),
                                   {*arrow::make_array<std::int64_t>(arrow::int64(), ids),
                                    *arrow::make_string_array(arrow::utf8(), bodies)});
}

InferenceSpec embedding_spec(std::size_t partitions, numerics::ChunkBudget chunk = {32, 16384}) {
  InferenceSpec spec;
  spec.source = ModelSource::parse("tiny/model");
  spec.task = ModelTask::TextEmbedding;
  spec.content_columns = {"body"};
  spec.key_column = "id";
  spec.source_id = "tavro.docs";
  spec.chunk = chunk;
  spec.embedding_dim = 4;
  spec.passthrough = {"body"};
  spec.partitions = partitions;
  return spec;
}

struct Collected {
  std::vector<arrow::RecordBatch> batches;
  std::optional<TavroError> error;
};

// Feeds the batches from a thread of its own, as the engine does, and
// drains the run on this one.
Collected run_chain(const InferenceChain& chain, std::vector<arrow::RecordBatch> input) {
  auto run = chain.start();
  std::jthread feeder([&] {
    for (auto& b : input) {
      if (!run->push(std::move(b))) break;
    }
    run->finish_input();
  });
  Collected out;
  for (;;) {
    auto next = run->next();
    if (!next) {
      out.error = next.error();
      break;
    }
    if (!*next) break;
    out.batches.push_back(std::move(**next));
  }
  feeder.join();
  return out;
}

std::shared_ptr<const InferenceChain> plan(const std::shared_ptr<const ScriptedLoader>& loader,
                                           InferenceSpec spec) {
  auto chain =
      InferenceChain::plan(docs_schema(), std::move(spec), InferenceContext{loader, nullptr, {}});
  EXPECT_TRUE(chain.has_value()) << chain.error().display();
  return *chain;
}

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() { log::set_output(&out_); }
  ~LogCapture() { log::set_output(nullptr); }
  int count(std::string_view text) const {
    const std::string s = out_.str();
    int n = 0;
    for (auto p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) ++n;
    return n;
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

TEST(InferenceChain, EveryRowComesBackOnceInOrdinalOrder) {
  for (std::size_t partitions : {1u, 4u}) {
    Script script;
    // Costs vary by row so that chunks vary in size and straddle batches.
    script.cost = [](std::string_view t) { return static_cast<std::uint32_t>(t.size() * 13 % 97); };
    auto loader = std::make_shared<const ScriptedLoader>(script);
    auto chain = plan(loader, embedding_spec(partitions, {32, 600}));
    std::vector<arrow::RecordBatch> input;
    for (std::int64_t first = 0; first < 10000; first += 777)
      input.push_back(docs(first, std::min<std::int64_t>(777, 10000 - first)));
    auto out = run_chain(*chain, input);
    ASSERT_FALSE(out.error) << out.error->display();
    std::int64_t expected = 0;
    for (const auto& b : out.batches) {
      ASSERT_TRUE(b.schema()->equals(*chain->output_schema()));
      const auto& ordinal = b.column(1);
      const auto& row_id = b.column(0);
      const auto& vec = b.column_by_name("vector");
      for (std::int64_t i = 0; i < b.num_rows(); ++i, ++expected) {
        ASSERT_EQ(ordinal.value<std::uint64_t>(i), static_cast<std::uint64_t>(expected))
            << "partitions " << partitions;
        ASSERT_EQ(row_id.bytes(i), std::to_string(expected));
        ASSERT_EQ(vec.child(0).value<float>((vec.offset() + i) * 4 + 1),
                  static_cast<float>(expected));
      }
    }
    EXPECT_EQ(expected, 10000) << "partitions " << partitions;
    // Each partition loads its own handle, and numbering one more.
    EXPECT_EQ(loader->log().loads.load(), static_cast<int>(partitions) + 1);
  }
}

TEST(InferenceChain, ChunksStayWithinTheRowAndTokenBudgets) {
  Script script;
  script.cap = 512;
  script.cost = [](std::string_view) { return 100u; };
  auto loader = std::make_shared<const ScriptedLoader>(script);
  // Padded 104 each: two rows are 208 tokens, three 312 > 256.
  auto out = run_chain(*plan(loader, embedding_spec(1, {100, 256})), {docs(0, 3)});
  ASSERT_FALSE(out.error) << out.error->display();
  EXPECT_EQ(loader->log().snapshot(), (std::vector<std::size_t>{2, 1}));

  auto rows_bound = std::make_shared<const ScriptedLoader>(Script{});
  out = run_chain(*plan(rows_bound, embedding_spec(1, {3, 1 << 20})), {docs(0, 4), docs(4, 4)});
  ASSERT_FALSE(out.error) << out.error->display();
  // The chunk of rows 3..5 spans both batches and runs as one forward.
  EXPECT_EQ(rows_bound->log().snapshot(), (std::vector<std::size_t>{3, 3, 2}));
}

TEST(InferenceChain, ANullKeyFailsTheRun) {
  for (std::size_t partitions : {1u, 4u}) {
    auto loader = std::make_shared<const ScriptedLoader>(Script{});
    auto out =
        run_chain(*plan(loader, embedding_spec(partitions)), {docs(0, 50, 17), docs(50, 50)});
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), TavroError::Kind::InvalidKey);
    EXPECT_EQ(out.error->display(), "key column `id` has 1 null value(s); every row needs a key");
    for (const auto& b : out.batches) EXPECT_EQ(b.column(0).null_count(), 0);
  }
}

TEST(InferenceChain, OutOfMemoryHalvesTheSubBatchAndKeepsIt) {
  LogCapture logs;
  Script script;
  script.out_of_memory = [](std::size_t rows) { return rows > 4; };
  auto loader = std::make_shared<const ScriptedLoader>(script);
  auto out = run_chain(*plan(loader, embedding_spec(1, {8, 1 << 20})), {docs(0, 20)});
  ASSERT_FALSE(out.error) << out.error->display();
  // One failed forward of 8, then sub-batches of at most 4 for the rest.
  EXPECT_EQ(loader->log().snapshot(), (std::vector<std::size_t>{8, 4, 4, 4, 4, 4}));
  EXPECT_EQ(logs.count("device out of memory, halving batch size"), 1) << logs.text();
  EXPECT_EQ(logs.count("new_batch_size=4"), 1) << logs.text();
  std::size_t rows = 0;
  for (const auto& b : out.batches) rows += static_cast<std::size_t>(b.num_rows());
  EXPECT_EQ(rows, 20u);
}

TEST(InferenceChain, OutOfMemoryAtOneRowFailsAfterEveryHalving) {
  LogCapture logs;
  Script script;
  script.out_of_memory = [](std::size_t) { return true; };
  auto loader = std::make_shared<const ScriptedLoader>(script);
  auto out = run_chain(*plan(loader, embedding_spec(1, {32, 1 << 20})), {docs(0, 1)});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->display(),
            "Inference error: out of memory at the minimum chunk: CUDA out of memory (fake)");
  // Sizes 32, 16, 8, 4, 2, 1 each tried the one row.
  EXPECT_EQ(loader->log().snapshot(), (std::vector<std::size_t>(6, 1)));
  EXPECT_EQ(logs.count("device out of memory, halving batch size"), 5);
  for (int size : {16, 8, 4, 2, 1})
    EXPECT_EQ(logs.count("new_batch_size=" + std::to_string(size) + "\n"), 1) << logs.text();
}

TEST(InferenceChain, ADroppedConsumerEndsTheRunQuietly) {
  LogCapture logs;
  auto loader = std::make_shared<const ScriptedLoader>(Script{});
  auto run = plan(loader, embedding_spec(4, {8, 1 << 20}))->start();
  // Far more output than the channels hold: every runner ends up waiting to
  // send, and the numbering waiting to hand on chunks or for more input.
  ASSERT_OK(run->push(docs(0, 4000)));
  ASSERT_OK(run->push(docs(4000, 4000)));
  auto first = run->next();
  ASSERT_OK(first);
  ASSERT_TRUE(*first);
  run.reset();  // joins every thread of the run
  EXPECT_LT(loader->log().snapshot().size(), 8000u / 8);
  EXPECT_EQ(logs.count("Failed to send inference error"), 0) << logs.text();
}

// The statement's stop, its engine interrupt and its deadline each end a
// long run between two forwards: the rows handed out before are whole and
// in order, the reason is the engine's interrupt, and the runners do not
// go on through the rest of the input.
TEST(InferenceChain, AStoppedStatementEndsTheRunBetweenBatches) {
  enum class Way { Stop, Interrupt, Deadline };
  const std::pair<Way, std::string> ways[] = {
      {Way::Stop, "Interrupted!"},
      {Way::Interrupt, "Interrupted!"},
      {Way::Deadline, "Interrupted! the statement's deadline passed"},
  };
  for (const auto& [way, text] : ways) {
    for (std::size_t partitions : {1u, 4u}) {
      const std::string label = "way " + std::to_string(static_cast<int>(way)) + ", partitions " +
                                std::to_string(partitions);
      std::stop_source stop;
      std::atomic<bool> interrupted{false};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Forwards that ended well after the deadline: none may have begun
      // after it.
      std::atomic<int> late{0};
      Script script;
      script.after_forward = [&, way = way](std::size_t forwards) {
        if (std::chrono::steady_clock::now() > deadline + std::chrono::milliseconds(500)) ++late;
        if (forwards != 3) return;
        if (way == Way::Stop) stop.request_stop();
        if (way == Way::Interrupt) interrupted = true;
        if (way == Way::Deadline) std::this_thread::sleep_until(deadline);
      };
      auto loader = std::make_shared<const ScriptedLoader>(script);
      InferenceContext context{loader, nullptr, {}};
      context.request.stop = stop.get_token();
      context.request.interrupted = [&] { return interrupted.load(); };
      if (way == Way::Deadline) context.request.deadline = deadline;
      auto chain = InferenceChain::plan(docs_schema(), embedding_spec(partitions, {8, 1 << 20}),
                                        std::move(context));
      ASSERT_OK(chain);
      std::vector<arrow::RecordBatch> input;
      for (std::int64_t first = 0; first < 10000; first += 500) input.push_back(docs(first, 500));
      auto out = run_chain(**chain, input);
      ASSERT_TRUE(out.error) << label;
      EXPECT_EQ(out.error->kind(), TavroError::Kind::QueryEngine) << label;
      EXPECT_NE(out.error->display().find(text), std::string::npos)
          << label << ": " << out.error->display();
      std::uint64_t next = 0;
      for (const auto& b : out.batches) {
        for (std::int64_t i = 0; i < b.num_rows(); ++i)
          ASSERT_EQ(b.column(1).value<std::uint64_t>(i), next++) << label;
      }
      EXPECT_EQ(late.load(), 0) << label;
      if (way != Way::Deadline) {
        // Every forward under way when the stop came may finish; none
        // starts after it.
        EXPECT_LE(loader->log().snapshot().size(), 3 + partitions) << label;
        EXPECT_LE(next, 8u * 3) << label;
      }
    }
  }
}

TEST(InferenceChain, AnEmptyInputLoadsNoModel) {
  auto loader = std::make_shared<const ScriptedLoader>(Script{});
  auto out = run_chain(*plan(loader, embedding_spec(4)), {});
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.batches.empty());
  EXPECT_EQ(loader->log().loads.load(), 0);
}

TEST(InferenceChain, AModelThatCannotLoadFailsTheRun) {
  Script script;
  script.fail_load = true;
  auto out = run_chain(*plan(std::make_shared<const ScriptedLoader>(script), embedding_spec(2)),
                       {docs(0, 5)});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->display(), "Inference error: no model at tiny/model");
}

TEST(InferenceChain, PlanningRefusesInputsTheChainCannotNumber) {
  auto loader = std::make_shared<const ScriptedLoader>(Script{});
  struct Case {
    std::vector<arrow::FieldPtr> fields;
    std::string error;
    InputOrder order = {};
  } cases[] = {
      {{arrow::field("id", arrow::int64()), arrow::field("body", arrow::utf8()),
        arrow::field("_ordinal", arrow::uint64())},
       "Inference error: NumberedInputExec: input schema already has a '_ordinal' column"},
      {{arrow::field("id", arrow::int64()), arrow::field("body", arrow::utf8()),
        arrow::field("_cost", arrow::uint32())},
       "Inference error: RowCostExec: input schema already has a '_cost' column"},
      {{arrow::field("id", arrow::int64())},
       "Inference error: RowCostExec: content column 'body' is not in the input schema"},
      {{arrow::field("body", arrow::utf8())},
       "Inference error: Column 'id' not found in input batch"},
      {docs_schema()->fields(),
       "Inference error: plan_inference: the input is ordered by 'body' but its rows are "
       "identified by 'id'",
       InputOrder::keyed("body")},
      {docs_schema()->fields(),
       "Inference error: NumberedInputExec: tie-breaker column 'page' is not in the input schema",
       InputOrder::keyed("id", {"body", "page"})},
  };
  for (const auto& c : cases) {
    auto chain = InferenceChain::plan(arrow::schema(c.fields), embedding_spec(1),
                                      InferenceContext{loader, nullptr, {}}, c.order);
    ASSERT_FALSE(chain.has_value()) << c.error;
    EXPECT_EQ(chain.error().display(), c.error);
  }
  EXPECT_EQ(loader->log().loads.load(), 0);
}

TEST(InferenceChain, DisplayLines) {
  auto spec = embedding_spec(3, {32, 512});
  spec.content_columns = {"title", "body"};
  EXPECT_EQ(inference_exec_display(spec),
            "InferenceExec: model=tiny/model, task=TextEmbedding, columns=[\"title\", \"body\"], "
            "batch_size=32, batch_tokens=512, partitions=3");
  EXPECT_EQ(numbered_input_display(spec),
            "NumberedInputExec: order=arrival, batch_size=32, batch_tokens=512");
  // The key again, or a tie-breaker named twice, orders nothing more.
  auto keyed = InferenceChain::plan(docs_schema(), embedding_spec(3, {32, 512}), InferenceContext{},
                                    InputOrder::keyed("id", {"id", "body", "body"}));
  ASSERT_OK(keyed);
  EXPECT_EQ((*keyed)->display_lines().at(1),
            "NumberedInputExec: order=key(id, body), batch_size=32, batch_tokens=512");
}

arrow::RecordBatch numbered(std::vector<std::uint64_t> chunks, std::uint64_t first_ordinal) {
  auto schema = arrow::schema({arrow::field("_ordinal", arrow::uint64(), false),
                               arrow::field("_chunk", arrow::uint64(), false)});
  std::vector<std::optional<std::uint64_t>> o, c;
  for (auto id : chunks) {
    o.push_back(first_ordinal++);
    c.push_back(id);
  }
  return *arrow::RecordBatch::make(schema, {*arrow::make_array<std::uint64_t>(arrow::uint64(), o),
                                            *arrow::make_array<std::uint64_t>(arrow::uint64(), c)});
}

TEST(Chunker, JoinsChunksAcrossBatchesAndRefusesFallingIds) {
  auto chunker = Chunker::make(numbered({}, 0).schema());
  ASSERT_OK(chunker);
  auto a = chunker->push(numbered({1, 1, 2}, 0));
  ASSERT_OK(a);
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(a->front().num_rows(), 2);
  auto b = chunker->push(numbered({2, 3}, 3));
  ASSERT_OK(b);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ(b->front().num_rows(), 2);  // one row from each batch
  EXPECT_EQ(b->front().column(0).value<std::uint64_t>(1), 3u);
  auto last = chunker->flush();
  ASSERT_OK(last);
  ASSERT_TRUE(*last);
  EXPECT_EQ((*last)->num_rows(), 1);

  auto falling = Chunker::make(numbered({}, 0).schema());
  ASSERT_OK(falling->push(numbered({3}, 0)));
  auto refused = falling->push(numbered({2}, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Inference error: inference input is not in '_chunk' order: chunk 2 arrived after "
            "chunk 3");
}

TEST(Chunker, RefusesAnUnnumberedInput) {
  struct Case {
    arrow::SchemaPtr schema;
    std::string error;
  } cases[] = {
      {arrow::schema({arrow::field("x", arrow::uint64(), false)}),
       "Inference error: inference input has no '_ordinal' column: a model reads a numbered input"},
      {arrow::schema({arrow::field("_ordinal", arrow::uint64(), false),
                      arrow::field("_chunk", arrow::uint64(), true)}),
       "Inference error: inference input column '_chunk' must be UInt64 NOT NULL, found UInt64 "
       "NULL"},
  };
  for (const auto& c : cases) {
    auto made = Chunker::make(c.schema);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().display(), c.error);
  }
}

}  // namespace
}  // namespace tavro::query
