// Loading a resolved checkpoint into a LocalModel: device and dtype, the
// family's tower with its pooling and optional classification head, the
// tokenizer, the fine-tuned heads and saved adapters, the NER head. The
// first refusal ends the load; nothing partial survives it.

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ai/inference/local_model.h"
#include "ai/model/gguf_densify.h"
#include "db/store/manifest/json_read.h"
#include "encoders/bert.h"
#include "encoders/clip_text.h"
#include "encoders/clip_vision.h"
#include "encoders/distilbert.h"
#include "encoders/htsat_audio.h"
#include "encoders/modernbert.h"
#include "encoders/modernbert_classifier.h"
#include "encoders/pooling.h"
#include "encoders/quantized_base_lookup.h"
#include "encoders/weight_loading.h"
#include "lora/adapter_files.h"
#include "lora/tensor_util.h"
#include "platform/telemetry/log.h"
#include "platform/tokenizers/clip_bpe.h"

namespace tavro::inference {

namespace fs = std::filesystem;
using model::EncoderFamily;
using nlohmann::json;

namespace {

constexpr std::string_view kCacheTarget = "tavro_ai::model::cache";

TavroError inference(std::string text) {
  return TavroError::Inference{std::move(text)};
}

template <typename T>
Result<T> tower_result(encoders::EncoderResult<T> r, std::string_view prefix) {
  if (!r) return fail(inference(fmt::format("{}{}", prefix, r.error().display())));
  return std::move(*r);
}

Result<at::Tensor> softmax_last(const at::Tensor& logits) {
  auto r = lora::guard_tensor([&] { return at::softmax(logits.to(at::kFloat), -1); });
  if (!r) return fail(inference(fmt::format("Softmax failed: {}", r.error().display())));
  return std::move(*r);
}

Result<at::Tensor> first_token_linear(const at::Tensor& hidden, const lora::PlainLinear& head,
                                      std::string_view what) {
  auto r = lora::guard_tensor([&] {
    auto cls = hidden.select(1, 0);
    return at::linear(cls, head.weight.to(cls.scalar_type()),
                      head.bias ? head.bias->to(cls.scalar_type()) : at::Tensor());
  });
  if (!r) return fail(inference(fmt::format("{}{}", what, r.error().display())));
  return std::move(*r);
}

// One BERT-family tower behind TextEncoder. The towers' forwards read their
// weights only, so concurrent calls are safe; they are declared non-const
// for the training side's adapter state.
template <typename Model>
class FamilyEncoder final : public TextEncoder {
 public:
  FamilyEncoder(Model model, std::string_view family, PoolingMode pooling)
      : model_(std::move(model)), family_(family), pooling_(pooling) {}

  std::uint64_t max_sequence_length() const override { return model_.max_position_embeddings(); }
  Result<at::Tensor> forward_hidden(const at::Tensor& ids, const at::Tensor& mask) const override {
    return tower_result(model_.forward(ids, mask),
                        fmt::format("{} forward pass failed: ", family_));
  }
  Result<at::Tensor> embed(const at::Tensor& ids, const at::Tensor& mask) const override {
    auto h = forward_hidden(ids, mask);
    if (!h) return h;
    auto pooled = encoders::pool_sentence_embedding(
        *h, mask, static_cast<encoders::PoolingMode>(static_cast<std::uint8_t>(pooling_)));
    if (!pooled)
      return fail(inference(fmt::format("pooling failed: {}", pooled.error().display())));
    return std::move(*pooled);
  }
  std::uint8_t pooling() const override { return static_cast<std::uint8_t>(pooling_); }
  bool has_classifier() const override { return false; }

 private:
  mutable Model model_;
  std::string_view family_;
  PoolingMode pooling_;
};

// A tower with a classification head: class probabilities, no pooling.
class HeadedEncoder : public TextEncoder {
 public:
  Result<at::Tensor> embed(const at::Tensor&, const at::Tensor&) const override {
    return fail(inference(
        "model was loaded for classification; text-embedding pooling is not defined for it"));
  }
  std::uint8_t pooling() const override { return kNoPooling; }
  bool has_classifier() const override { return true; }
};

// A BERT or DistilBERT tower with a sequence-classification head over the
// first token (DistilBERT first through pre_classifier and a ReLU).
template <typename Model>
class ClassifierEncoder final : public HeadedEncoder {
 public:
  ClassifierEncoder(Model model, std::string_view family, std::optional<lora::PlainLinear> pre,
                    lora::PlainLinear head)
      : model_(std::move(model)), family_(family), pre_(std::move(pre)), head_(std::move(head)) {}

