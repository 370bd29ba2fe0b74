#include "ai/inference/model_bundle.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "ai/model/checkpoint.h"

namespace tavro::inference {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::uint64_t> json_uint(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> member_uint(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return json_uint(*it);
}

// A ratio times a width as a whole count: negative or NaN gives 0, past the
// range the largest value.
std::uint64_t saturating(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

double member_ratio(const json& obj, const char* key) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_number()) return it->get<double>();
  }
  return 4.0;
}

std::optional<ModelDimensions> clap_dimensions(const json& config) {
  const json& a = config.contains("audio_config") ? config["audio_config"] : config;
  auto projection = member_uint(config, "projection_dim");
  if (!config.contains("projection_dim")) projection = member_uint(a, "projection_dim");
  auto hidden = member_uint(a, "hidden_size");
  if (!projection || !hidden || !a.is_object()) return std::nullopt;
  auto depths = a.find("depths");
  auto heads = a.find("num_attention_heads");
  if (depths == a.end() || !depths->is_array()) return std::nullopt;
  if (heads == a.end() || !heads->is_array() || heads->empty()) return std::nullopt;
  auto last = json_uint(heads->back());
  if (!last) return std::nullopt;
  return ModelDimensions{*projection, depths->size(), *last,
                         saturating(static_cast<double>(*hidden) * member_ratio(a, "mlp_ratio"))};
}

std::optional<ModelDimensions> bert_dimensions(const json& config) {
  auto hidden = member_uint(config, "hidden_size");
  if (!hidden) return std::nullopt;
  std::optional<std::uint64_t> layers = config.contains("num_hidden_layers")
                                            ? member_uint(config, "num_hidden_layers")
                                            : member_uint(config, "num_layers");
  auto heads = member_uint(config, "num_attention_heads");
  if (!layers || !heads) return std::nullopt;
  auto inter = member_uint(config, "intermediate_size");
  return ModelDimensions{*hidden, *layers, *heads, inter ? *inter : 4 * *hidden};
}

std::optional<ModelDimensions> open_clip_dimensions(const json& config) {
  if (!config.contains("model_cfg")) return std::nullopt;
  const json& m = config["model_cfg"];
  if (!m.is_object() || !m.contains("vision_cfg")) return std::nullopt;
  const json& v = m["vision_cfg"];
  auto embed = member_uint(m, "embed_dim");
  auto layers = member_uint(v, "layers");
  auto width = member_uint(v, "width");
  if (!embed || !layers || !width) return std::nullopt;
  auto heads = member_uint(v, "heads");
  return ModelDimensions{*embed, *layers, heads ? *heads : *width / 64,
                         saturating(static_cast<double>(*width) * member_ratio(v, "mlp_ratio"))};
}

std::optional<QuantizationKind> quantization_of(model::GgmlType t) {
  using G = model::GgmlType;
  switch (t) {
    case G::Q4_0: return QuantizationKind::Q4_0;
    case G::Q4_1: return QuantizationKind::Q4_1;
    case G::Q5_0: return QuantizationKind::Q5_0;
    case G::Q5_1: return QuantizationKind::Q5_1;
    case G::Q8_0: return QuantizationKind::Q8_0;
    case G::Q2K: return QuantizationKind::Q2k;
    case G::Q3K: return QuantizationKind::Q3k;
    case G::Q4K: return QuantizationKind::Q4k;
    case G::Q5K: return QuantizationKind::Q5k;
    case G::Q6K: return QuantizationKind::Q6k;
    default: return std::nullopt;
  }
}

std::optional<ComputePrecision> precision_named(std::string_view s) {
  if (s == "f32") return ComputePrecision::F32;
  if (s == "f16") return ComputePrecision::F16;
  if (s == "bf16") return ComputePrecision::Bf16;
  return std::nullopt;
}

ComputePrecision precision_of(job::BackboneDtype d) {
  switch (d) {
    case job::BackboneDtype::F16: return ComputePrecision::F16;
    case job::BackboneDtype::Bf16: return ComputePrecision::Bf16;
    case job::BackboneDtype::F32: break;
  }
  return ComputePrecision::F32;
}

