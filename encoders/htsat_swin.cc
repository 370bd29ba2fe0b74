#include "encoders/htsat_swin.h"

#include <cmath>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "encoders/attention.h"
#include "encoders/gelu.h"
#include "encoders/htsat_parts.h"

namespace tavro::encoders {

namespace {

EncoderResult<lora::AdaptedLinear> adapted(const AdapterBuildContext& context,
                                           const lora::ParamBuilder& scope, std::string_view module,
                                           std::uint64_t in, std::uint64_t out, bool with_bias) {
  auto base = load_linear(scope, in, out, with_bias);
  if (!base) return std::unexpected(base.error());
  return build_adapted_linear(context, lora::FrozenBase(std::move(*base)), module);
}

EncoderResult<SwinBlock> build_block(const lora::ParamBuilder& scope, std::uint64_t j,
                                     const HtsatAudioConfig& config, std::uint64_t d,
                                     std::uint64_t heads, const AdapterBuildContext& context,
                                     std::int64_t height, std::int64_t width,
                                     const at::Tensor& index) {
  const double eps = config.layer_norm_eps;
  const std::uint64_t m = config.mlp_width(d);
  SwinBlock b;
  auto before = LayerNorm::create(d, true, scope.push("layernorm_before"), eps);
  if (!before) return std::unexpected(before.error());
  b.layernorm_before = std::move(*before);
  const lora::ParamBuilder self = push_dotted(scope, "attention.self");
  for (std::size_t s = 0; s < 3; ++s) {
    auto l =
        adapted(context, self.push(SwinBlock::kSlotNames[s]), SwinBlock::kSlotNames[s], d, d, true);
    if (!l) return std::unexpected(l.error());
    b.linears.push_back(std::move(*l));
  }
  const auto ws = static_cast<std::int64_t>(config.window_size);
  auto table = self.get("relative_position_bias_table",
                        {(2 * ws - 1) * (2 * ws - 1), static_cast<std::int64_t>(heads)});
  if (!table) return encoder_tensor_error(table.error());
  b.relative_position_bias_table = *table;
  b.relative_position_index = index;
  auto out = adapted(context, push_dotted(scope, "attention.output.dense"), "attention_output", d,
                     d, true);
  if (!out) return std::unexpected(out.error());
  b.linears.push_back(std::move(*out));
  auto after = LayerNorm::create(d, true, scope.push("layernorm_after"), eps);
  if (!after) return std::unexpected(after.error());
  b.layernorm_after = std::move(*after);
  auto inter =
      adapted(context, push_dotted(scope, "intermediate.dense"), "intermediate_dense", d, m, true);
  if (!inter) return std::unexpected(inter.error());
  b.linears.push_back(std::move(*inter));
  auto output = adapted(context, push_dotted(scope, "output.dense"), "output_dense", m, d, true);
  if (!output) return std::unexpected(output.error());
  b.linears.push_back(std::move(*output));

  b.heads = static_cast<std::int64_t>(heads);
  b.head_dim = static_cast<std::int64_t>(d / heads);
  b.height = height;
  b.width = width;
  if (ws < std::min(height, width)) {
    b.window = ws;
    b.shift = j % 2 == 1 ? ws / 2 : 0;
  } else {
    b.window = std::min(height, width);
    b.shift = 0;
  }
  auto bias = guard_encoder([&] {
    const std::int64_t n = ws * ws;
    at::Tensor gathered = b.relative_position_bias_table.index_select(0, index)
                              .reshape({n, n, b.heads})
                              .permute({2, 0, 1})
                              .contiguous()
                              .unsqueeze(0);
    if (b.shift > 0) {
      b.shift_mask = shifted_window_mask(height, width, b.window, b.shift, index.device(),
                                         table->scalar_type());
      gathered = (gathered + b.shift_mask->unsqueeze(1)).contiguous();
    }
    return gathered;
  });
  if (!bias) return std::unexpected(bias.error());
  b.score_bias = *bias;
  return b;
}

}  // namespace

EncoderResult<at::Tensor> SwinBlock::forward(const at::Tensor& x) const {
  const std::int64_t batch = x.size(0), d = x.size(2);
  const std::int64_t n = window * window;
  const std::int64_t windows_per_clip = (height / window) * (width / window);
  auto normed = layernorm_before->forward(x);
  if (!normed) return std::unexpected(normed.error());
  auto windows = guard_encoder([&] {
    at::Tensor y = normed->reshape({batch, height, width, d});
    if (shift > 0) y = at::roll(y, {-shift, -shift}, {1, 2});
    return window_partition(y, window).reshape({-1, n, d});
  });
  if (!windows) return std::unexpected(windows.error());
  std::array<at::Tensor, 3> qkv;
  for (std::size_t s = 0; s < 3; ++s) {
    auto projected = run_adapted(linears[s], *windows);
    if (!projected) return std::unexpected(projected.error());
    auto split = guard_encoder([&] {
      return projected->reshape({-1, n, heads, head_dim}).transpose(1, 2).contiguous();
    });
    if (!split) return std::unexpected(split.error());
    qkv[s] = std::move(*split);
  }
  const double scale = 1.0 / std::sqrt(static_cast<double>(head_dim));
  auto probs = guard_encoder([&] {
    // The transposed key goes to the product as a view: the batched GEMM
    // reads it transposed, so no copy is made.
    at::Tensor s = at::matmul(qkv[0], qkv[1].transpose(-2, -1)) * scale;
    if (shift > 0) {
      s = (s.reshape({-1, windows_per_clip, heads, n, n}) + score_bias).reshape({-1, heads, n, n});
    } else {
      s = s + score_bias;
    }
    return at::softmax(s, -1);
  });
  if (!probs) return std::unexpected(probs.error());
  auto context = contiguous_matmul(*probs, qkv[2]);
  if (!context) return std::unexpected(context.error());
  auto merged = guard_encoder([&] {
    return context->transpose(1, 2).contiguous().reshape({-1, n, d});
  });
  if (!merged) return std::unexpected(merged.error());
  auto attended = run_adapted(linears[3], *merged);
  if (!attended) return std::unexpected(attended.error());
  auto h = guard_encoder([&] {
    at::Tensor a = attended->reshape({batch, height / window, width / window, window, window, d})
                       .permute({0, 1, 3, 2, 4, 5})
                       .contiguous()
                       .reshape({batch, height, width, d});
    if (shift > 0) a = at::roll(a, {shift, shift}, {1, 2});
    return x + a.reshape({batch, height * width, d});
  });
  if (!h) return std::unexpected(h.error());
  auto after = layernorm_after->forward(*h);
  if (!after) return std::unexpected(after.error());
  auto inter = run_adapted(linears[4], *after);
  if (!inter) return std::unexpected(inter.error());
  auto act = gelu_erf_dispatch(*inter);
  if (!act) return std::unexpected(act.error());
  auto out = run_adapted(linears[5], *act);
  if (!out) return std::unexpected(out.error());
  return guard_encoder([&] { return *h + *out; });
}

EncoderResult<at::Tensor> HtsatPatchMerging::forward(const at::Tensor& x, std::int64_t height,
                                                     std::int64_t width) const {
  auto grid = guard_encoder([&] {
    return x.reshape({x.size(0), height / 2, 2, width / 2, 2, x.size(2)}).contiguous();
  });
  if (!grid) return std::unexpected(grid.error());
  std::vector<at::Tensor> parts;
  for (auto [r, s] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}}) {
    auto q = merge_quadrant(*grid, r, s);
    if (!q) return std::unexpected(q.error());
    parts.push_back(std::move(*q));
  }
  auto joined = guard_encoder([&] {
    at::Tensor c = at::cat(parts, -1);
    return c.reshape({c.size(0), c.size(1) * c.size(2), c.size(3)});
  });
  if (!joined) return std::unexpected(joined.error());
  auto normed = norm->forward(*joined);
  if (!normed) return std::unexpected(normed.error());
  return run_adapted(*reduction, *normed);
}

