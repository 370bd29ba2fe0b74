#pragma once
// Internal to query/inference.

// The body of one inference partition: it reads numbered batches, gathers
// the rows of each chunk, runs them through the model in sub-batches and
// sends one output batch per sub-batch. On device out-of-memory it halves
// its sub-batch size (this partition's only, never raised again) and runs
// the same rows again, down to one row. Every failure travels on the output
// channel as one error item; a receiver that went away ends it quietly.

#include <optional>
#include <vector>

#include "query/inference/channel.h"
#include "query/inference/inference_spec.h"

namespace tavro::query {

using BatchItem = Result<arrow::RecordBatch>;
using BatchChannel = Channel<BatchItem>;

// `_ordinal` then `_chunk` must be UInt64 NOT NULL.
[[nodiscard]] Status check_numbered_input(const arrow::Schema& schema);

// Cuts a stream of numbered batches into whole chunks (the rows sharing a
// `_chunk` value); chunk ids may only grow.
class Chunker {
 public:
  [[nodiscard]] static Result<Chunker> make(arrow::SchemaPtr schema);
  [[nodiscard]] Result<std::vector<arrow::RecordBatch>> push(const arrow::RecordBatch& batch);
  [[nodiscard]] Result<std::optional<arrow::RecordBatch>> flush();

 private:
  Chunker(arrow::SchemaPtr schema, int chunk_index)
      : schema_(std::move(schema)), chunk_index_(chunk_index) {}
  arrow::SchemaPtr schema_;
  int chunk_index_;
  std::optional<std::uint64_t> last_;
  std::optional<std::uint64_t> pending_id_;
  std::vector<arrow::RecordBatch> pending_;
};

void run_partition(const InferenceSpec& spec, const InferenceContext& context,
                   const arrow::SchemaPtr& output_schema, BatchChannel& input,
                   BatchChannel& output);

}  // namespace tavro::query
