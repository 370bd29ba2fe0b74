#include "encoders/text_tower.h"

#include <fstream>
#include <sstream>

#include <ATen/ATen.h>

#include "encoders/encoder_config.h"
#include "encoders/gelu.h"
#include "kernels/admission.h"

namespace tavro::encoders {

EncoderResult<store::json::Value> read_config_json(const std::filesystem::path& path,
                                                   std::string_view family) {
  std::filesystem::path file = path;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) file = path / "config.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected(EncoderError(
        EncoderError::Io{fmt::format("cannot read {} config {}", family, file.string())}));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto value = store::json::parse(text.str());
  if (!value) {
    return encoder_config_error(
        fmt::format("Failed to parse {} config: {}", family, value.error()));
  }
  if (auto act = check_gelu_activation(*value); !act) return encoder_config_error(act.error());
  return std::move(*value);
}

void decline_flash_transport() {
  static kernels::CascadeCounters& counters = kernels::flash_counters("attention_block_flash");
  // Exempt from strict refusal, so the outcome only records the reason.
  (void)kernels::admit_cascade(kernels::strict_admission(), kernels::kAttentionBlockFlashEntry,
                               "flash_transport_not_wired",
                               kernels::PredicateOutcome::CapabilityMiss, true, counters);
}

EncoderResult<void> check_sequence_length(std::int64_t seq, std::uint64_t max_position_embeddings) {
  if (seq < 0 || static_cast<std::uint64_t>(seq) > max_position_embeddings) {
    return std::unexpected(EncoderError(
        EncoderError::SequenceTooLong{static_cast<std::uint64_t>(seq), max_position_embeddings}));
  }
  return {};
}

EncoderResult<at::Tensor> additive_key_mask(const at::Tensor& mask, at::ScalarType dtype) {
  if (mask.dim() != 2) {
    return encoder_tensor_error(
        fmt::format("attention mask must be [batch, seq], got {}", lora::dims_text(mask.sizes())));
  }
  return guard_encoder([&] {
    return (mask.to(at::kFloat).unsqueeze(1).unsqueeze(1) * 10000.0 - 10000.0).to(dtype);
  });
}

EncoderResult<at::Tensor> post_norm_layer_forward(PostNormLayer& layer, const at::Tensor& h,
                                                  const at::Tensor& mask_bias,
                                                  AttentionTrace* trace) {
  std::array<at::Tensor, 3> qkv_parts;
  for (std::size_t s = 0; s < 3; ++s) {
    auto y = layer.linears[s].forward(h);
    if (!y) return encoder_lora_error(std::move(y.error()));
    qkv_parts[s] = std::move(*y);
  }
  auto qkv = guard_encoder([&] { return at::cat(qkv_parts, -1); });
  if (!qkv) return std::unexpected(qkv.error());
  decline_flash_transport();
  auto context = encoder_attention(*qkv, layer.num_heads, mask_bias, 0, trace);
  if (!context) return std::unexpected(context.error());
  auto projected = layer.linears[3].forward(*context);
  if (!projected) return encoder_lora_error(std::move(projected.error()));
  auto a = layer.attention_norm.forward(*projected + h);
  if (!a) return std::unexpected(a.error());
  auto inner = layer.linears[4].forward(*a);
  if (!inner) return encoder_lora_error(std::move(inner.error()));
  auto act = gelu_erf_dispatch(*inner);
  if (!act) return std::unexpected(act.error());
  auto f = layer.linears[5].forward(*act);
  if (!f) return encoder_lora_error(std::move(f.error()));
  return layer.output_norm.forward(*f + *a);
}

EncoderResult<at::Tensor> run_post_norm_layers(std::vector<PostNormLayer>& layers,
                                               const LayerNorm& embedding_norm,
                                               const at::Tensor& embedded, const at::Tensor& mask,
                                               std::vector<AttentionTrace>* traces) {
  auto h = embedding_norm.forward(embedded);
  if (!h) return std::unexpected(h.error());
  auto bias = additive_key_mask(mask, h->scalar_type());
  if (!bias) return std::unexpected(bias.error());
  if (traces) traces->clear();
  for (PostNormLayer& layer : layers) {
    AttentionTrace trace;
    auto next = post_norm_layer_forward(layer, *h, *bias, &trace);
    if (!next) return std::unexpected(next.error());
    if (traces) traces->push_back(trace);
    h = std::move(next);
  }
  return *h;
}

EncoderResult<std::int64_t> text_sequence_length(const at::Tensor& ids,
                                                 std::uint64_t max_position_embeddings) {
  if (ids.dim() != 2) {
    return encoder_tensor_error(
        fmt::format("input ids must be [batch, seq], got {}", lora::dims_text(ids.sizes())));
  }
  std::int64_t seq = ids.size(1);
  if (auto ok = check_sequence_length(seq, max_position_embeddings); !ok) {
    return std::unexpected(ok.error());
  }
  return seq;
}

EncoderResult<lora::AdaptedLinear> build_layer_linear(
    const AdapterBuildContext& context, const std::optional<WeightSource>& weight_source,
    const lora::ParamBuilder& scope, const std::string& full_path, std::string_view module,
    std::string_view match_path, std::uint64_t in_features, std::uint64_t out_features,
    bool with_bias) {
  std::optional<lora::FrozenBase> base;
  if (weight_source) {
    auto supplied = (*weight_source)(full_path);
    if (!supplied) return encoder_lora_error(std::move(supplied.error()));
    if (*supplied) {
      if (auto ok = check_base_geometry(full_path, in_features, out_features, **supplied); !ok) {
        return std::unexpected(ok.error());
      }
      base = std::move(**supplied);
    }
  }
  if (!base) {
    auto plain = load_linear(scope, in_features, out_features, with_bias);
    if (!plain) return std::unexpected(plain.error());
    base = lora::FrozenBase(std::move(*plain));
  }
  return build_adapted_linear(context, std::move(*base), module, match_path);
}

std::vector<at::Tensor> AdapterWalks::trainable_tensors() {
  std::vector<at::Tensor> out;
  for (const NamedSlot& s : slots()) {
    for (at::Tensor& t : s.linear->adapter_tensors()) out.push_back(std::move(t));
  }
  return out;
}

EncoderResult<lora::TensorMap> AdapterWalks::named_adapter_tensors() {
  lora::TensorMap out;
  for (const NamedSlot& s : slots()) {
    auto named = s.linear->named_adapter_tensors(s.name);
    if (!named) return encoder_lora_error(std::move(named.error()));
    out.merge(*named);
  }
  return out;
}

EncoderResult<void> AdapterWalks::import_adapter_tensors(const lora::TensorMap& tensors) {
  for (const NamedSlot& s : slots()) {
    auto done = s.linear->load_adapter_tensors(tensors, s.name);
    if (!done) return encoder_lora_error(std::move(done.error()));
  }
  return {};
}

lora::CounterMap AdapterWalks::dropout_positions() {
  lora::CounterMap out;
  for (const NamedSlot& s : slots()) s.linear->save_dropout_state(s.name, out);
  return out;
}

void AdapterWalks::restore_dropout_positions(const lora::CounterMap& positions) {
  for (const NamedSlot& s : slots()) s.linear->restore_dropout_state(s.name, positions);
}

void AdapterWalks::set_training(bool on) {
  for (const NamedSlot& s : slots()) {
    if (auto* l = s.linear->lora()) l->set_training(on);
  }
}

void AdapterWalks::set_adapter_dropout(bool on) {
  for (const NamedSlot& s : slots()) {
    if (auto* l = s.linear->lora()) l->set_dropout_switch(on);
  }
}

}  // namespace tavro::encoders
