// Query encoding: one query, one model run over one row, no job and no
// write anywhere.

#include <fmt/format.h>

#include "ai/inference/model_cache.h"
#include "ai/inference/model_runner.h"
#include "ai/pipeline/embedding_width.h"
#include "ai/session/inference_session.h"
#include "ai/session/local_session.h"

namespace tavro::ai {

namespace {

// One of a remote model's in-flight permits, given back when dropped; none
// when the caller stopped or its deadline passed first.
class InFlightPermit {
 public:
  static std::optional<InFlightPermit> acquire(
      std::shared_ptr<concurrency::DeviceMemoryBudget> record, const RequestContext& call) {
    while (!record->forward_permits().try_acquire_for(std::chrono::milliseconds(20))) {
      if (call.stop.stop_requested()) return std::nullopt;
      if (call.deadline && std::chrono::steady_clock::now() >= *call.deadline) return std::nullopt;
    }
    return InFlightPermit(std::move(record));
  }
  InFlightPermit(InFlightPermit&& other) noexcept : record_(std::move(other.record_)) {}
  InFlightPermit& operator=(InFlightPermit&&) = delete;
  ~InFlightPermit() {
    if (record_) record_->forward_permits().release();
  }

 private:
  explicit InFlightPermit(std::shared_ptr<concurrency::DeviceMemoryBudget> record)
      : record_(std::move(record)) {}
  std::shared_ptr<concurrency::DeviceMemoryBudget> record_;
};

Result<std::vector<float>> encode_one(inference::ModelCache& cache, std::string_view model_id,
                                      arrow::Array column, model::ModelTask task,
                                      std::string_view verb, const RequestContext& call) {
  const auto source = model::ModelSource::parse(model_id);
  auto handle = cache.get_or_load(source, task);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // A remote endpoint sees at most max_in_flight requests of this session,
  // whichever road they come by.
  const bool remote = dynamic_cast<const inference::RemoteRunner*>(&handle->runner()) != nullptr;
  const std::optional<InFlightPermit> permit =
      remote ? InFlightPermit::acquire(handle->admission(), call) : std::nullopt;
  if (remote) {
    if (!permit) {
      return std::unexpected(TavroError::Inference{fmt::format(
          "{} forward: the call ended while waiting for {}'s in-flight permit", verb, model_id)});
    }
  }
  const inference::CallControl control{call.stop, call.deadline};
  auto out = inference::run_model(handle->runner(), {std::move(column)}, task, control);
  if (!out) {
    return std::unexpected(
        TavroError::Inference{fmt::format("{} forward: {}", verb, out.error().display())});
  }
  return out->embedding_at(0);
}

Result<arrow::Array> one_row(const arrow::DataTypePtr& type, std::string_view value) {
  arrow::BinaryBuilder b(type);
  b.append(value);
  return b.finish();
}

}  // namespace

Result<std::vector<float>> InferenceSession::encode_query(std::string_view model_id,
                                                          std::string_view text,
                                                          const RequestContext& call) const {
  auto column = one_row(arrow::utf8(), text);
  if (!column) return std::unexpected(std::move(column.error()));
  return encode_one(*model_cache_, model_id, std::move(*column), model::ModelTask::TextEmbedding,
                    "encode_query", call);
}

Result<std::vector<float>> InferenceSession::encode_image_query(std::string_view model_id,
                                                                std::string_view bytes,
                                                                const RequestContext& call) const {
  auto column = one_row(arrow::binary(), bytes);
  if (!column) return std::unexpected(std::move(column.error()));
  return encode_one(*model_cache_, model_id, std::move(*column), model::ModelTask::ImageEmbedding,
                    "encode_image_query", call);
}

Result<std::vector<float>> InferenceSession::encode_audio_query(std::string_view model_id,
                                                                std::string_view bytes,
                                                                const RequestContext& call) const {
  auto column = one_row(arrow::binary(), bytes);
  if (!column) return std::unexpected(std::move(column.error()));
  return encode_one(*model_cache_, model_id, std::move(*column), model::ModelTask::AudioEmbedding,
                    "encode_audio_query", call);
}

Result<std::vector<float>> LocalSession::encode_query(const RequestContext& ctx,
                                                      const EncodeQueryParams& params) const {
  using M = EncodeQueryParams::Modality;
  const auto* text = std::get_if<EncodeQueryParams::Text>(&params.input);
  const auto* bytes = std::get_if<EncodeQueryParams::Bytes>(&params.input);
  auto refuse = [](std::string_view modality, std::string_view form) {
    return std::unexpected(
        TavroError::Inference{fmt::format("encode_query: {} requires {} input", modality, form)});
  };
  Result<std::vector<float>> vector = std::vector<float>{};
  switch (params.modality) {
    case M::Text:
      if (!text) return refuse("Text", "text");
      vector = run_for_request(
          ctx, [&] { return session_->encode_query(params.model_id, text->text, ctx); });
      break;
    case M::Image:
      if (!bytes) return refuse("Image", "bytes");
      vector = run_for_request(
          ctx, [&] { return session_->encode_image_query(params.model_id, bytes->bytes, ctx); });
      break;
    case M::Audio:
      if (!bytes) return refuse("Audio", "bytes");
      vector = run_for_request(
          ctx, [&] { return session_->encode_audio_query(params.model_id, bytes->bytes, ctx); });
      break;
  }
  if (!vector) return vector;
  std::optional<std::uint64_t> width;
  if (params.dimensions) width = *params.dimensions;
  return pipeline::truncate_to_dimensions(params.model_id, std::move(*vector), width);
}

}  // namespace tavro::ai
