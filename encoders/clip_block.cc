#include "encoders/clip_block.h"

#include <cmath>
#include <limits>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "encoders/attention.h"

namespace tavro::encoders {

EncoderResult<std::vector<ResidualAttentionBlock>> ResidualAttentionBlock::load_stack(
    const lora::ParamBuilder& source, std::uint64_t layers, std::uint64_t width,
    std::uint64_t heads, std::uint64_t hidden, const LayerContextProvider& contexts) {
  const auto w = static_cast<std::int64_t>(width);
  std::vector<ResidualAttentionBlock> blocks;
  blocks.reserve(layers);
  for (std::uint64_t i = 0; i < layers; ++i) {
    const lora::ParamBuilder block = source.push(i);
    auto context = contexts(i);
    if (!context) return std::unexpected(context.error());
    auto ln_1 = LayerNorm::create(width, true, block.push("ln_1"), 1e-5);
    if (!ln_1) return std::unexpected(ln_1.error());
    const lora::ParamBuilder attn = block.push("attn");
    auto in_weight = attn.get("in_proj_weight", {3 * w, w});
    if (!in_weight) return encoder_tensor_error(in_weight.error());
    auto in_bias = attn.get("in_proj_bias", {3 * w});
    if (!in_bias) return encoder_tensor_error(in_bias.error());
    auto in_proj = build_adapted_linear(
        *context, lora::FrozenBase(lora::PlainLinear{*in_weight, *in_bias}), kSlotNames[0]);
    if (!in_proj) return std::unexpected(in_proj.error());
    auto out_base = load_linear(attn.push("out_proj"), width, width, true);
    if (!out_base) return std::unexpected(out_base.error());
    auto out_proj =
        build_adapted_linear(*context, lora::FrozenBase(std::move(*out_base)), kSlotNames[1]);
    if (!out_proj) return std::unexpected(out_proj.error());
    auto ln_2 = LayerNorm::create(width, true, block.push("ln_2"), 1e-5);
    if (!ln_2) return std::unexpected(ln_2.error());
    const lora::ParamBuilder mlp = block.push("mlp");
    auto fc_base = load_linear(mlp.push("c_fc"), width, hidden, true);
    if (!fc_base) return std::unexpected(fc_base.error());
    auto c_fc =
        build_adapted_linear(*context, lora::FrozenBase(std::move(*fc_base)), kSlotNames[2]);
    if (!c_fc) return std::unexpected(c_fc.error());
    auto proj_base = load_linear(mlp.push("c_proj"), hidden, width, true);
    if (!proj_base) return std::unexpected(proj_base.error());
    auto c_proj =
        build_adapted_linear(*context, lora::FrozenBase(std::move(*proj_base)), kSlotNames[3]);
    if (!c_proj) return std::unexpected(c_proj.error());
    blocks.push_back(ResidualAttentionBlock{
        {std::move(*in_proj), std::move(*out_proj), std::move(*c_fc), std::move(*c_proj)},
        std::move(*ln_1),
        std::move(*ln_2),
        static_cast<std::int64_t>(heads),
        static_cast<std::int64_t>(width / heads)});
  }
  return blocks;
}

EncoderResult<at::Tensor> ResidualAttentionBlock::forward(
    const at::Tensor& x, const std::optional<at::Tensor>& mask) const {
  auto y = ln_1.forward(x);
  if (!y) return std::unexpected(y.error());
  auto qkv = run_adapted(linears[0], *y);
  if (!qkv) return std::unexpected(qkv.error());
  auto split = guard_encoder([&] {
    const auto batch = x.size(0);
    const auto seq = x.size(1);
    return qkv->reshape({batch, seq, 3, heads, head_dim}).permute({2, 0, 3, 1, 4});
  });
  if (!split) return std::unexpected(split.error());
  auto scores = contiguous_matmul((*split)[0], (*split)[1].transpose(-2, -1));
  if (!scores) return std::unexpected(scores.error());
  const double scale = std::sqrt(static_cast<double>(head_dim));
  auto probs = guard_encoder([&] {
    at::Tensor s = *scores / scale;
    if (mask) s = s + *mask;
    return at::softmax(s, -1);
  });
  if (!probs) return std::unexpected(probs.error());
  auto context = contiguous_matmul(*probs, (*split)[2]);
  if (!context) return std::unexpected(context.error());
  auto merged = guard_encoder([&] {
    return context->permute({0, 2, 1, 3}).reshape({x.size(0), x.size(1), heads * head_dim});
  });
  if (!merged) return std::unexpected(merged.error());
  auto attended = run_adapted(linears[1], *merged);
  if (!attended) return std::unexpected(attended.error());
  auto x1 = guard_encoder([&] { return x + *attended; });
  if (!x1) return std::unexpected(x1.error());
  auto normed = ln_2.forward(*x1);
  if (!normed) return std::unexpected(normed.error());
  auto h = run_adapted(linears[2], *normed);
  if (!h) return std::unexpected(h.error());
  auto gelu = guard_encoder([&] { return *h * at::sigmoid(*h * 1.702); });
  if (!gelu) return std::unexpected(gelu.error());
  auto out = run_adapted(linears[3], *gelu);
  if (!out) return std::unexpected(out.error());
  return guard_encoder([&] { return *x1 + *out; });
}

std::vector<NamedSlot> block_slots(std::vector<ResidualAttentionBlock>& blocks,
                                   std::string_view prefix) {
  std::vector<NamedSlot> out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::size_t s = 0; s < ResidualAttentionBlock::kSlotNames.size(); ++s) {
      out.push_back({fmt::format("{}.{}.{}", prefix, i, ResidualAttentionBlock::kSlotNames[s]),
                     &blocks[i].linears[s]});
    }
  }
  return out;
}

EncoderResult<at::Tensor> l2_normalize(const at::Tensor& rows) {
  return guard_encoder([&] {
    auto norm = rows.norm(2, -1, true).clamp(1e-12, std::numeric_limits<float>::max());
    return rows / norm;
  });
}

}  // namespace tavro::encoders
