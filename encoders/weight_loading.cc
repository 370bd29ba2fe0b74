#include "encoders/weight_loading.h"

#include <fmt/format.h>

namespace tavro::encoders {

at::ScalarType scalar_type(model::ComputeDtype dtype) {
  switch (dtype) {
    case model::ComputeDtype::F32: return at::kFloat;
    case model::ComputeDtype::F16: return at::kHalf;
    case model::ComputeDtype::BF16: return at::kBFloat16;
  }
  return at::kFloat;
}

EncoderResult<lora::ParamBuilder> open_checkpoint_source(
    const std::vector<std::filesystem::path>& files, model::ComputeDtype dtype, at::Device device) {
  auto store = lora::safetensors_store(files);
  if (!store) return std::unexpected(EncoderError(EncoderError::Io{store.error()}));
  return lora::ParamBuilder(*store, scalar_type(dtype), device);
}

EncoderResult<lora::ParamBuilder> open_adapter_source(
    const std::optional<std::filesystem::path>& adapter_path,
    std::shared_ptr<lora::VarMap> variables, at::Device device) {
  if (adapter_path) {
    auto store = lora::safetensors_store({*adapter_path});
    if (!store) return std::unexpected(EncoderError(EncoderError::Io{store.error()}));
    return lora::ParamBuilder(*store, at::kFloat, device);
  }
  return lora::ParamBuilder(lora::var_map_store(std::move(variables)), at::kFloat, device);
}

EncoderResult<TowerSources> open_tower_sources(
    const std::vector<std::filesystem::path>& files, model::ComputeDtype dtype,
    const std::optional<std::filesystem::path>& adapter_path,
    std::shared_ptr<lora::VarMap> variables, at::Device device, std::string_view family,
    std::optional<std::string_view> probe) {
  auto checkpoint = open_checkpoint_source(files, dtype, device);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  auto adapters = open_adapter_source(adapter_path, std::move(variables), device);
  if (!adapters) return std::unexpected(adapters.error());
  TowerSources out{*checkpoint, std::move(*adapters), ""};
  if (!probe || checkpoint->contains(fmt::format("{}.{}", family, *probe))) {
    out.checkpoint = checkpoint->push(family);
    out.prefix = fmt::format("{}.", family);
  }
  return out;
}

EncoderResult<lora::PlainLinear> load_linear(const lora::ParamBuilder& scope,
                                             std::uint64_t in_features, std::uint64_t out_features,
                                             bool with_bias) {
  auto in = static_cast<std::int64_t>(in_features);
  auto out = static_cast<std::int64_t>(out_features);
  auto weight = scope.get("weight", {out, in});
  if (!weight) return encoder_tensor_error(weight.error());
  lora::PlainLinear linear{*weight, std::nullopt};
  if (with_bias) {
    auto bias = scope.get("bias", {out});
    if (!bias) return encoder_tensor_error(bias.error());
    linear.bias = *bias;
  }
  return linear;
}

EncoderResult<lora::AdaptedLinear> build_adapted_linear(const AdapterBuildContext& context,
                                                        lora::FrozenBase base,
                                                        std::string_view module) {
  return build_adapted_linear(context, std::move(base), module, module);
}

EncoderResult<lora::AdaptedLinear> build_adapted_linear(const AdapterBuildContext& context,
                                                        lora::FrozenBase base,
                                                        std::string_view module,
                                                        std::string_view match_path) {
  const lora::LoraSettings& s = *context.settings;
  if (!lora::matches_target_module(match_path, context.layer, s.target_modules,
                                   s.layers_to_transform)) {
    return lora::AdaptedLinear(std::move(base));
  }
  lora::LoraInit init{
      .rank = lora::rank_for_module(match_path, s.lora_rank, s.rank_pattern),
      .use_rslora = s.use_rslora,
      .gaussian = s.gaussian,
      .dropout_configured = s.dropout.has_value(),
      .lora_alpha = s.lora_alpha,
      .dropout = s.dropout.value_or(0.0f),
      .init_seed = s.init_seed,
      .dropout_seed = s.dropout_seed,
  };
  auto layer = lora::LoraLinear::create(std::move(base), init, *context.variables,
                                        context.adapter_source.push(module));
  if (!layer) return encoder_lora_error(std::move(layer.error()));
  return lora::AdaptedLinear(std::move(*layer));
}

EncoderResult<void> check_base_geometry(std::string_view path, std::uint64_t in_features,
                                        std::uint64_t out_features, const lora::FrozenBase& base) {
  auto in = base.in_features();
  if (!in) return encoder_lora_error(std::move(in.error()));
  auto out = base.out_features();
  if (!out) return encoder_lora_error(std::move(out.error()));
  if (*in == in_features && *out == out_features) return {};
  return encoder_config_error(fmt::format(
      "weight_source geometry mismatch at {}: expected (in_features={}, out_features={}), got "
      "(in_features={}, out_features={})",
      path, in_features, out_features, *in, *out));
}

std::vector<lora::ParamBuilder> layer_adapter_sources(const lora::ParamBuilder& adapter_source,
                                                      std::string_view prefix,
                                                      std::uint64_t layers) {
  std::vector<lora::ParamBuilder> out;
  out.reserve(layers);
  // A dotted prefix ("visual.resblocks") is several segments.
  lora::ParamBuilder base = push_dotted(adapter_source, prefix);
  for (std::uint64_t i = 0; i < layers; ++i) out.push_back(base.push(i));
  return out;
}

EncoderResult<at::Tensor> run_adapted(const lora::AdaptedLinear& linear, const at::Tensor& x) {
  auto y = linear.forward(x);
  if (!y) return encoder_lora_error(std::move(y.error()));
  return std::move(*y);
}

lora::ParamBuilder push_dotted(const lora::ParamBuilder& scope, std::string_view dotted) {
  lora::ParamBuilder out = scope;
  std::string_view rest = dotted;
  while (!rest.empty()) {
    std::size_t dot = rest.find('.');
    out = out.push(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

EncoderResult<AdapterBuildContext> adapter_context_for_layer(
    const std::vector<lora::ParamBuilder>& sources, std::uint64_t layer,
    const lora::LoraSettings& settings, std::shared_ptr<lora::VarMap> variables) {
  if (layer >= sources.size()) {
    return encoder_config_error(
        fmt::format("adapter context: layer {} is beyond the {} per-layer adapter sources", layer,
                    sources.size()));
  }
  return AdapterBuildContext{layer, sources[layer], &settings, std::move(variables)};
}

AdapterBuildContext shared_adapter_context(const lora::ParamBuilder& source,
                                           std::shared_ptr<lora::VarMap> variables) {
  static const lora::LoraSettings kDefaults = lora::LoraSettings::defaults();
  return AdapterBuildContext{std::nullopt, source, &kDefaults, std::move(variables)};
}

}  // namespace tavro::encoders