struct AdapterRead {
  job::SavedAdapter adapter;
  fs::path weights;
};

Result<AdapterRead> read_adapter_dir(const std::string& id, const fs::path& dir) {
  const fs::path config = dir / "adapter_config.json";
  const fs::path weights = dir / "adapter.safetensors";
  std::error_code ec1, ec2;
  const bool ok = fs::exists(config, ec1) && !ec1 && fs::exists(weights, ec2) && !ec2;
  if (!ok) {
    return fail(model::model_error(
        id, fmt::format("resolved adapter_path {} is missing adapter_config.json and/or "
                        "adapter.safetensors — a fine-tuned model's adapter directory must carry "
                        "both files; refusing to silently fall back to serving the unadapted base "
                        "model, which would drop the fine-tuning with no signal",
                        dir.string())));
  }
  std::ifstream in(config, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    return fail(model::model_error(
        id, fmt::format("failed to read {}: {}", config.string(), std::strerror(errno))));
  }
  auto parsed = job::read_saved_adapter(text.str());
  if (!parsed) {
    return fail(model::model_error(
        id, fmt::format("failed to parse {}: {}", config.string(), parsed.error().display())));
  }
  return AdapterRead{std::move(*parsed), weights};
}

}  // namespace

std::uint64_t ModelBundle::embedding_dim() const {
  return remote ? remote->dimensions : dimensions.hidden_size;
}

const job::ProjectionHeadConfig* ModelBundle::head() const {
  return adapter ? std::get_if<job::ProjectionHeadConfig>(&*adapter) : nullptr;
}

const job::AdapterConfig* ModelBundle::encoder_adapters() const {
  return adapter ? std::get_if<job::AdapterConfig>(&*adapter) : nullptr;
}

Result<bool> ModelBundle::files_unchanged() const {
  if (kind == Kind::Remote) return true;
  return model::diff_file_slots(file_slots);
}

std::optional<ModelDimensions> read_model_dimensions(const json& config) {
  if (!config.is_object()) return std::nullopt;
  if (model::detect_architecture(config) == model::EncoderFamily::ClapAudio)
    if (auto d = clap_dimensions(config)) return d;
  if (config.contains("hidden_size") && json_uint(config["hidden_size"]))
    return bert_dimensions(config);
  if (model::detect_architecture(config) == model::EncoderFamily::OpenClip)
    return open_clip_dimensions(config);
  return std::nullopt;
}

std::optional<ComputePrecision> config_compute_precision(const json& config) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("compute_precision");
  if (it == config.end()) return std::nullopt;
  if (it->is_string()) return precision_named(it->get<std::string>());
  if (it->is_object() && it->size() == 1 && it->begin().value().is_null())
    return precision_named(it->begin().key());
  return std::nullopt;
}

std::optional<QuantizationKind> dominant_quantization(const std::vector<model::GgmlType>& types) {
  std::map<std::uint32_t, std::uint64_t> counts;  // by GGUF type id
  for (auto t : types)
    if (quantization_of(t)) ++counts[static_cast<std::uint32_t>(t)];
  std::optional<std::pair<std::uint32_t, std::uint64_t>> best;
  for (const auto& [id, n] : counts)
    if (!best || n >= best->second) best = std::make_pair(id, n);
  if (!best) return std::nullopt;
  return quantization_of(static_cast<model::GgmlType>(best->first));
}

Result<std::optional<GgufGate>> gguf_family_gate(const model::ResolvedModel& model,
                                                 const std::string& model_type) {
  if (!model.weights_are_gguf) return std::optional<GgufGate>();
  auto family = model::detect_architecture(model.config);
  if (family == model::EncoderFamily::OpenClip || family == model::EncoderFamily::ClapAudio) {
    return fail(model::model_error(
        model.model_id,
        fmt::format("quantized serving not supported for this architecture (model_type '{}') — "
                    "GGUF loading is threaded only through the BERT-family/DistilBERT/ModernBERT "
                    "text towers",
                    model_type)));
  }
  auto text_family = model::architecture_from_model_type(model_type);
  if (!text_family) {
    return fail(model::model_error(
        model.model_id,
        fmt::format("quantized serving not supported for this architecture (model_type '{}')",
                    model_type)));
  }
  auto layers = model::config_num_layers(model_type, model.config);
  if (!layers) {
    return fail(model::model_error(
        model.model_id, "GGUF load requires num_hidden_layers (or num_layers) in config.json"));
  }
  return std::optional<GgufGate>(GgufGate{*text_family, *layers});
}