  std::uint64_t max_sequence_length() const override { return model_.max_position_embeddings(); }
  Result<at::Tensor> forward_hidden(const at::Tensor& ids, const at::Tensor& mask) const override {
    const auto prefix = fmt::format("{} classification forward failed: ", family_);
    auto h = tower_result(model_.forward(ids, mask), prefix);
    if (!h) return h;
    at::Tensor x = *h;
    if (pre_) {
      auto p = lora::guard_tensor([&] {
        auto cls = x.select(1, 0);
        auto y = at::linear(cls, pre_->weight.to(cls.scalar_type()),
                            pre_->bias ? pre_->bias->to(cls.scalar_type()) : at::Tensor());
        return at::relu(y).unsqueeze(1);
      });
      if (!p) return fail(inference(prefix + p.error().display()));
      x = *p;
    }
    auto logits = first_token_linear(x, head_, "Classifier forward failed: ");
    if (!logits) return logits;
    return softmax_last(*logits);
  }

 private:
  mutable Model model_;
  std::string_view family_;
  std::optional<lora::PlainLinear> pre_;
  lora::PlainLinear head_;
};

class ModernBertClassifierEncoder final : public HeadedEncoder {
 public:
  explicit ModernBertClassifierEncoder(encoders::ModernBertClassifier c) : c_(std::move(c)) {}
  std::uint64_t max_sequence_length() const override {
    return c_.encoder.max_position_embeddings();
  }
  Result<at::Tensor> forward_hidden(const at::Tensor& ids, const at::Tensor& mask) const override {
    auto logits = tower_result(encoders::modernbert_classify(c_, ids, mask),
                               "ModernBERT classification forward failed: ");
    if (!logits) return logits;
    return softmax_last(*logits);
  }

 private:
  mutable encoders::ModernBertClassifier c_;
};

// The OpenCLIP text tower: it pools at the end-of-text token itself and
// reads no mask.
class OpenClipTextEncoder final : public TextEncoder {
 public:
  explicit OpenClipTextEncoder(encoders::OpenClipTextModel model) : model_(std::move(model)) {}
  std::uint64_t max_sequence_length() const override { return model_.context_length(); }
  Result<at::Tensor> forward_hidden(const at::Tensor&, const at::Tensor&) const override {
    return fail(
        inference("OpenCLIP text encoder does not support forward_hidden (classification / NER are "
                  "BERT-family only)"));
  }
  Result<at::Tensor> embed(const at::Tensor& ids, const at::Tensor&) const override {
    return tower_result(model_.forward(ids), "OpenCLIP text forward failed: ");
  }
  std::uint8_t pooling() const override { return kNoPooling; }
  bool has_classifier() const override { return false; }

 private:
  encoders::OpenClipTextModel model_;
};

class OpenClipVisionEncoder final : public VisionEncoder {
 public:
  explicit OpenClipVisionEncoder(encoders::OpenClipVisionModel model) : model_(std::move(model)) {}
  Result<at::Tensor> forward(const at::Tensor& pixels) const override {
    return tower_result(model_.forward(pixels), "Vision forward pass failed: ");
  }
  std::uint32_t image_size() const override {
    return static_cast<std::uint32_t>(model_.config().image_size);
  }
  std::array<float, 3> image_mean() const override { return model_.config().mean; }
  std::array<float, 3> image_std() const override { return model_.config().std; }

 private:
  encoders::OpenClipVisionModel model_;
};

class ClapAudioEncoder final : public AudioEncoder {
 public:
  explicit ClapAudioEncoder(encoders::HtsatAudioModel model) : model_(std::move(model)) {}
  Result<at::Tensor> forward(const at::Tensor& features,
                             const std::vector<bool>& is_longer) const override {
    return tower_result(model_.embed(features, is_longer), "Audio forward pass failed: ");
  }
  std::uint64_t num_mel_bins() const override { return model_.num_mel_bins(); }

