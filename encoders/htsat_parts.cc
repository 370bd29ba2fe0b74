#include "encoders/htsat_parts.h"

#include <cmath>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "encoders/attention.h"

namespace tavro::encoders {

namespace {

// The cubic convolution kernel with a = -0.75, for |u| in [1, 2] and [0, 1].
float outer_tap(float u) {
  return ((-0.75f * u + 3.75f) * u - 6.0f) * u + 3.0f;
}
float inner_tap(float u) {
  return (1.25f * u - 2.25f) * u * u + 1.0f;
}

EncoderResult<at::Tensor> get(const lora::ParamBuilder& scope, std::string_view name,
                              at::IntArrayRef shape) {
  auto t = scope.get(name, shape);
  if (!t) return encoder_tensor_error(t.error());
  return *t;
}

}  // namespace

TimeResize::Taps TimeResize::taps(std::uint64_t target_len, std::int64_t frames) {
  const auto rows = static_cast<std::int64_t>(target_len);
  Taps out{at::empty({rows, 4}, at::kLong), at::empty({rows, 4}, at::kFloat)};
  auto index = out.index.accessor<std::int64_t, 2>();
  auto weight = out.weight.accessor<float, 2>();
  const float step =
      rows >= 2 ? static_cast<float>(frames - 1) / static_cast<float>(rows - 1) : 0.0f;
  for (std::int64_t i = 0; i < rows; ++i) {
    const float x = static_cast<float>(i) * step;
    const float floor = std::floor(x);
    const auto k = static_cast<std::int64_t>(floor);
    const float t = x - floor;
    const float w[4] = {outer_tap(1.0f + t), inner_tap(t), inner_tap(1.0f - t),
                        outer_tap(2.0f - t)};
    for (std::int64_t j = 0; j < 4; ++j) {
      index[i][j] = std::clamp<std::int64_t>(k - 1 + j, 0, frames - 1);
      weight[i][j] = w[j];
    }
  }
  return out;
}

at::Tensor TimeResize::weights(std::uint64_t target_len, std::int64_t frames) {
  const Taps t = taps(target_len, frames);
  const auto rows = static_cast<std::int64_t>(target_len);
  at::Tensor m = at::zeros({rows, frames}, at::kFloat);
  auto dense = m.accessor<float, 2>();
  auto index = t.index.accessor<std::int64_t, 2>();
  auto weight = t.weight.accessor<float, 2>();
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < 4; ++j) dense[i][index[i][j]] += weight[i][j];
  }
  return m;
}

EncoderResult<at::Tensor> TimeResize::apply(const at::Tensor& z) const {
  auto frames = guard_encoder([&] {
    TORCH_CHECK(z.dim() == 4, "TimeResize expects a 4-axis tensor, got ", z.dim(), " axes");
    return z.size(2);
  });
  if (!frames) return std::unexpected(frames.error());
  if (static_cast<std::uint64_t>(*frames) == target_len_) return z;
  if (*frames == 0) {
    return encoder_config_error(fmt::format(
        "TimeResize: the input has no time frames to resize to {} frames", target_len_));
  }
  return guard_encoder([&] {
    const Taps t = taps(target_len_, *frames);
    const auto rows = static_cast<std::int64_t>(target_len_);
    at::Tensor gathered = z.index_select(2, t.index.flatten().to(device_));
    at::Tensor weight = t.weight.to(device_).to(z.scalar_type()).view({1, 1, rows, 4, 1});
    return (gathered.view({z.size(0), z.size(1), rows, 4, z.size(3)}) * weight).sum(3);
  });
}

EncoderResult<at::Tensor> merge_quadrant(const at::Tensor& x, std::int64_t r, std::int64_t s) {
  return guard_encoder([&] {
    TORCH_CHECK(x.dim() == 6, "merge_quadrant expects a 6-axis tensor, got ", x.dim(), " axes");
    return x.select(4, s).select(2, r).contiguous();
  });
}

at::Tensor window_partition(const at::Tensor& x, std::int64_t w) {
  const auto b = x.size(0), h = x.size(1), wd = x.size(2), c = x.size(3);
  return x.reshape({b, h / w, w, wd / w, w, c})
      .permute({0, 1, 3, 2, 4, 5})
      .contiguous()
      .reshape({b * (h / w) * (wd / w), w, w, c});
}

