#include "query/inference/rows_feed.h"

#include <deque>

#include <gtest/gtest.h>

#include "tests/support/assert_ok.h"

namespace tavro::query {
namespace {

arrow::RecordBatch rows(std::int64_t first, std::int64_t n) {
  std::vector<std::optional<std::int64_t>> ids;
  for (std::int64_t i = first; i < first + n; ++i) ids.push_back(i);
  return *arrow::RecordBatch::make(arrow::schema({arrow::field("id", arrow::int64())}),
                                   {*arrow::make_array<std::int64_t>(arrow::int64(), ids)});
}

// A run whose room and ready output the test sets, recording every batch
// it is given.
class FakeRun final : public InferenceRun {
 public:
  std::size_t room = 2;
  std::deque<arrow::RecordBatch> ready;
  std::vector<std::int64_t> pushed;  // first id of each batch taken

  Status push(arrow::RecordBatch batch) override {
    pushed.push_back(batch.column(0).value<std::int64_t>(0));
    return {};
  }
  Result<bool> try_push(arrow::RecordBatch& batch) override {
    if (room == 0) return false;
    --room;
    pushed.push_back(batch.column(0).value<std::int64_t>(0));
    return true;
  }
  void finish_input() override {}
  void fail_input(TavroError) override {}
  void stop() override {}
  bool next_ready() override { return !ready.empty(); }
  Result<std::optional<arrow::RecordBatch>> next() override {
    if (ready.empty()) return std::nullopt;
    auto b = std::move(ready.front());
    ready.pop_front();
    ++room;
    return std::optional<arrow::RecordBatch>(std::move(b));
  }
};

// Drives one engine thread as the engine does: the same chunk again for as
// long as the answer is HaveMoreOutput, the output handed on each time.
struct Thread {
  explicit Thread(FeedShared& s) : shared(s) {}
  FeedShared& shared;
  FeedSlot slot;
  int converts = 0;
  std::int64_t emitted = 0;

  void give(const arrow::RecordBatch& chunk) {
    for (int calls = 0; calls < 10; ++calls) {
      auto step = feed(shared, slot, [&]() -> Result<arrow::RecordBatch> {
        ++converts;
        return chunk;
      });
      ASSERT_OK(step);
      if (slot.output) {
        emitted += slot.output->num_rows();
        slot.output.reset();
      }
      if (*step == FeedResult::NeedMoreInput) return;
    }
    FAIL() << "the chunk was never let go";
  }
};

TEST(RowsFeed, EveryChunkReachesTheRunOnce) {
  struct Case {
    const char* name;
    std::size_t room;
    std::size_t ready;  // output batches waiting when the chunk comes
  } cases[] = {
      {"room, nothing ready", 2, 0},
      // Output comes back with the call that gave the chunk: the engine
      // calls again with that chunk, which the run already holds.
      {"room, output ready", 2, 1},
      {"full: drained until it takes the chunk", 0, 2},
  };
  for (const auto& c : cases) {
    auto run = std::make_unique<FakeRun>();
    auto* fake = run.get();
    fake->room = c.room;
    for (std::size_t i = 0; i < c.ready; ++i) fake->ready.push_back(rows(1000 + 10 * i, 3));
    FeedShared shared;
    shared.run = std::move(run);
    Thread thread(shared);
    thread.give(rows(0, 5));
    thread.give(rows(5, 5));
    EXPECT_EQ(fake->pushed, (std::vector<std::int64_t>{0, 5})) << c.name;
    EXPECT_EQ(thread.converts, 2) << c.name;
    EXPECT_EQ(thread.emitted, static_cast<std::int64_t>(3 * c.ready)) << c.name;
  }
}

}  // namespace
}  // namespace tavro::query