 private:
  encoders::HtsatAudioModel model_;
};

TavroError load_error(const model::ResolvedModel& m, std::string_view prefix,
                      const std::string& cause) {
  return model::model_error(m.model_id, fmt::format("{}{}", prefix, cause));
}

// config.json as the family readers take it.
template <typename Config>
Result<Config> family_config(const model::ResolvedModel& m, const json& normalized,
                             std::string_view family) {
  auto value = store::json::parse(normalized.dump());
  if (!value)
    return fail(load_error(m, fmt::format("Failed to parse {} config: ", family), value.error()));
  auto config = Config::from_json(std::move(*value));
  if (!config)
    return fail(load_error(m, fmt::format("Failed to parse {} config: ", family), config.error()));
  return std::move(*config);
}

Result<lora::PlainLinear> read_linear(const model::ResolvedModel& m,
                                      const lora::ParamBuilder& store, std::string_view name,
                                      std::uint64_t in, std::uint64_t out,
                                      std::string_view prefix) {
  auto l = encoders::load_linear(store.push(name), in, out, true);
  if (!l) return fail(load_error(m, prefix, l.error().display()));
  return std::move(*l);
}

const char* kRecognisedFlags[] = {"pooling_mode_cls_token", "pooling_mode_mean_tokens",
                                  "pooling_mode_max_tokens", "pooling_mode_weightedmean_tokens",
                                  "pooling_mode_mean_sqrt_len_tokens"};

std::optional<PoolingMode> flag_mode(std::string_view flag) {
  if (flag == kRecognisedFlags[0]) return PoolingMode::Cls;
  if (flag == kRecognisedFlags[1] || flag == kRecognisedFlags[4]) return PoolingMode::Mean;
  if (flag == kRecognisedFlags[2]) return PoolingMode::Max;
  if (flag == kRecognisedFlags[3]) return PoolingMode::WeightedMean;
  return std::nullopt;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::string tower_text(std::optional<model::Tower> t) {
  if (!t) return "None";
  switch (*t) {
    case model::Tower::Text: return "Some(Text)";
    case model::Tower::Vision: return "Some(Vision)";
    case model::Tower::Audio: return "Some(Audio)";
  }
  return "None";
}

std::string_view family_towers(EncoderFamily f) {
  switch (f) {
    case EncoderFamily::OpenClip: return "text, vision";
    case EncoderFamily::ClapAudio: return "audio";
    default: return "text";
  }
}

Result<std::optional<std::uint64_t>> json_u64(const json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end()) return std::optional<std::uint64_t>();
  if (it->is_number_unsigned()) return std::optional<std::uint64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()));
  return std::optional<std::uint64_t>();
}

Result<std::uint64_t> require_integer(const json& config, const char* key) {
  auto v = json_u64(config, key);
  if (!v || !*v) return fail(inference(fmt::format("missing integer field '{}'", key)));
  return **v;
}

Result<std::uint32_t> require_u32(const json& config, const char* key) {
  auto v = require_integer(config, key);
  if (!v) return fail(std::move(v.error()));
  if (*v > 0xFFFFFFFFull) {
    return fail(inference(
        fmt::format("field '{}' is {}, above the largest 32-bit value 4294967295", key, *v)));
  }
  return static_cast<std::uint32_t>(*v);
}

Result<double> require_number(const json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_number())
    return fail(inference(fmt::format("missing numeric field '{}'", key)));
  return it->get<double>();
}

Result<std::map<std::string, at::Tensor>> read_adapter_map(const model::ResolvedModel& m,
                                                           const fs::path& file,
                                                           at::Device device) {
  auto tensors = lora::read_adapter_tensors(file);
  if (!tensors) return fail(load_error(m, "Load adapter: ", tensors.error().display()));
  for (auto& [name, t] : *tensors) t = t.to(device);
  return std::move(*tensors);
}

Result<std::optional<lora::LoraLinear>> load_projection_head(const model::ResolvedModel& m,
                                                             const fs::path& file,
                                                             const job::ProjectionHeadConfig& head,
                                                             at::Device device,
                                                             std::uint64_t hidden) {
  auto map = read_adapter_map(m, file, device);
  if (!map) return fail(std::move(map.error()));
  auto base = lora::guard_tensor([&] {
    return at::eye(static_cast<std::int64_t>(hidden),
                   at::TensorOptions().dtype(at::kFloat).device(device));
  });
  if (!base) return fail(load_error(m, "Identity weight: ", base.error().display()));
  auto a = map->find("projection.lora_a");
  if (a == map->end()) return std::optional<lora::LoraLinear>();
  auto b = map->find("projection.lora_b");
  if (b == map->end()) return std::optional<lora::LoraLinear>();
  auto layer =
      lora::LoraLinear::from_parts(lora::FrozenBase(lora::PlainLinear{*base, std::nullopt}),
                                   a->second, b->second, head.use_rslora, head.lora_alpha);
  if (!layer) return fail(load_error(m, "projection LoRA scaling: ", layer.error().display()));
  return std::optional<lora::LoraLinear>(std::move(*layer));
}