at::Tensor relative_position_index(std::int64_t w, at::Device device) {
  const std::int64_t n = w * w;
  at::Tensor index = at::empty({n * n}, at::kLong);
  auto out = index.accessor<std::int64_t, 1>();
  for (std::int64_t p = 0; p < n; ++p) {
    for (std::int64_t q = 0; q < n; ++q) {
      const std::int64_t dr = p / w - q / w + w - 1;
      const std::int64_t dc = p % w - q % w + w - 1;
      out[p * n + q] = dr * (2 * w - 1) + dc;
    }
  }
  return index.to(device);
}

at::Tensor shifted_window_mask(std::int64_t height, std::int64_t width, std::int64_t w,
                               std::int64_t shift, at::Device device, at::ScalarType dtype) {
  at::Tensor regions = at::empty({1, height, width, 1}, at::kFloat);
  auto out = regions.accessor<float, 4>();
  for (std::int64_t r = 0; r < height; ++r) {
    const float row = r < height - w ? 0.0f : r < height - shift ? 3.0f : 6.0f;
    for (std::int64_t c = 0; c < width; ++c) {
      const float col = c < width - w ? 0.0f : c < width - shift ? 1.0f : 2.0f;
      out[0][r][c][0] = row + col;
    }
  }
  at::Tensor windows = window_partition(regions.to(device), w).reshape({-1, w * w});
  at::Tensor differ = windows.unsqueeze(1) - windows.unsqueeze(2);
  return (differ != 0).to(at::kFloat).mul(-100.0).to(dtype);
}

EncoderResult<EvalBatchNorm> EvalBatchNorm::load(const lora::ParamBuilder& scope,
                                                 std::uint64_t channels, double eps) {
  if (eps < 0) {
    return encoder_config_error(
        fmt::format("batch norm at {}: eps {} is negative", scope.prefix(), eps));
  }
  const auto n = static_cast<std::int64_t>(channels);
  EvalBatchNorm bn;
  bn.eps = eps;
  for (auto [name, target] :
       {std::pair{"running_mean", &bn.running_mean}, std::pair{"running_var", &bn.running_var},
        std::pair{"weight", &bn.weight}, std::pair{"bias", &bn.bias}}) {
    auto t = get(scope, name, {n});
    if (!t) return std::unexpected(t.error());
    *target = *t;
  }
  return bn;
}

at::Tensor EvalBatchNorm::forward(const at::Tensor& x) const {
  return at::batch_norm(x, weight, bias, running_mean, running_var, false, 0.1, eps, false);
}

EncoderResult<PointwiseConv> PointwiseConv::load(const lora::ParamBuilder& scope, std::uint64_t in,
                                                 std::uint64_t out) {
  const auto i = static_cast<std::int64_t>(in), o = static_cast<std::int64_t>(out);
  auto weight = get(scope, "weight", {o, i, 1, 1});
  if (!weight) return std::unexpected(weight.error());
  auto bias = get(scope, "bias", {o});
  if (!bias) return std::unexpected(bias.error());
  return PointwiseConv{*weight, *bias};
}

at::Tensor PointwiseConv::forward(const at::Tensor& x) const {
  return at::conv2d(x, weight, bias);
}

EncoderResult<HtsatAffBlock> HtsatAffBlock::load(const lora::ParamBuilder& scope,
                                                 std::uint64_t width, std::uint64_t inner,
                                                 double eps) {
  const lora::ParamBuilder local = scope.push("local_att");
  const lora::ParamBuilder global = scope.push("global_att");
  auto l0 = PointwiseConv::load(local.push("0"), width, inner);
  if (!l0) return std::unexpected(l0.error());
  auto l1 = EvalBatchNorm::load(local.push("1"), inner, eps);
  if (!l1) return std::unexpected(l1.error());
  auto l3 = PointwiseConv::load(local.push("3"), inner, width);
  if (!l3) return std::unexpected(l3.error());
  auto l4 = EvalBatchNorm::load(local.push("4"), width, eps);
  if (!l4) return std::unexpected(l4.error());
  auto g1 = PointwiseConv::load(global.push("1"), width, inner);
  if (!g1) return std::unexpected(g1.error());
  auto g2 = EvalBatchNorm::load(global.push("2"), inner, eps);
  if (!g2) return std::unexpected(g2.error());
  auto g4 = PointwiseConv::load(global.push("4"), inner, width);
  if (!g4) return std::unexpected(g4.error());
  auto g5 = EvalBatchNorm::load(global.push("5"), width, eps);
  if (!g5) return std::unexpected(g5.error());
  return HtsatAffBlock{*l0, *l3, *g1, *g4, *l1, *l4, *g2, *g5};
}