EncoderResult<HtsatStage> HtsatStage::build(const lora::ParamBuilder& scope, std::uint64_t index,
                                            const HtsatAudioConfig& config,
                                            const HtsatAdapterContexts& contexts,
                                            std::int64_t height, std::int64_t width) {
  const std::uint64_t d = config.stage_width(index);
  const std::uint64_t heads = config.num_attention_heads[index];
  HtsatStage stage;
  stage.height = height;
  stage.width = width;
  auto position_index = guard_encoder([&] {
    return relative_position_index(static_cast<std::int64_t>(config.window_size), scope.device());
  });
  if (!position_index) return std::unexpected(position_index.error());
  const lora::ParamBuilder blocks = scope.push("blocks");
  for (std::uint64_t j = 0; j < config.depths[index]; ++j) {
    auto context = contexts.block(index, j);
    if (!context) return std::unexpected(context.error());
    auto block =
        build_block(blocks.push(j), j, config, d, heads, *context, height, width, *position_index);
    if (!block) return std::unexpected(block.error());
    stage.blocks.push_back(std::move(*block));
  }
  if (index + 1 < config.depths.size()) {
    const lora::ParamBuilder down = scope.push("downsample");
    auto context = contexts.stage(index);
    if (!context) return std::unexpected(context.error());
    auto norm = LayerNorm::create(4 * d, true, down.push("norm"), config.layer_norm_eps);
    if (!norm) return std::unexpected(norm.error());
    auto reduction = adapted(*context, down.push("reduction"), "reduction", 4 * d, 2 * d, false);
    if (!reduction) return std::unexpected(reduction.error());
    stage.downsample = HtsatPatchMerging{std::move(*norm), std::move(*reduction)};
  }
  return stage;
}

EncoderResult<at::Tensor> HtsatStage::forward(const at::Tensor& x) const {
  at::Tensor h = x;
  for (const SwinBlock& block : blocks) {
    auto next = block.forward(h);
    if (!next) return std::unexpected(next.error());
    h = std::move(*next);
  }
  if (!downsample) return h;
  return downsample->forward(h, height, width);
}

std::vector<NamedSlot> stage_slots(std::vector<HtsatStage>& stages) {
  std::vector<NamedSlot> out;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    for (std::size_t j = 0; j < stages[i].blocks.size(); ++j) {
      for (std::size_t s = 0; s < SwinBlock::kSlotNames.size(); ++s) {
        out.push_back({fmt::format("layers.{}.blocks.{}.{}", i, j, SwinBlock::kSlotNames[s]),
                       &stages[i].blocks[j].linears[s]});
      }
    }
    if (stages[i].downsample) {
      out.push_back(
          {fmt::format("layers.{}.downsample.reduction", i), &*stages[i].downsample->reduction});
    }
  }
  return out;
}

}  // namespace tavro::encoders