Result<std::optional<lora::LoraLinear>> load_distribution_head(
    const model::ResolvedModel& m, const fs::path& file, const job::ProjectionHeadConfig& head,
    at::Device device, std::uint64_t hidden) {
  auto map = read_adapter_map(m, file, device);
  if (!map) return fail(std::move(map.error()));
  auto a = map->find("distribution.lora_a");
  if (a == map->end()) return std::optional<lora::LoraLinear>();
  auto b = map->find("distribution.lora_b");
  if (b == map->end()) return std::optional<lora::LoraLinear>();
  if (b->second.dim() != 2) {
    return fail(load_error(m, "distribution.lora_b shape: ",
                           fmt::format("expected rank 2, got {} dimensions", b->second.dim())));
  }
  const auto out = b->second.size(0);
  auto base = lora::guard_tensor([&] {
    return at::zeros({out, static_cast<std::int64_t>(hidden)},
                     at::TensorOptions().dtype(at::kFloat).device(device));
  });
  if (!base) return fail(load_error(m, "distribution head base: ", base.error().display()));
  auto layer =
      lora::LoraLinear::from_parts(lora::FrozenBase(lora::PlainLinear{*base, std::nullopt}),
                                   a->second, b->second, head.use_rslora, head.lora_alpha);
  if (!layer) return fail(load_error(m, "distribution LoRA scaling: ", layer.error().display()));
  return std::optional<lora::LoraLinear>(std::move(*layer));
}

lora::LoraSettings lora_plan(const job::AdapterConfig& a) {
  lora::LoraSettings s;
  s.lora_rank = a.lora_rank;
  s.lora_alpha = a.lora_alpha;
  s.use_rslora = a.use_rslora;
  s.target_modules = a.target_modules;
  s.layers_to_transform = a.layers_to_transform;
  s.rank_pattern = a.rank_pattern;
  s.dropout = 0.0f;
  return s;
}

model::ComputeDtype dtype_of(ComputePrecision p) {
  switch (p) {
    case ComputePrecision::F16: return model::ComputeDtype::F16;
    case ComputePrecision::Bf16: return model::ComputeDtype::BF16;
    case ComputePrecision::F32: break;
  }
  return model::ComputeDtype::F32;
}

// The HTSAT tower of a CLAP checkpoint; a saved adapter installs on it.
Result<encoders::HtsatAudioModel> load_clap_audio_tower(const model::ResolvedModel& m,
                                                        const lora::ParamBuilder& store,
                                                        const encoders::EncoderLoadOptions& options,
                                                        const std::vector<fs::path>& files,
                                                        at::Device device, bool adapted) {
  auto parsed = store::json::parse(m.config.dump());
  if (!parsed) return fail(load_error(m, "Failed to parse CLAP audio config: ", parsed.error()));
  auto config = encoders::HtsatAudioConfig::from_config(*parsed);
  if (!config)
    return fail(load_error(m, "Failed to parse CLAP audio config: ", config.error().display()));
  if (!adapted) {
    auto tower = encoders::HtsatAudioModel::create(store, *config);
    if (!tower)
      return fail(load_error(
          m, "Failed to construct HTSAT-Swin CLAP audio tower: ", tower.error().display()));
    return std::move(*tower);
  }
  auto tower = encoders::HtsatAudioModel::load(options, files, *config, device,
                                               std::make_shared<lora::VarMap>());
  if (!tower)
    return fail(load_error(m, "Failed to construct LoRA-adapted HTSAT-Swin CLAP audio tower: ",
                           tower.error().display()));
  return std::move(*tower);
}

