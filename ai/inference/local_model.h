#pragma once

// A model held in this process (LocalModel): its text tower, tokenizer,
// task heads and saved adapters, built once by load_local_model and then
// only read, so any number of preparations and forwards run on it at once.
// Preparation turns a chunk's content columns into a PreparedInput outside
// any device admission; the forward runs one prepared chunk to its end on
// the caller's thread and returns one output row per chunk row. A row that
// cannot be prepared never fails its chunk: it keeps status 0, its error
// text, and zeros (or the empty text) in the output.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>
#include <nlohmann/json.hpp>

#include "ai/concurrency/device_select.h"
#include "ai/inference/media/audio_features.h"
#include "ai/inference/model_bundle.h"
#include "ai/inference/row_inputs.h"
#include "ai/model/model_files.h"
#include "kernels/admission_snapshot.h"
#include "lora/lora_linear.h"
#include "platform/arrow/arrow.h"
#include "platform/tokenizers/tokenizer.h"

namespace tavro::inference {

using model::ModelTask;

// The sentence-transformers pooling modes; towers that do not pool report
// kNoPooling.
enum class PoolingMode : std::uint8_t { Mean = 0, Cls = 1, Max = 2, WeightedMean = 3 };
inline constexpr std::uint8_t kNoPooling = 4;

// A text tower: BERT, DistilBERT or ModernBERT, plain or with a
// classification head. Forward failures are Inference errors with the
// tower's text.
class TextEncoder {
 public:
  virtual ~TextEncoder() = default;
  virtual std::uint64_t max_sequence_length() const = 0;
  // Hidden states [batch, seq, hidden]; a classification-headed tower gives
  // class probabilities [batch, labels] instead.
  virtual Result<at::Tensor> forward_hidden(const at::Tensor& ids,
                                            const at::Tensor& mask) const = 0;
  // One unit-length pooled vector per row [batch, hidden].
  virtual Result<at::Tensor> embed(const at::Tensor& ids, const at::Tensor& mask) const = 0;
  virtual std::uint8_t pooling() const = 0;
  virtual bool has_classifier() const = 0;
};

// The OpenCLIP vision tower: one embedding per image of a [batch, 3, S, S]
// pixel tensor, and the preprocessing facts of its checkpoint. Forward
// failures are Inference errors "Vision forward pass failed: {}".
class VisionEncoder {
 public:
  virtual ~VisionEncoder() = default;
  virtual Result<at::Tensor> forward(const at::Tensor& pixels) const = 0;
  virtual std::uint32_t image_size() const = 0;
  virtual std::array<float, 3> image_mean() const = 0;
  virtual std::array<float, 3> image_std() const = 0;
};

// The CLAP audio tower: one unit-length embedding per clip of a fusion
// feature tensor [batch, 4, frames, num_mel_bins] with one "is longer" flag
// per clip. Forward failures are Inference errors "Audio forward pass
// failed: {}".
class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  virtual Result<at::Tensor> forward(const at::Tensor& features,
                                     const std::vector<bool>& is_longer) const = 0;
  virtual std::uint64_t num_mel_bins() const = 0;
};

// The tokenizer as loaded and its truncating copies, one per length limit,
// built once and shared.
class TokenizerHandle {
 public:
  explicit TokenizerHandle(tokenizers::Tokenizer tokenizer) : base_(std::move(tokenizer)) {}
  Result<std::shared_ptr<const tokenizers::Tokenizer>> truncating(std::size_t limit) const;

 private:
  tokenizers::Tokenizer base_;
  mutable std::shared_mutex mu_;
  mutable std::map<std::size_t, std::shared_ptr<const tokenizers::Tokenizer>> truncating_;
};

using media::AudioFeatureConfig;
// A 32-bit field holding a value above 2^32 - 1 is refused naming its key,
// never read as its low bits; the record read is then checked as the audio
// front end checks it.
Result<AudioFeatureConfig> parse_audio_feature_config(const nlohmann::json& config);

