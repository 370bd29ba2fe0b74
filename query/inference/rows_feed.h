#pragma once
// Internal to query/inference.

// How the engine's threads feed one inference run and drain it. Each
// thread calls feed once per call of the rows function with the input chunk
// it holds; the engine calls again with the same chunk for as long as the
// answer is HaveMoreOutput, so a chunk the run has taken must not be given
// to it a second time. Whoever holds `drain` is the run's one consumer.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "query/inference/inference_chain.h"

namespace tavro::query {

struct FeedShared {
  std::unique_ptr<InferenceRun> run;
  std::mutex drain;
};

// Where one engine thread stands.
struct FeedSlot {
  // The chunk, converted, not yet taken by the run.
  std::optional<arrow::RecordBatch> input;
  // The run took the chunk of this call: the next call with it only drains.
  bool input_taken = false;
  // Output not yet handed to the engine, from output_offset on.
  std::optional<arrow::RecordBatch> output;
  std::int64_t output_offset = 0;
};

enum class FeedResult { NeedMoreInput, HaveMoreOutput };

// One call with the thread's current chunk; `convert` gives the chunk as a
// batch and is called at most once per chunk. What is left in slot.output
// is for the caller to hand on.
[[nodiscard]] Result<FeedResult> feed(FeedShared& shared, FeedSlot& slot,
                                      const std::function<Result<arrow::RecordBatch>()>& convert);

// Takes the run's next output batch into slot.output when one is ready (or,
// with `wait`, waits for it). False at the end of the output.
[[nodiscard]] Result<bool> take_output(FeedShared& shared, FeedSlot& slot, bool wait);

}  // namespace tavro::query
