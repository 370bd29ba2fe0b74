#include "query/inference/rows_feed.h"

namespace tavro::query {

Result<bool> take_output(FeedShared& shared, FeedSlot& slot, bool wait) {
  std::unique_lock lock(shared.drain, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return true;
  }
  if (!wait && !shared.run->next_ready()) return true;
  auto next = shared.run->next();
  if (!next) return fail(std::move(next.error()));
  if (!*next) return false;
  if ((*next)->num_rows() > 0) {
    slot.output = std::move(**next);
    slot.output_offset = 0;
  }
  return true;
}

Result<FeedResult> feed(FeedShared& shared, FeedSlot& slot,
                        const std::function<Result<arrow::RecordBatch>()>& convert) {
  if (slot.output) return FeedResult::HaveMoreOutput;
  if (slot.input_taken) {
    slot.input_taken = false;
    return FeedResult::NeedMoreInput;
  }
  if (!slot.input) {
    auto batch = convert();
    if (!batch) return fail(std::move(batch.error()));
    slot.input = std::move(*batch);
  }
  auto pushed = shared.run->try_push(*slot.input);
  if (!pushed) return fail(std::move(pushed.error()));
  if (!*pushed) {
    // The run is full: drain it until it takes this chunk.
    auto taken = take_output(shared, slot, true);
    if (!taken) return fail(std::move(taken.error()));
    return FeedResult::HaveMoreOutput;
  }
  slot.input.reset();
  auto taken = take_output(shared, slot, false);
  if (!taken) return fail(std::move(taken.error()));
  if (!slot.output) return FeedResult::NeedMoreInput;
  slot.input_taken = true;
  return FeedResult::HaveMoreOutput;
}

}  // namespace tavro::query
