#pragma once

// What one model run over the rows of a relation is (InferenceSpec), and
// what the operators reach models through (InferenceContext). The caller
// builds both once; every stage of the chain holds a copy, so no stage
// depends on another's lifetime.
//
// The operators see a loaded model only through ModelBackend, so the chain
// runs the same over the local tensor backend (local_backend.h) and over a
// scripted one in tests. Work on the chain's own threads carries the
// statement's request context explicitly (RequestContext): a thread-local
// tenant does not follow a thread hop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/inference/backend.h"
#include "ai/job/saved_adapter.h"
#include "ai/model/model_source.h"
#include "base/tavro_error.h"
#include "numerics/size_class.h"
#include "platform/arrow/arrow.h"

namespace tavro::query {

using model::ModelSource;
using ModelTask = config::ModelTask;
using RegressionForm = job::DistributionForm;
using inference::BackendOutput;
using inference::ForwardError;
using inference::ForwardPermit;
using inference::PreparedChunk;

struct InferenceSpec {
  ModelSource source = ModelSource::hugging_face("");
  ModelTask task = ModelTask::TextEmbedding;
  std::vector<std::string> content_columns;
  std::string key_column;
  std::string source_id;
  // rows: at most this many rows in a chunk and the runners' first
  // sub-batch size; tokens: the padded token volume of one chunk.
  numerics::ChunkBudget chunk{32, 16384};
  // Absent: the model's own width.
  std::optional<std::uint64_t> embedding_dim;
  std::optional<RegressionForm> regression_form;
  std::vector<std::string> passthrough;
  std::size_t partitions = 1;
};

// A loaded model as the operators use it. prepare runs outside any
// admission; forward runs on the caller's thread while it holds the permit
// admit_forward gave.
class ModelBackend {
 public:
  virtual ~ModelBackend() = default;
  virtual std::uint64_t embedding_dim() const = 0;
  virtual std::optional<float> target_std() const = 0;
  // The regression head's form; none for a model without one.
  virtual std::optional<RegressionForm> regression_form() const = 0;
  // One cost per row, in the unit of the chunk budget's tokens.
  virtual Result<std::vector<std::uint32_t>> row_costs(const std::vector<arrow::Array>& columns,
                                                       ModelTask task) const = 0;
  // The longest padded row the model takes for the task.
  virtual Result<std::uint64_t> max_row_cost(ModelTask task) const = 0;
  virtual Result<PreparedChunk> prepare(const std::vector<arrow::Array>& columns,
                                        ModelTask task) const = 0;
  virtual ForwardPermit admit_forward() const = 0;
  virtual std::expected<BackendOutput, ForwardError> forward(PreparedChunk chunk) const = 0;
};

class BackendLoader {
 public:
  virtual ~BackendLoader() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<const ModelBackend>> load(const ModelSource& source,
                                                                         ModelTask task) const = 0;
};

// Called once per output batch, with the model text and the time since the
// sub-batch started.
class InferenceTelemetry {
 public:
  virtual ~InferenceTelemetry() = default;
  virtual void record_batch(const arrow::RecordBatch& batch, std::string_view model,
                            std::chrono::nanoseconds elapsed) = 0;
};

// The statement's interrupt and deadline, carried onto the chain's threads.
// The tenant travels inside the loader, which loads under it. The stages
// look between batches: a forward under way is finished, its output not
// sent, and the run ends with the reason.
struct RequestContext {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The engine's interrupt of the statement: a flag it sets, not a stop,
  // so it is asked rather than waited on.
  std::function<bool()> interrupted;

  // Why the run must end now: the engine's interrupt error for a stop or
  // an interrupt, a deadline text for a deadline that has passed.
  std::optional<TavroError> stopped() const;
};

struct InferenceContext {
  std::shared_ptr<const BackendLoader> loader;
  std::shared_ptr<InferenceTelemetry> telemetry;
  RequestContext request;
};

// The variant identifier of a task ("TextEmbedding", ...).
std::string_view task_variant(ModelTask task);

// `["a", "b"]`: names double-quoted with their special characters escaped.
std::string quoted_name_list(const std::vector<std::string>& names);

// The diagnostic texts of the records: a record as its name and its fields
// in braces, texts quoted, optionals as None or Some(...).
std::string debug_text(const ModelSource& source);
std::string debug_text(const numerics::ChunkBudget& budget);
std::string debug_text(const RegressionForm& form);
std::string debug_text(const InferenceSpec& spec);

// The chain's own failures, as the Inference kind.
inline TavroError inference_error(std::string text) {
  return TavroError::Inference{std::move(text)};
}

}  // namespace tavro::query
