#pragma once
// Internal to ai/pipeline/embedding: what generation and refresh share: the
// scan of a source's keys, content and content hashes, the encoder that
// turns content columns into vectors in bounded batches, the embedding
// rows it yields, and a C stream pulled from a function.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/inference/backend.h"
#include "ai/job/spec_values.h"
#include "ai/pipeline/embedding/embedding_env.h"
#include "db/store/manifest/manifest_records.h"
#include "platform/arrow/arrow.h"
#include "platform/engine/engine.h"

namespace tavro::pipeline::embedding {

// The task that embeds content of the modality.
config::ModelTask embedding_task(job::Modality modality);

// A connection of the system's own for the tenant current now.
[[nodiscard]] Result<std::unique_ptr<db::QueryConnection>> connect_current(const EmbeddingEnv& env);

// The engine's reference of a registered source's first table, the one its
// SQL reads.
[[nodiscard]] Result<std::string> source_table_reference(const EmbeddingEnv& env,
                                                         std::string_view source_id);

// Schema "a column of the source" for a key or content column the source
// does not have: a caller's mistake, told before anything is begun.
[[nodiscard]] Status check_source_columns(db::QueryConnection& conn, std::string_view source_id,
                                          std::string_view reference, std::string_view key_column,
                                          const std::vector<std::string>& columns);

// The projection every pass reads a source with: the key cast to text as
// `_key`, the content columns under their own names and their content hash
// as `_content_hash`.
std::string source_projection(std::string_view key_column, const std::vector<std::string>& columns);

// The model loaded for embedding, and how rows are batched through it:
// at most `[inference] batch_size` rows and `batch_tokens` tokens a forward.
class RowEncoder {
 public:
  [[nodiscard]] static Result<RowEncoder> load(const EmbeddingEnv& env, std::string_view model_id,
                                               config::ModelTask task);

  std::uint64_t full_width() const { return backend_->embedding_dim(); }
  // The record of the model's run in a materialization environment.
  store::MaterializationEnv environment() const;

  // One vector per row of the content columns, `width` wide (the model's
  // first components re-normalised when narrower). A row the model cannot
  // embed fails the call, naming the row's key, as the model's refusal of
  // the row (the Model kind): the content is for the caller to mend.
  [[nodiscard]] Result<std::vector<std::vector<float>>> encode(
      const std::vector<arrow::Array>& columns, const arrow::Array& keys,
      std::uint64_t width) const;

 private:
  RowEncoder(std::shared_ptr<const inference::InferenceBackend> backend, config::ModelTask task,
             std::size_t batch_rows, std::size_t batch_tokens, std::int32_t device)
      : backend_(std::move(backend)),
        task_(task),
        batch_rows_(batch_rows),
        batch_tokens_(batch_tokens),
        device_(device) {}
  [[nodiscard]] Status encode_range(const std::vector<arrow::Array>& columns,
                                    const arrow::Array& keys, std::int64_t begin, std::int64_t end,
                                    std::uint64_t width,
                                    std::vector<std::vector<float>>& out) const;

  std::shared_ptr<const inference::InferenceBackend> backend_;
  config::ModelTask task_;
  std::size_t batch_rows_;
  std::size_t batch_tokens_;
  std::int32_t device_;
};

// Rows of an embedding table (its schema at `width`): keys, vectors and
// content hashes, every row under the source and model given.
[[nodiscard]] Result<arrow::RecordBatch> embedding_table_batch(
    std::string_view source_id, std::string_view model_id, const arrow::Array& keys,
    const std::vector<std::vector<float>>& vectors, const arrow::Array& hashes, std::int32_t width);

// The same rows in the shape the result-table sink reads model output in
// (every row's `_status` "ok").
[[nodiscard]] Result<arrow::RecordBatch> sink_input_batch(const arrow::RecordBatch& table_batch);
arrow::SchemaPtr sink_input_schema(std::int32_t width);

// A stream whose batches come from `next` until it returns none. A failure
// ends the stream; the error itself is kept in `failure` for the caller,
// since a C stream can carry only its text.
using BatchPull = std::function<Result<std::optional<arrow::RecordBatch>>()>;
engine::ArrowStream pulled_stream(arrow::SchemaPtr schema, BatchPull next,
                                  std::shared_ptr<std::optional<TavroError>> failure);

}  // namespace tavro::pipeline::embedding