Result<SharedBundle> load_model_bundle(const model::ResolvedModel& model,
                                       ComputePrecision default_precision) {
  auto bundle = std::make_shared<ModelBundle>();
  bundle->model_id = model.model_id;
  auto slots = model::snapshot_file_slots(model);
  if (!slots) return fail(std::move(slots.error()));
  auto prints = model::fingerprint_file_slots(model.model_id, *slots);
  if (!prints) return fail(std::move(prints.error()));
  bundle->file_slots = std::move(*prints);
  // The digest over the files as listed again now, so a file that appeared
  // between the two listings is hashed with what is there.
  auto again = model::snapshot_file_slots(model);
  if (!again) return fail(std::move(again.error()));
  auto digest = model::content_digest(model.model_id, *again);
  if (!digest) return fail(std::move(digest.error()));
  bundle->content_digest = std::move(*digest);

  const std::string model_type = model::config_model_type(model.config);
  bundle->compute_precision = config_compute_precision(model.config).value_or(default_precision);
  bundle->backbone_precision = bundle->compute_precision;
  if (model.adapter_path) {
    auto read = read_adapter_dir(model.model_id, *model.adapter_path);
    if (!read) return fail(std::move(read.error()));
    bundle->adapter_weights = std::move(read->weights);
    if (const auto* enc = std::get_if<job::AdapterConfig>(&read->adapter)) {
      bundle->kind = ModelBundle::Kind::EncoderAdapters;
      bundle->backbone_precision = precision_of(enc->backbone_dtype);
    } else {
      bundle->kind = ModelBundle::Kind::FineTunedHead;
    }
    bundle->adapter = std::move(read->adapter);
  }
  const json normalized = model::normalize_encoder_config(model_type, model.config);
  auto dims = read_model_dimensions(normalized);
  if (!dims)
    return fail(model::model_error(model.model_id, "Could not parse model dimensions from config"));
  bundle->dimensions = *dims;

  auto gate = gguf_family_gate(model, model_type);
  if (!gate) return fail(std::move(gate.error()));
  if (*gate) {
    const auto& checkpoint = model.weights.front();
    auto header = model::read_gguf_header(checkpoint, model.model_id);
    if (!header) return fail(std::move(header.error()));
    auto required = model::validate_gguf_checkpoint(*header, (*gate)->family, (*gate)->layers,
                                                    checkpoint, model.model_id);
    if (!required) return fail(std::move(required.error()));
    std::map<std::string, model::GgmlType> types;
    for (const auto& t : header->tensors) types.emplace(t.name, t.type);
    std::vector<model::GgmlType> layer_types;
    for (const auto& linear : *required) {
      auto it = types.find(linear.module_path + ".weight");
      if (it != types.end()) layer_types.push_back(it->second);
    }
    bundle->quantization = dominant_quantization(layer_types);
  }
  return SharedBundle(std::move(bundle));
}

store::ModelIdentity describe_model(const ModelBundle& bundle) {
  store::ModelIdentity identity;
  identity.model_id = bundle.model_id;
  if (bundle.kind == ModelBundle::Kind::Remote && bundle.remote) {
    store::RemoteRun run;
    run.url = bundle.remote->url;
    run.model = bundle.remote->model;
    run.revision = bundle.remote->revision;
    run.dimensions = bundle.remote->dimensions;
    identity.run.value = std::move(run);
  } else {
    store::LocalRun run;
    run.content_digest = bundle.content_digest;
    run.compute_precision = bundle.backbone_precision;
    run.quantization = bundle.quantization;
    identity.run.value = std::move(run);
  }
  return identity;
}

}  // namespace tavro::inference