EncoderResult<at::Tensor> HtsatAffBlock::forward(const at::Tensor& x, const at::Tensor& r) const {
  return guard_encoder([&] {
    at::Tensor s = x + r;
    at::Tensor local = local_norm_out.forward(
        local_out.forward(at::relu(local_norm_in.forward(local_in.forward(s)))));
    at::Tensor pooled = s.mean(-1, true).mean(-2, true);
    at::Tensor global = global_norm_out.forward(
        global_out.forward(at::relu(global_norm_in.forward(global_in.forward(pooled)))));
    at::Tensor w = at::sigmoid(local + global);
    return 2 * x * w + 2 * r * (1 - w);
  });
}

EncoderResult<HtsatPatchEmbed> HtsatPatchEmbed::create(const lora::ParamBuilder& scope,
                                                       const HtsatAudioConfig& config) {
  const auto f = static_cast<std::int64_t>(config.patch_embeds_hidden_size);
  const auto c = static_cast<std::int64_t>(config.patch_embed_input_channels);
  const auto p = static_cast<std::int64_t>(config.patch_size);
  HtsatPatchEmbed m;
  const lora::ParamBuilder proj = scope.push("proj");
  auto proj_weight = get(proj, "weight", {f, c, p, p});
  if (!proj_weight) return std::unexpected(proj_weight.error());
  auto proj_bias = get(proj, "bias", {f});
  if (!proj_bias) return std::unexpected(proj_bias.error());
  const lora::ParamBuilder mel = scope.push("mel_conv2d");
  auto mel_weight = get(mel, "weight", {f, c, p, 3 * p});
  if (!mel_weight) return std::unexpected(mel_weight.error());
  auto mel_bias = get(mel, "bias", {f});
  if (!mel_bias) return std::unexpected(mel_bias.error());
  auto fusion = HtsatAffBlock::load(scope.push("fusion_model"), config.patch_embeds_hidden_size,
                                    config.patch_embeds_hidden_size / config.aff_block_r,
                                    config.layer_norm_eps);
  if (!fusion) return std::unexpected(fusion.error());
  auto norm = LayerNorm::create(config.patch_embeds_hidden_size, true, scope.push("norm"),
                                config.layer_norm_eps);
  if (!norm) return std::unexpected(norm.error());
  m.spec_size_ = config.spec_size;
  m.stride_ = static_cast<std::int64_t>(config.patch_stride[0]);
  m.proj_weight_ = *proj_weight;
  m.proj_bias_ = *proj_bias;
  m.mel_weight_ = *mel_weight;
  m.mel_bias_ = *mel_bias;
  m.fusion_ = std::move(*fusion);
  m.norm_ = std::move(*norm);
  return m;
}

EncoderResult<at::Tensor> HtsatPatchEmbed::tile_nonoverlapping(const at::Tensor& z) const {
  auto dims = guard_encoder([&] {
    TORCH_CHECK(z.dim() == 4, "tile_nonoverlapping expects a 4-axis tensor, got ", z.dim(),
                " axes");
    return z.sizes().vec();
  });
  if (!dims) return std::unexpected(dims.error());
  const std::int64_t n = (*dims)[0], c = (*dims)[1], h = (*dims)[2], w = (*dims)[3];
  const std::int64_t kh = mel_weight_.size(2), kw = mel_weight_.size(3);
  const std::int64_t oh = h / kh, ow = w / kw;
  if (kh > h || kw > w) {
    return encoder_config_error(fmt::format(
        "tile_nonoverlapping: input spatial dims ({}, {}) are smaller than the tile kernel ({}, "
        "{}); at least one output tile dimension would be zero (oh={}, ow={})",
        h, w, kh, kw, oh, ow));
  }
  const std::int64_t f = mel_weight_.size(0);
  auto patches = guard_encoder([&] {
    return z.narrow(2, 0, oh * kh)
        .narrow(3, 0, ow * kw)
        .contiguous()
        .reshape({n, c, oh, kh, ow, kw})
        .permute({0, 1, 2, 4, 3, 5})
        .contiguous()
        .reshape({n * oh * ow, kh * kw});
  });
  if (!patches) return std::unexpected(patches.error());
  auto projected = contiguous_matmul(*patches, mel_weight_.reshape({f, kh * kw}).t());
  if (!projected) return std::unexpected(projected.error());
  return guard_encoder([&] {
    return (*projected + mel_bias_).reshape({n, oh, ow, f}).permute({0, 3, 1, 2}).contiguous();
  });
}