// Both towers of an OpenCLIP checkpoint. A saved adapter names the tower
// it installs on; that tower is built with the adapter, the other plain.
Result<std::pair<encoders::OpenClipVisionModel, encoders::OpenClipTextModel>> load_open_clip_towers(
    const model::ResolvedModel& m, const lora::ParamBuilder& store,
    const encoders::EncoderLoadOptions& options, const std::vector<fs::path>& files,
    at::Device device, const job::AdapterConfig* adapter) {
  auto vision_config = encoders::OpenClipVisionConfig::from_json(m.config);
  if (!vision_config)
    return fail(
        load_error(m, "Failed to parse OpenCLIP vision config: ", vision_config.error().display()));
  auto text_config = encoders::OpenClipTextConfig::from_json(m.config);
  if (!text_config)
    return fail(
        load_error(m, "Failed to parse OpenCLIP text config: ", text_config.error().display()));
  constexpr std::string_view kVisionFailed = "Failed to construct OpenCLIP ViT: ";
  constexpr std::string_view kTextFailed = "Failed to construct OpenCLIP text tower: ";
  if (!adapter) {
    auto vision = encoders::OpenClipVisionModel::create(store.push("visual"), *vision_config);
    if (!vision) return fail(load_error(m, kVisionFailed, vision.error().display()));
    auto text = encoders::OpenClipTextModel::create(store, *text_config);
    if (!text) return fail(load_error(m, kTextFailed, text.error().display()));
    return std::pair{std::move(*vision), std::move(*text)};
  }
  if (!adapter->tower || *adapter->tower == model::Tower::Audio) {
    return fail(model::model_error(
        m.model_id,
        fmt::format("saved adapter for an OpenCLIP checkpoint must name which tower it installs "
                    "on (\"text\" or \"vision\") in adapter_config.json; found {}",
                    tower_text(adapter->tower))));
  }
  const bool on_vision = *adapter->tower == model::Tower::Vision;
  encoders::EncoderLoadOptions plain = options;
  plain.lora = lora::LoraSettings::defaults();
  plain.adapter_path.reset();
  auto vision = encoders::OpenClipVisionModel::load(
      on_vision ? options : plain, files, *vision_config, device, std::make_shared<lora::VarMap>());
  if (!vision) return fail(load_error(m, kVisionFailed, vision.error().display()));
  auto text = encoders::OpenClipTextModel::load(on_vision ? plain : options, files, *text_config,
                                                device, std::make_shared<lora::VarMap>());
  if (!text) return fail(load_error(m, kTextFailed, text.error().display()));
  return std::pair{std::move(*vision), std::move(*text)};
}

}  // namespace

LabelMap parse_id2label(const json& object) {
  LabelMap out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string_view key = it.key();
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty() || !it.value().is_string()) continue;
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : key) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > 0xFFFFFFFFull) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    out[static_cast<std::uint32_t>(n)] = it.value().get<std::string>();
  }
  return out;
}

Result<PoolingMode> pooling_from_config(const std::optional<json>& pooling,
                                        const std::string& model_id) {
  if (!pooling) {
    log::info(kCacheTarget,
              "no 1_Pooling/config.json found; defaulting to mean pooling (the "
              "sentence-transformers default for bare BERT repos)",
              {{"model_id", model_id}});
    return PoolingMode::Mean;
  }
  if (!pooling->is_object())
    return fail(model::model_error(model_id, "1_Pooling/config.json is not a JSON object"));
  std::vector<std::string> declared;
  for (auto it = pooling->begin(); it != pooling->end(); ++it) {
    const auto& k = it.key();
    if (k.size() > 12 && k.starts_with("pooling_mode_") && it.value().is_boolean() &&
        it.value().get<bool>())
      declared.push_back(k);
  }
  if (declared.empty()) {
    return fail(model::model_error(
        model_id, "1_Pooling/config.json is present but declares no true pooling_mode_* flag"));
  }
  std::vector<std::string> unrecognised;
  for (const auto& f : declared)
    if (!flag_mode(f)) unrecognised.push_back(f);
  if (!unrecognised.empty()) {
    return fail(model::model_error(
        model_id, fmt::format("unsupported pooling mode(s) {} declared in 1_Pooling/config.json — "
                              "the engine cannot serve this encoder correctly",
                              quoted_list(unrecognised))));
  }
  std::vector<PoolingMode> modes;
  for (const auto& f : declared) {
    auto m = *flag_mode(f);
    if (std::find(modes.begin(), modes.end(), m) == modes.end()) modes.push_back(m);
  }
  if (modes.size() > 1) {
    return fail(model::model_error(
        model_id,
        fmt::format("1_Pooling/config.json declares {} distinct pooling strategies from {} — "
                    "sentence-transformers concatenates enabled modes (output dim = n·hidden), "
                    "which this engine's single-mode path cannot represent",
                    modes.size(), quoted_list(declared))));
  }
  return modes.front();
}

