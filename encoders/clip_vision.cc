#include "encoders/clip_vision.h"

#include <ATen/ATen.h>

#include "encoders/attention.h"

namespace tavro::encoders {

EncoderResult<OpenClipVisionModel> OpenClipVisionModel::create(const lora::ParamBuilder& source,
                                                               const OpenClipVisionConfig& config) {
  auto variables = std::make_shared<lora::VarMap>();
  const AdapterBuildContext shared = shared_adapter_context(source, variables);
  return build(source, config,
               [&](std::uint64_t) { return EncoderResult<AdapterBuildContext>(shared); });
}

EncoderResult<OpenClipVisionModel> OpenClipVisionModel::load(
    const EncoderLoadOptions& options, const std::vector<std::filesystem::path>& files,
    const OpenClipVisionConfig& config, at::Device device,
    std::shared_ptr<lora::VarMap> variables) {
  auto checkpoint = open_checkpoint_source(files, options.dtype, device);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  auto adapters = open_adapter_source(options.adapter_path, variables, device);
  if (!adapters) return std::unexpected(adapters.error());
  auto sources = layer_adapter_sources(*adapters, "visual.resblocks", config.layers);
  return build(checkpoint->push("visual"), config, [&](std::uint64_t layer) {
    return adapter_context_for_layer(sources, layer, options.lora, variables);
  });
}

EncoderResult<OpenClipVisionModel> OpenClipVisionModel::build(
    const lora::ParamBuilder& source, const OpenClipVisionConfig& config,
    const LayerContextProvider& contexts) {
  const auto width = static_cast<std::int64_t>(config.width);
  const auto patch = static_cast<std::int64_t>(config.patch_size);
  OpenClipVisionModel m;
  auto conv1 = source.push("conv1").get("weight", {width, 3, patch, patch});
  if (!conv1) return encoder_tensor_error(conv1.error());
  auto cls = source.get("class_embedding", {width});
  if (!cls) return encoder_tensor_error(cls.error());
  auto pos =
      source.get("positional_embedding", {static_cast<std::int64_t>(config.positions()), width});
  if (!pos) return encoder_tensor_error(pos.error());
  auto ln_pre = LayerNorm::create(config.width, true, source.push("ln_pre"), 1e-5);
  if (!ln_pre) return std::unexpected(ln_pre.error());
  auto blocks = ResidualAttentionBlock::load_stack(push_dotted(source, "transformer.resblocks"),
                                                   config.layers, config.width, config.heads,
                                                   config.mlp_hidden(), contexts);
  if (!blocks) return std::unexpected(blocks.error());
  auto ln_post = LayerNorm::create(config.width, true, source.push("ln_post"), 1e-5);
  if (!ln_post) return std::unexpected(ln_post.error());
  auto proj = source.get("proj", {width, static_cast<std::int64_t>(config.embed_dim)});
  if (!proj) return encoder_tensor_error(proj.error());
  m.conv1_ = *conv1;
  m.class_embedding_ = *cls;
  m.positional_embedding_ = *pos;
  m.ln_pre_ = std::move(*ln_pre);
  m.blocks_ = std::move(*blocks);
  m.ln_post_ = std::move(*ln_post);
  m.proj_ = *proj;
  m.config_ = config;
  return m;
}

at::ScalarType OpenClipVisionModel::dtype() const {
  return conv1_.scalar_type();
}

EncoderResult<at::Tensor> OpenClipVisionModel::forward(const at::Tensor& pixel_values) const {
  const auto patch = static_cast<std::int64_t>(config_.patch_size);
  auto tokens = guard_encoder([&] {
    at::Tensor x = pixel_values.to(conv1_.scalar_type());
    const auto batch = x.size(0);
    x = at::conv2d(x, conv1_, {}, {patch, patch});
    x = x.flatten(2).permute({0, 2, 1});
    at::Tensor cls = class_embedding_.view({1, 1, -1}).expand({batch, 1, x.size(2)});
    return at::cat({cls, x}, 1) + positional_embedding_.unsqueeze(0);
  });
  if (!tokens) return std::unexpected(tokens.error());
  auto x = ln_pre_->forward(*tokens);
  if (!x) return std::unexpected(x.error());
  for (const auto& block : blocks_) {
    x = block.forward(*x, std::nullopt);
    if (!x) return std::unexpected(x.error());
  }
  auto pooled = guard_encoder([&] {
    if (config_.global_average_pool) return x->narrow(1, 1, x->size(1) - 1).mean(1);
    return x->select(1, 0);
  });
  if (!pooled) return std::unexpected(pooled.error());
  auto normed = ln_post_->forward(*pooled);
  if (!normed) return std::unexpected(normed.error());
  return contiguous_matmul(*normed, proj_);
}

std::vector<NamedSlot> OpenClipVisionModel::slots() {
  return block_slots(blocks_, "visual.resblocks");
}

}  // namespace tavro::encoders