EncoderResult<at::Tensor> HtsatPatchEmbed::forward(const at::Tensor& x,
                                                   const std::vector<bool>& is_longer,
                                                   at::Tensor* local_capture,
                                                   at::Tensor* fused_capture) const {
  auto dims = guard_encoder([&] {
    TORCH_CHECK(x.dim() == 4, "HTSAT patch embed expects a 4-axis image, got ", x.dim(), " axes");
    return x.sizes().vec();
  });
  if (!dims) return std::unexpected(dims.error());
  const std::int64_t batch = (*dims)[0], h = (*dims)[2], w = (*dims)[3];
  const auto side = static_cast<std::int64_t>(spec_size_);
  if (h != side || w != side) {
    return encoder_config_error(
        fmt::format("HTSAT patch embed expected [{0}, _, {1}, {1}], got height={2} width={3}",
                    batch, spec_size_, h, w));
  }
  if (is_longer.size() != static_cast<std::size_t>(batch)) {
    return encoder_config_error(fmt::format(
        "HTSAT patch embed: is_longer has {} flags for a batch of {}", is_longer.size(), batch));
  }
  auto global = guard_encoder([&] {
    return at::conv2d(x.narrow(1, 0, 1), proj_weight_, proj_bias_, {stride_, stride_});
  });
  if (!global) return std::unexpected(global.error());
  auto views = guard_encoder([&] {
    at::Tensor l = x.narrow(1, 1, 3).contiguous();
    return l.reshape({batch * l.size(1), 1, h, w});
  });
  if (!views) return std::unexpected(views.error());
  auto tiles = tile_nonoverlapping(*views);
  if (!tiles) return std::unexpected(tiles.error());
  if (local_capture) *local_capture = tiles->clone();
  const std::int64_t global_width = global->size(3);
  auto local = guard_encoder([&] {
    const auto f = tiles->size(1), oh = tiles->size(2), ow = tiles->size(3);
    const auto n = tiles->size(0) / batch;
    return tiles->reshape({batch, n, f, oh, ow})
        .permute({0, 2, 3, 1, 4})
        .contiguous()
        .reshape({batch, f, oh, n * ow});
  });
  if (!local) return std::unexpected(local.error());
  if (local->size(3) > global_width) {
    return encoder_config_error(
        fmt::format("HTSAT patch embed: the local views' width {} exceeds the global width {}",
                    local->size(3), global_width));
  }
  auto padded = guard_encoder([&] {
    return at::constant_pad_nd(*local, {0, global_width - local->size(3)}, 0);
  });
  if (!padded) return std::unexpected(padded.error());
  auto fused = fusion_->forward(*global, *padded);
  if (!fused) return std::unexpected(fused.error());
  if (fused_capture) *fused_capture = fused->clone();
  auto blended = guard_encoder([&] {
    std::vector<float> flags(is_longer.begin(), is_longer.end());
    at::Tensor m = at::tensor(flags, at::kFloat)
                       .reshape({batch, 1, 1, 1})
                       .to(global->device())
                       .to(global->scalar_type());
    at::Tensor y = m * *fused + (m * -1 + 1) * *global;
    return y.flatten(2).transpose(1, 2).contiguous();
  });
  if (!blended) return std::unexpected(blended.error());
  return norm_->forward(*blended);
}

}  // namespace tavro::encoders