Result<AudioFeatureConfig> parse_audio_feature_config(const json& config) {
  AudioFeatureConfig c;
  auto feature = require_integer(config, "feature_size");
  if (!feature) return fail(std::move(feature.error()));
  auto rate = require_u32(config, "sampling_rate");
  if (!rate) return fail(std::move(rate.error()));
  auto window = require_integer(config, "fft_window_size");
  if (!window) return fail(std::move(window.error()));
  auto hop = require_integer(config, "hop_length");
  if (!hop) return fail(std::move(hop.error()));
  auto fmin = require_number(config, "frequency_min");
  if (!fmin) return fail(std::move(fmin.error()));
  auto fmax = require_number(config, "frequency_max");
  if (!fmax) return fail(std::move(fmax.error()));
  auto length = require_u32(config, "max_length_s");
  if (!length) return fail(std::move(length.error()));
  c.feature_size = *feature;
  c.sampling_rate = *rate;
  c.fft_window_size = *window;
  c.hop_length = *hop;
  c.frequency_min = *fmin;
  c.frequency_max = *fmax;
  c.max_length_s = *length;
  if (auto ok = media::validate_audio_feature_config(c); !ok) return fail(std::move(ok.error()));
  return c;
}

Result<std::shared_ptr<const LocalModel>> load_local_model(
    const model::ResolvedModel& m, const SharedBundle& bundle,
    const concurrency::DeviceRequest& request,
    const Result<std::shared_ptr<const concurrency::CudaDriver>>& driver,
    const std::vector<fs::path>& media_roots) {
  auto device = concurrency::select_device(request, driver);
  if (!device) return fail(std::move(device.error()));
  const bool cuda = device->kind == concurrency::ComputeDevice::Kind::Cuda;
  const std::string model_type = model::config_model_type(m.config);
  if (bundle->kind == ModelBundle::Kind::Remote)
    return fail(model::model_error(bundle->model_id,
                                   "a remote model's description reached a local backend"));
  if (bundle->compute_precision == ComputePrecision::Bf16 && !cuda) {
    return fail(model::model_error(
        m.model_id,
        "bf16 inference requires a CUDA device with compute capability >= 8.0 (Ampere+); the "
        "resolved device is non-CUDA. Use f16 or f32."));
  }
  auto model = std::make_shared<LocalModel>();
  model->device = cuda ? at::Device(at::kCUDA, static_cast<at::DeviceIndex>(device->ordinal))
                       : at::Device(at::kCPU);
  model->bundle = bundle;
  model->media_roots = media_roots;
  const auto compute_dtype = dtype_of(bundle->compute_precision);
  const auto family = model::detect_architecture(m.config);
  const json normalized = model::normalize_encoder_config(model_type, m.config);

  auto gate = gguf_family_gate(m, model_type);
  if (!gate) return fail(std::move(gate.error()));
  std::optional<model::GgufWeights> gguf;
  std::vector<fs::path> files = m.weights;
  std::optional<encoders::WeightSource> weight_source;
  if (*gate) {
    auto dense = model::densify_gguf(m.weights.front(), (*gate)->family, (*gate)->layers,
                                     compute_dtype, m.model_id);
    if (!dense) return fail(std::move(dense.error()));
    gguf = std::move(*dense);
    files = {gguf->densified_path};
    weight_source = encoders::quantized_base_lookup(
        std::make_shared<const std::map<std::string, model::GgufLinear>>(gguf->layers));
  }
  auto store = encoders::open_checkpoint_source(files, compute_dtype, model->device);
  if (!store) return fail(load_error(m, "Failed to load safetensors: ", store.error().display()));

  if (m.config.contains("id2label") && m.config["id2label"].is_object())
    model->id2label = parse_id2label(m.config["id2label"]);
  const bool want_classifier = m.task == ModelTask::Classification && model->id2label;
  const bool want_ner = m.task == ModelTask::Ner && model->id2label;

  encoders::EncoderLoadOptions options = encoders::EncoderLoadOptions::text_defaults();
  options.dtype = dtype_of(bundle->backbone_precision);
  options.weight_source = weight_source;
  if (const auto* adapter = bundle->encoder_adapters()) {
    if (family) {
      const auto adapter_family = model::adapter_family_from_model_type(adapter->model_type);
      if (adapter_family != *family) {
        return fail(model::model_error(
            m.model_id,
            fmt::format("saved adapter targets architecture family {} (adapter_config.json "
                        "model_type '{}') but the base model is {} (model_type '{}'); refusing "
                        "to load an adapter trained on a different architecture",
                        model::family_name(adapter_family), adapter->model_type,
                        model::family_name(*family), model_type)));
      }
      if (!model::family_has_tower(*family, adapter->tower)) {
        return fail(model::model_error(
            m.model_id, fmt::format("saved adapter names tower {}, which a {} base model does "
                                    "not have (its towers: {})",
                                    tower_text(adapter->tower), model::family_name(*family),
                                    family_towers(*family))));
      }
    }
    options.lora = lora_plan(*adapter);
    options.adapter_path = bundle->adapter_weights;
  }
  auto variables = std::make_shared<lora::VarMap>();
  auto pooling = pooling_from_config(m.pooling_config, m.model_id);
  if (!pooling) return fail(std::move(pooling.error()));
  options.pooling = static_cast<encoders::PoolingMode>(static_cast<std::uint8_t>(*pooling));

  const auto labels = model->id2label ? model->id2label->size() : 0;
  if (family == EncoderFamily::ClapAudio) {
    auto tower = load_clap_audio_tower(m, *store, options, files, model->device,
                                       bundle->encoder_adapters() != nullptr);
    if (!tower) return fail(std::move(tower.error()));
    model->audio_encoder = std::make_unique<ClapAudioEncoder>(std::move(*tower));
  } else if (family == EncoderFamily::OpenClip) {
    auto towers =
        load_open_clip_towers(m, *store, options, files, model->device, bundle->encoder_adapters());
    if (!towers) return fail(std::move(towers.error()));
    model->vision_encoder = std::make_unique<OpenClipVisionEncoder>(std::move(towers->first));
    model->text_encoder = std::make_unique<OpenClipTextEncoder>(std::move(towers->second));
  } else if (model_type == "bert" || model_type == "roberta" || model_type == "camembert" ||
             model_type == "xlm-roberta") {
    auto config = family_config<encoders::BertConfig>(m, normalized, "BERT");
    if (!config) return fail(std::move(config.error()));
    auto tower = encoders::BertModel::load(options, files, *config, model->device, variables);
    if (!tower)
      return fail(load_error(m, "Failed to construct BERT model: ", tower.error().display()));
    if (want_classifier) {
      auto head = read_linear(m, *store, "classifier", config->hidden_size, labels,
                              "Failed to load BERT classifier head: ");
      if (!head) return fail(std::move(head.error()));
      model->text_encoder = std::make_unique<ClassifierEncoder<encoders::BertModel>>(
          std::move(*tower), "BERT", std::nullopt, std::move(*head));
    } else {
      model->text_encoder =
          std::make_unique<FamilyEncoder<encoders::BertModel>>(std::move(*tower), "BERT", *pooling);
    }
  } else if (model_type == "distilbert") {
    auto config = family_config<encoders::DistilBertConfig>(m, normalized, "DistilBERT");
    if (!config) return fail(std::move(config.error()));
    auto tower = encoders::DistilBertModel::load(options, files, *config, model->device, variables);
    if (!tower)
      return fail(load_error(m, "Failed to construct DistilBERT model: ", tower.error().display()));
    if (want_classifier) {
      auto pre = read_linear(m, *store, "pre_classifier", config->dim, config->dim,
                             "Failed to load DistilBERT pre_classifier: ");
      if (!pre) return fail(std::move(pre.error()));
      auto head = read_linear(m, *store, "classifier", config->dim, labels,
                              "Failed to load DistilBERT classifier head: ");
      if (!head) return fail(std::move(head.error()));
      model->text_encoder = std::make_unique<ClassifierEncoder<encoders::DistilBertModel>>(
          std::move(*tower), "DistilBERT", std::move(*pre), std::move(*head));
    } else {
      model->text_encoder = std::make_unique<FamilyEncoder<encoders::DistilBertModel>>(
          std::move(*tower), "DistilBERT", *pooling);
    }
  } else if (model_type == "modernbert") {
    auto config = family_config<encoders::ModernBertConfig>(m, normalized, "ModernBERT");
    if (!config) return fail(std::move(config.error()));
    auto tower = encoders::ModernBertModel::load(options, files, *config, model->device, variables);
    if (!tower)
      return fail(load_error(m, "Failed to construct ModernBERT model: ", tower.error().display()));
    if (want_classifier) {
      auto c = encoders::attach_modernbert_classifier(std::move(*tower), labels, *store);
      if (!c)
        return fail(
            load_error(m, "Failed to load ModernBERT classifier head: ", c.error().display()));
      model->text_encoder = std::make_unique<ModernBertClassifierEncoder>(std::move(*c));
    } else {
      model->text_encoder = std::make_unique<FamilyEncoder<encoders::ModernBertModel>>(
          std::move(*tower), "ModernBERT", *pooling);
    }
  } else {
    return fail(model::model_error(
        m.model_id, fmt::format("Unsupported model architecture '{}'. Supported: bert, roberta, "
                                "distilbert, camembert, xlm-roberta, modernbert",
                                model_type)));
  }

  if (m.tokenizer.kind == model::TokenizerFile::Kind::TokenizerJson) {
    auto tok = tokenizers::Tokenizer::from_file(m.tokenizer.path);
    if (!tok) return fail(std::move(tok.error()));
    model->tokenizer.emplace(std::move(*tok));
  } else if (m.tokenizer.kind == model::TokenizerFile::Kind::ClipVocab) {
    auto tok = tokenizers::load_clip_bpe_vocab(m.tokenizer.path);
    if (!tok) return fail(std::move(tok.error()));
    model->tokenizer.emplace(std::move(*tok));
  }

  if (family == EncoderFamily::ClapAudio) {
    if (!m.preprocessor_config) {
      return fail(model::model_error(
          m.model_id,
          "CLAP audio model is missing preprocessor_config.json (the feature-extractor geometry "
          "the front-end is driven by)"));
    }
    auto features = parse_audio_feature_config(*m.preprocessor_config);
    if (!features) {
      return fail(
          load_error(m, "Invalid CLAP preprocessor_config.json: ", features.error().display()));
    }
    model->audio_features = *features;
  }

  if (const auto* head = bundle->head(); head && bundle->adapter_weights) {
    auto projection = load_projection_head(m, *bundle->adapter_weights, *head, model->device,
                                           bundle->dimensions.hidden_size);
    if (!projection) return fail(std::move(projection.error()));
    model->projection_head = std::move(*projection);
    auto distribution = load_distribution_head(m, *bundle->adapter_weights, *head, model->device,
                                               bundle->dimensions.hidden_size);
    if (!distribution) return fail(std::move(distribution.error()));
    model->distribution_head = std::move(*distribution);
    model->target_scaler = head->target_scaler;
  }
  if (want_ner) {
    auto ner_store = encoders::open_checkpoint_source(files, dtype_of(bundle->backbone_precision),
                                                      model->device);
    if (!ner_store) {
      return fail(load_error(
          m, "Failed to reload safetensors for NER classifier: ", ner_store.error().display()));
    }
    auto head = read_linear(m, *ner_store, "classifier", bundle->dimensions.hidden_size, labels,
                            "Failed to load NER classifier head: ");
    if (!head) return fail(std::move(head.error()));
    model->ner_head = std::move(*head);
  }
  return std::shared_ptr<const LocalModel>(std::move(model));
}

Result<at::Tensor> destandardise_head_output(const at::Tensor& output,
                                             const job::DistributionForm& form, double mean,
                                             double std) {
  auto fine_tune = [](std::string t) { return TavroError(TavroError::FineTune{std::move(t)}); };
  if (form.kind == job::DistributionForm::Kind::Gaussian) {
    if (output.dim() != 2 || output.size(1) != 2) {
      return fail(fine_tune(
          fmt::format("Gaussian head de-standardisation expects width 2 (mean, raw_std), got {}",
                      output.dim() == 2 ? output.size(1) : output.dim())));
    }
    auto r = lora::guard_tensor([&] {
      auto cols = output.split(1, 1);
      return at::cat({cols[0] * std + mean, cols[1]}, 1);
    });
    if (!r) return fail(fine_tune(fmt::format("destd shift: {}", r.error().display())));
    return std::move(*r);
  }
  auto r = lora::guard_tensor([&] { return output * std + mean; });
  if (!r) return fail(fine_tune(fmt::format("destd scale: {}", r.error().display())));
  return std::move(*r);
}

}  // namespace tavro::inference