// A chunk ready for a forward.
struct PreparedInput {
  struct Empty {};
  struct Tokens {
    tokenizers::TokenBatch batch;  // padded to padded_length
    std::size_t padded_length = 0;
    std::vector<std::string> texts;  // every chunk row's text
    at::Tensor ids;                  // [batch rows, padded_length], int64
    at::Tensor mask;
  };
  struct Image {
    at::Tensor pixels;
  };
  struct Audio {
    at::Tensor features;
    std::vector<bool> is_longer;
  };

  std::vector<std::uint32_t> positions;  // the chunk row of each batch row
  std::vector<std::uint8_t> row_status;
  std::vector<std::string> row_errors;
  std::variant<Empty, Tokens, Image, Audio> payload;
  ModelTask task = ModelTask::TextEmbedding;
};

using LabelMap = std::map<std::uint32_t, std::string>;

struct LocalModel {
  at::Device device{at::kCPU};
  SharedBundle bundle;
  std::unique_ptr<TextEncoder> text_encoder;
  std::unique_ptr<VisionEncoder> vision_encoder;
  std::unique_ptr<AudioEncoder> audio_encoder;
  std::optional<TokenizerHandle> tokenizer;
  std::optional<LabelMap> id2label;
  std::optional<lora::PlainLinear> ner_head;
  std::optional<lora::LoraLinear> projection_head;
  std::optional<lora::LoraLinear> distribution_head;
  std::optional<job::TargetScaler> target_scaler;
  std::optional<AudioFeatureConfig> audio_features;
  // Where image and audio path cells may be read from ([sources] roots).
  std::vector<std::filesystem::path> media_roots;

  // The fused-kernel admissions of every forward this model ran (the
  // process-wide counters' difference around each forward, so admissions
  // other threads made meanwhile fall in too). Only the forward adds.
  kernels::AdmissionSnapshot admission_tally() const;

  Result<PreparedInput> prepare(const std::vector<arrow::Array>& columns, ModelTask task) const;
  // Text tasks: each row's token count after truncation (0 for an unusable
  // row); image and audio: 1 per row.
  Result<std::vector<std::uint32_t>> row_costs(const std::vector<arrow::Array>& columns,
                                               ModelTask task) const;
  Result<std::uint64_t> max_row_cost(ModelTask task) const;
  Result<BackendOutput> forward(PreparedInput input) const;

  // Token ids, masks and offsets of the texts, truncated at the tower's
  // limit.
  Result<tokenizers::TokenBatch> tokenize_texts(const std::vector<std::string_view>& texts) const;

 private:
  Result<BackendOutput> run_task(PreparedInput input) const;
  mutable std::mutex tally_mu_;
  mutable kernels::AdmissionSnapshot tally_;
};

// Every entry whose key is an unsigned 32-bit decimal (one optional "+")
// and whose value is a text; later entries replace earlier ones.
LabelMap parse_id2label(const nlohmann::json& object);

// The pooling mode a 1_Pooling/config.json declares; absent means Mean.
Result<PoolingMode> pooling_from_config(const std::optional<nlohmann::json>& pooling,
                                        const std::string& model_id);

// Builds the in-process model of the resolved files for `task`. Blocks
// while it maps files. Every refusal is a Model error naming the model.
// Media path cells are read only below `media_roots`.
Result<std::shared_ptr<const LocalModel>> load_local_model(
    const model::ResolvedModel& model, const SharedBundle& bundle,
    const concurrency::DeviceRequest& request,
    const Result<std::shared_ptr<const concurrency::CudaDriver>>& driver,
    const std::vector<std::filesystem::path>& media_roots = {});

// Each row divided by the larger of its L2 norm and 1e-12; a zero row
// stays zero.
Result<at::Tensor> l2_normalize_rows(const at::Tensor& rows);

// A Gaussian head's column 0 (or every quantile column) times std plus
// mean; a Gaussian head must be two wide.
Result<at::Tensor> destandardise_head_output(const at::Tensor& output,
                                             const job::DistributionForm& form, double mean,
                                             double std);

}  // namespace tavro::inference
