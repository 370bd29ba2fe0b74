#pragma once

// The anchor of the benchmarks that run a text encoder: BERT (post-norm,
// mean pooled, normalised) as plain libtorch operations over a
// checkpoint's tensors, with nothing of ours in between.

#include <ATen/ATen.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "encoders/testing/text_checkpoints.h"

namespace tavro::bench {

inline at::Tensor plain_bert(const lora::TensorMap& w, const encoders::testing::BertShape& shape,
                             const at::Tensor& ids, const at::Tensor& mask) {
  auto W = [&](const std::string& n) { return w.at(n); };
  const auto b = ids.size(0), s = ids.size(1);
  const auto n = static_cast<std::int64_t>(shape.hidden);
  const auto heads = static_cast<std::int64_t>(shape.heads), d = n / heads;
  auto x = at::embedding(W("embeddings.word_embeddings.weight"), ids) +
           W("embeddings.token_type_embeddings.weight")[0] +
           W("embeddings.position_embeddings.weight").slice(0, 0, s).unsqueeze(0);
  auto h = at::layer_norm(x, {n}, W("embeddings.LayerNorm.weight"), W("embeddings.LayerNorm.bias"),
                          1e-12);
  auto bias = ((mask.to(at::kFloat) - 1.0) * 10000.0).reshape({b, 1, 1, s});
  for (std::uint64_t i = 0; i < shape.layers; ++i) {
    const auto p = fmt::format("encoder.layer.{}.", i);
    auto L = [&](const std::string& name, const at::Tensor& v) {
      return at::linear(v, W(p + name + ".weight"), W(p + name + ".bias"));
    };
    auto split = [&](const at::Tensor& t) { return t.reshape({b, s, heads, d}).transpose(1, 2); };
    auto q = split(L("attention.self.query", h));
    auto k = split(L("attention.self.key", h));
    auto v = split(L("attention.self.value", h));
    auto scores = at::matmul(q, k.transpose(-1, -2)) / std::sqrt(static_cast<double>(d)) + bias;
    auto ctx = at::matmul(at::softmax(scores, -1), v).transpose(1, 2).reshape({b, s, n});
    auto a = at::layer_norm(L("attention.output.dense", ctx) + h, {n},
                            W(p + "attention.output.LayerNorm.weight"),
                            W(p + "attention.output.LayerNorm.bias"), 1e-12);
    auto ff = L("output.dense", at::gelu(L("intermediate.dense", a)));
    h = at::layer_norm(ff + a, {n}, W(p + "output.LayerNorm.weight"),
                       W(p + "output.LayerNorm.bias"), 1e-12);
  }
  auto m = mask.to(at::kFloat).unsqueeze(-1);
  auto mean = (h * m).sum(1) / m.sum(1).clamp_min(1.0);
  return mean / mean.norm(2, -1, true).clamp_min(1e-12);
}

}  // namespace tavro::bench
