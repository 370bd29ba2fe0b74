#pragma once

// How a tower sources its weights: the frozen checkpoint tensors by dotted
// name from memory-mapped safetensors files at the compute dtype, and its
// adapter tensors (always f32) from a saved adapter file or the trainable
// variable map. Every linear fine-tuning may touch is built through
// build_adapted_linear, which keeps it plain or wraps it in a LoraLinear.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "encoders/encoder_error.h"
#include "lora/lora_linear.h"
#include "lora/lora_settings.h"
#include "lora/var_store.h"

namespace tavro::encoders {

at::ScalarType scalar_type(model::ComputeDtype dtype);

// The checkpoint's tensors at `dtype` on `device`; a name in several files
// resolves to the last one listed.
[[nodiscard]] EncoderResult<lora::ParamBuilder> open_checkpoint_source(
    const std::vector<std::filesystem::path>& files, model::ComputeDtype dtype, at::Device device);
// The adapter file when one is named, else the variable map; f32 either way.
[[nodiscard]] EncoderResult<lora::ParamBuilder> open_adapter_source(
    const std::optional<std::filesystem::path>& adapter_path,
    std::shared_ptr<lora::VarMap> variables, at::Device device);

// The two weight sources of a text tower: the checkpoint, scoped below the
// family's prefix (the segment "bert" of "bert.embeddings..."), and the
// adapter source.
struct TowerSources {
  lora::ParamBuilder checkpoint;
  lora::ParamBuilder adapters;
  // The prefix as the checkpoint's names carry it ("bert."), "" when none.
  std::string prefix;
};
// With a `probe` (a name below the prefix) the checkpoint is scoped below
// `family` only when it holds `family.probe`; without one, always.
[[nodiscard]] EncoderResult<TowerSources> open_tower_sources(
    const std::vector<std::filesystem::path>& files, model::ComputeDtype dtype,
    const std::optional<std::filesystem::path>& adapter_path,
    std::shared_ptr<lora::VarMap> variables, at::Device device, std::string_view family,
    std::optional<std::string_view> probe);

// A linear read from the checkpoint under `scope`: weight [out, in] and, when
// asked, bias [out].
[[nodiscard]] EncoderResult<lora::PlainLinear> load_linear(const lora::ParamBuilder& scope,
                                                           std::uint64_t in_features,
                                                           std::uint64_t out_features,
                                                           bool with_bias);

// What a block builder receives for one layer.
struct AdapterBuildContext {
  std::optional<std::uint64_t> layer;
  lora::ParamBuilder adapter_source;
  const lora::LoraSettings* settings;
  std::shared_ptr<lora::VarMap> variables;
};

// Plain, or a LoraLinear when `module` (a short name, never a dotted path)
// is a target; its adapter tensors live under the context's source and the
// module name.
[[nodiscard]] EncoderResult<lora::AdaptedLinear> build_adapted_linear(
    const AdapterBuildContext& context, lora::FrozenBase base, std::string_view module);
// The same, for towers whose targets match a path other than the module
// name (BERT matches "attention.self.query" and keys its adapter "query").
[[nodiscard]] EncoderResult<lora::AdaptedLinear> build_adapted_linear(
    const AdapterBuildContext& context, lora::FrozenBase base, std::string_view module,
    std::string_view match_path);

// The slot's forward, an adapter failure as the Lora kind.
[[nodiscard]] EncoderResult<at::Tensor> run_adapted(const lora::AdaptedLinear& linear,
                                                    const at::Tensor& x);

// `scope` under a dotted path, one segment per component.
lora::ParamBuilder push_dotted(const lora::ParamBuilder& scope, std::string_view dotted);

// Refuses a base from a WeightSource whose geometry is not the
// architecture's.
[[nodiscard]] EncoderResult<void> check_base_geometry(std::string_view path,
                                                      std::uint64_t in_features,
                                                      std::uint64_t out_features,
                                                      const lora::FrozenBase& base);

// One adapter source per layer: the tower's adapter prefix, then the layer
// number ("resblocks.<i>").
std::vector<lora::ParamBuilder> layer_adapter_sources(const lora::ParamBuilder& adapter_source,
                                                      std::string_view prefix,
                                                      std::uint64_t layers);

[[nodiscard]] EncoderResult<AdapterBuildContext> adapter_context_for_layer(
    const std::vector<lora::ParamBuilder>& sources, std::uint64_t layer,
    const lora::LoraSettings& settings, std::shared_ptr<lora::VarMap> variables);

// Plain builds: no layer index, default settings, so nothing is adapted.
AdapterBuildContext shared_adapter_context(const lora::ParamBuilder& source,
                                           std::shared_ptr<lora::VarMap> variables);

}  // namespace tavro::encoders
