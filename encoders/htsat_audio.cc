#include "encoders/htsat_audio.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "encoders/clip_block.h"
#include "encoders/gelu.h"

namespace tavro::encoders {

EncoderResult<HtsatAudioEncoder> HtsatAudioEncoder::build(const lora::ParamBuilder& scope,
                                                          const HtsatAudioConfig& config,
                                                          const HtsatAdapterContexts& contexts) {
  if (auto ok = config.validate(); !ok) return std::unexpected(ok.error());
  HtsatAudioEncoder e;
  auto bn =
      EvalBatchNorm::load(scope.push("batch_norm"), config.num_mel_bins, config.layer_norm_eps);
  if (!bn) return std::unexpected(bn.error());
  e.batch_norm_ = std::move(*bn);
  e.freq_ratio_ = static_cast<std::int64_t>(config.freq_ratio());
  auto patch = HtsatPatchEmbed::create(scope.push("patch_embed"), config);
  if (!patch) return std::unexpected(patch.error());
  e.patch_embed_ = std::move(*patch);
  e.patch_stride_ = {static_cast<std::int64_t>(config.patch_stride[0]),
                     static_cast<std::int64_t>(config.patch_stride[1])};
  const auto side = static_cast<std::int64_t>(config.spec_size);
  const std::int64_t grid_h = side / e.patch_stride_[0], grid_w = side / e.patch_stride_[1];
  const lora::ParamBuilder layers = scope.push("layers");
  for (std::uint64_t i = 0; i < config.depths.size(); ++i) {
    auto stage = HtsatStage::build(layers.push(i), i, config, contexts, grid_h >> i, grid_w >> i);
    if (!stage) return std::unexpected(stage.error());
    e.stages_.push_back(std::move(*stage));
  }
  auto norm =
      LayerNorm::create(config.hidden_size, true, scope.push("norm"), config.layer_norm_eps);
  if (!norm) return std::unexpected(norm.error());
  e.norm_ = std::move(*norm);
  e.time_resize_.emplace(config.spec_width(), scope.device());
  return e;
}

EncoderResult<HtsatAudioEncoder::Patches> HtsatAudioEncoder::embed_patches(
    const at::Tensor& features, const std::vector<bool>& is_longer) const {
  auto normed = guard_encoder([&] {
    at::Tensor x = features.to(patch_embed_->proj_weight().scalar_type()).transpose(1, 3);
    return batch_norm_->forward(x.contiguous()).transpose(1, 3).contiguous();
  });
  if (!normed) return std::unexpected(normed.error());
  auto resized = time_resize_->apply(*normed);
  if (!resized) return std::unexpected(resized.error());
  auto image = guard_encoder([&] {
    const auto b = resized->size(0), c = resized->size(1), t = resized->size(2),
               f = resized->size(3);
    const std::int64_t r = freq_ratio_;
    return resized->reshape({b, c * r, t / r, f})
        .permute({0, 1, 3, 2})
        .contiguous()
        .reshape({b, c, f * r, t / r});
  });
  if (!image) return std::unexpected(image.error());
  auto tokens = patch_embed_->forward(*image, is_longer);
  if (!tokens) return std::unexpected(tokens.error());
  return Patches{std::move(*tokens), image->size(2)};
}

EncoderResult<at::Tensor> HtsatAudioEncoder::forward_stages(const at::Tensor& tokens,
                                                            std::int64_t frames) const {
  at::Tensor h = tokens;
  for (const HtsatStage& stage : stages_) {
    auto next = stage.forward(h);
    if (!next) return std::unexpected(next.error());
    h = std::move(*next);
  }
  auto normed = norm_->forward(h);
  if (!normed) return std::unexpected(normed.error());
  return guard_encoder([&] {
    const auto b = normed->size(0), l = normed->size(1), c = normed->size(2);
    const std::int64_t s = std::int64_t{1} << (stages_.size() - 1);
    const std::int64_t fs = (frames / s) / patch_stride_[0];
    const std::int64_t ts = (frames / s) / patch_stride_[1];
    TORCH_CHECK(fs * ts == l, "HTSAT pooling: ", l, " tokens do not fill a ", fs, " x ", ts,
                " grid");
    const std::int64_t groups = fs / freq_ratio_;
    return normed->permute({0, 2, 1})
        .contiguous()
        .reshape({b, c, fs, ts})
        .reshape({b, c, fs / groups, groups, ts})
        .permute({0, 1, 3, 2, 4})
        .contiguous()
        .reshape({b, c, groups, ts * (fs / groups)})
        .flatten(2)
        .mean(-1);
  });
}

EncoderResult<HtsatProjection> HtsatProjection::build(const lora::ParamBuilder& scope,
                                                      const HtsatAudioConfig& config,
                                                      const AdapterBuildContext& context) {
  HtsatProjection p;
  auto base1 = load_linear(scope.push("linear1"), config.hidden_size, config.projection_dim, true);
  if (!base1) return std::unexpected(base1.error());
  auto linear1 = build_adapted_linear(context, lora::FrozenBase(std::move(*base1)), "linear1");
  if (!linear1) return std::unexpected(linear1.error());
  auto base2 =
      load_linear(scope.push("linear2"), config.projection_dim, config.projection_dim, true);
  if (!base2) return std::unexpected(base2.error());
  auto linear2 = build_adapted_linear(context, lora::FrozenBase(std::move(*base2)), "linear2");
  if (!linear2) return std::unexpected(linear2.error());
  p.linear1 = std::move(*linear1);
  p.linear2 = std::move(*linear2);
  p.activation = config.projection_hidden_act;
  return p;
}

EncoderResult<at::Tensor> HtsatProjection::forward(const at::Tensor& x) const {
  auto h = run_adapted(*linear1, x);
  if (!h) return std::unexpected(h.error());
  EncoderResult<at::Tensor> act;
  if (activation == "relu") {
    act = guard_encoder([&] { return at::relu(*h); });
  } else if (activation == "gelu") {
    act = gelu_erf_dispatch(*h);
  } else {
    return encoder_config_error(fmt::format("unsupported projection activation '{}'", activation));
  }
  if (!act) return std::unexpected(act.error());
  return run_adapted(*linear2, *act);
}

EncoderResult<HtsatAudioModel> HtsatAudioModel::create(const lora::ParamBuilder& source,
                                                       const HtsatAudioConfig& config) {
  auto variables = std::make_shared<lora::VarMap>();
  const AdapterBuildContext shared = shared_adapter_context(source, variables);
  const HtsatAdapterContexts contexts{
      [&](std::uint64_t, std::uint64_t) { return EncoderResult<AdapterBuildContext>(shared); },
      [&](std::uint64_t) { return EncoderResult<AdapterBuildContext>(shared); }};
  return build(source, config, contexts, shared);
}

EncoderResult<HtsatAudioModel> HtsatAudioModel::load(
    const EncoderLoadOptions& options, const std::vector<std::filesystem::path>& files,
    const HtsatAudioConfig& config, at::Device device, std::shared_ptr<lora::VarMap> variables) {
  auto checkpoint = open_checkpoint_source(files, options.dtype, device);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  auto adapters = open_adapter_source(options.adapter_path, variables, device);
  if (!adapters) return std::unexpected(adapters.error());
  const lora::ParamBuilder layers = adapters->push("layers");
  const HtsatAdapterContexts contexts{
      [&](std::uint64_t i, std::uint64_t j) -> EncoderResult<AdapterBuildContext> {
        return AdapterBuildContext{i, layers.push(i).push("blocks").push(j), &options.lora,
                                   variables};
      },
      [&](std::uint64_t i) -> EncoderResult<AdapterBuildContext> {
        return AdapterBuildContext{i, layers.push(i).push("downsample"), &options.lora, variables};
      }};
  const AdapterBuildContext projection{std::nullopt, adapters->push("audio_projection"),
                                       &options.lora, variables};
  return build(*checkpoint, config, contexts, projection);
}

EncoderResult<HtsatAudioModel> HtsatAudioModel::build(
    const lora::ParamBuilder& source, const HtsatAudioConfig& config,
    const HtsatAdapterContexts& contexts, const AdapterBuildContext& projection_context) {
  auto encoder =
      HtsatAudioEncoder::build(source.push("audio_model").push("audio_encoder"), config, contexts);
  if (!encoder) return std::unexpected(encoder.error());
  auto projection =
      HtsatProjection::build(source.push("audio_projection"), config, projection_context);
  if (!projection) return std::unexpected(projection.error());
  HtsatAudioModel m;
  m.encoder_ = std::move(*encoder);
  m.projection_ = std::move(*projection);
  m.config_ = config;
  return m;
}

EncoderResult<at::Tensor> HtsatAudioModel::embed(const at::Tensor& features,
                                                 const std::vector<bool>& is_longer) const {
  auto patches = encoder_->embed_patches(features, is_longer);
  if (!patches) return std::unexpected(patches.error());
  auto pooled = encoder_->forward_stages(patches->tokens, patches->frames);
  if (!pooled) return std::unexpected(pooled.error());
  auto projected = projection_->forward(*pooled);
  if (!projected) return std::unexpected(projected.error());
  return l2_normalize(*projected);
}

at::ScalarType HtsatAudioModel::dtype() const {
  return encoder_->patch_embed().proj_weight().scalar_type();
}

std::vector<NamedSlot> HtsatAudioModel::slots() {
  std::vector<NamedSlot> out = stage_slots(encoder_->stages());
  out.push_back({"audio_projection.linear1", &*projection_->linear1});
  out.push_back({"audio_projection.linear2", &*projection_->linear2});
  return out;
}

}  // namespace tavro::encoders
