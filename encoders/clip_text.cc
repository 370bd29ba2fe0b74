#include "encoders/clip_text.h"

#include <ATen/ATen.h>
#include <c10/core/ScalarType.h>
#include <fmt/format.h>

#include "encoders/attention.h"

namespace tavro::encoders {

EncoderResult<at::Tensor> build_causal_mask(std::uint64_t context, at::ScalarType dtype,
                                            at::Device device) {
  double fill = 0;
  switch (dtype) {
    case at::kFloat:
    case at::kDouble: fill = -3.4028234663852886e38; break;
    case at::kBFloat16: fill = -3.3895313892515355e38; break;
    case at::kHalf: fill = -65504.0; break;
    default:
      return encoder_config_error(fmt::format(
          "additive attention mask: unsupported dtype {} — a mask sentinel is only meaningful in "
          "a floating dtype (F32/F16/BF16)",
          c10::toString(dtype)));
  }
  return guard_encoder([&] {
    const auto n = static_cast<std::int64_t>(context);
    at::Tensor mask = at::full({n, n}, fill, at::TensorOptions().dtype(at::kFloat)).triu(1);
    return mask.to(device).to(dtype);
  });
}

EncoderResult<OpenClipTextModel> OpenClipTextModel::create(const lora::ParamBuilder& source,
                                                           const OpenClipTextConfig& config) {
  auto variables = std::make_shared<lora::VarMap>();
  const AdapterBuildContext shared = shared_adapter_context(source, variables);
  return build(source, config,
               [&](std::uint64_t) { return EncoderResult<AdapterBuildContext>(shared); });
}

EncoderResult<OpenClipTextModel> OpenClipTextModel::load(
    const EncoderLoadOptions& options, const std::vector<std::filesystem::path>& files,
    const OpenClipTextConfig& config, at::Device device, std::shared_ptr<lora::VarMap> variables) {
  auto checkpoint = open_checkpoint_source(files, options.dtype, device);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  auto adapters = open_adapter_source(options.adapter_path, variables, device);
  if (!adapters) return std::unexpected(adapters.error());
  auto sources = layer_adapter_sources(*adapters, "resblocks", config.layers);
  return build(*checkpoint, config, [&](std::uint64_t layer) {
    return adapter_context_for_layer(sources, layer, options.lora, variables);
  });
}

EncoderResult<OpenClipTextModel> OpenClipTextModel::build(const lora::ParamBuilder& source,
                                                          const OpenClipTextConfig& config,
                                                          const LayerContextProvider& contexts) {
  const auto width = static_cast<std::int64_t>(config.width);
  OpenClipTextModel m;
  auto tokens = source.push("token_embedding")
                    .get("weight", {static_cast<std::int64_t>(config.vocab_size), width});
  if (!tokens) return encoder_tensor_error(tokens.error());
  auto pos =
      source.get("positional_embedding", {static_cast<std::int64_t>(config.context_length), width});
  if (!pos) return encoder_tensor_error(pos.error());
  auto blocks = ResidualAttentionBlock::load_stack(push_dotted(source, "transformer.resblocks"),
                                                   config.layers, config.width, config.heads,
                                                   4 * config.width, contexts);
  if (!blocks) return std::unexpected(blocks.error());
  auto ln_final = LayerNorm::create(config.width, true, source.push("ln_final"), 1e-5);
  if (!ln_final) return std::unexpected(ln_final.error());
  auto projection =
      source.get("text_projection", {width, static_cast<std::int64_t>(config.embed_dim)});
  if (!projection) return encoder_tensor_error(projection.error());
  auto mask = build_causal_mask(config.context_length, source.dtype(), tokens->device());
  if (!mask) return std::unexpected(mask.error());
  m.token_embedding_ = *tokens;
  m.positional_embedding_ = *pos;
  m.blocks_ = std::move(*blocks);
  m.ln_final_ = std::move(*ln_final);
  m.text_projection_ = *projection;
  m.causal_mask_ = *mask;
  m.config_ = config;
  return m;
}

EncoderResult<at::Tensor> OpenClipTextModel::forward(const at::Tensor& ids) const {
  if (ids.dim() != 2) {
    return encoder_tensor_error(
        fmt::format("OpenCLIP text input must be [batch, seq], got {} dimensions", ids.dim()));
  }
  const std::int64_t seq = ids.size(1);
  if (static_cast<std::uint64_t>(seq) > config_.context_length) {
    return std::unexpected(EncoderError(
        EncoderError::SequenceTooLong{static_cast<std::uint64_t>(seq), config_.context_length}));
  }
  auto embedded = guard_encoder([&] {
    return at::embedding(token_embedding_, ids.to(at::kLong)) +
           positional_embedding_.narrow(0, 0, seq).unsqueeze(0);
  });
  if (!embedded) return std::unexpected(embedded.error());
  const at::Tensor mask = causal_mask_.narrow(0, 0, seq).narrow(1, 0, seq);
  auto x = EncoderResult<at::Tensor>(*embedded);
  for (const auto& block : blocks_) {
    x = block.forward(*x, mask);
    if (!x) return std::unexpected(x.error());
  }
  x = ln_final_->forward(*x);
  if (!x) return std::unexpected(x.error());
  auto pooled = guard_encoder([&] {
    at::Tensor positions = ids.to(at::kLong).argmax(-1);
    at::Tensor index = positions.view({-1, 1, 1}).expand({x->size(0), 1, x->size(2)}).contiguous();
    return x->gather(1, index).squeeze(1);
  });
  if (!pooled) return std::unexpected(pooled.error());
  auto projected = contiguous_matmul(*pooled, text_projection_);
  if (!projected) return std::unexpected(projected.error());
  return l2_normalize(*projected);
}

std::vector<NamedSlot> OpenClipTextModel::slots() {
  return block_slots(blocks_, "resblocks");
}

}  // namespace tavro::encoders
