#include "encoders/testing/text_checkpoints.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/model/testing/gguf_writer.h"
#include "kernels/half_float.h"
#include "lora/adapter_files.h"

namespace tavro::encoders::testing {

namespace {

at::Tensor random(at::Generator& gen, std::vector<std::int64_t> shape, double scale) {
  return at::randn(shape, gen, at::TensorOptions().dtype(at::kFloat)) * scale;
}

}  // namespace

TextCheckpoint write_bert_checkpoint(const std::filesystem::path& dir, const BertShape& s,
                                     const std::string& prefix, std::uint64_t seed,
                                     const std::string& extra_config) {
  std::filesystem::create_directories(dir);
  at::Generator gen = at::detail::createCPUGenerator(seed);
  auto h = static_cast<std::int64_t>(s.hidden);
  auto inter = static_cast<std::int64_t>(s.intermediate);
  lora::TensorMap t;
  t["embeddings.word_embeddings.weight"] =
      random(gen, {static_cast<std::int64_t>(s.vocab), h}, 1.0);
  t["embeddings.position_embeddings.weight"] =
      random(gen, {static_cast<std::int64_t>(s.positions), h}, 1.0);
  t["embeddings.token_type_embeddings.weight"] =
      random(gen, {static_cast<std::int64_t>(s.type_vocab), h}, 1.0);
  auto norm = [&](const std::string& name) {
    t[name + ".weight"] = 1.0 + random(gen, {h}, 0.1);
    t[name + ".bias"] = random(gen, {h}, 0.1);
  };
  auto linear = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    t[name + ".weight"] = random(gen, {out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
    t[name + ".bias"] = random(gen, {out}, 0.1);
  };
  norm("embeddings.LayerNorm");
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    std::string p = fmt::format("encoder.layer.{}.", i);
    linear(p + "attention.self.query", h, h);
    linear(p + "attention.self.key", h, h);
    linear(p + "attention.self.value", h, h);
    linear(p + "attention.output.dense", h, h);
    norm(p + "attention.output.LayerNorm");
    linear(p + "intermediate.dense", h, inter);
    linear(p + "output.dense", inter, h);
    norm(p + "output.LayerNorm");
  }
  lora::TensorMap file;
  for (const auto& [k, v] : t) file[prefix + k] = v;
  TextCheckpoint out{dir, {dir / "model.safetensors"}, t};
  EXPECT_TRUE(lora::write_adapter_tensors(out.files[0], file).has_value());
  std::ofstream config(dir / "config.json");
  config << fmt::format(
      R"({{"model_type": "bert", "hidden_size": {}, "num_hidden_layers": {},
 "num_attention_heads": {}, "intermediate_size": {}, "vocab_size": {},
 "max_position_embeddings": {}, "type_vocab_size": {}, "layer_norm_eps": {}{}{}}})",
      s.hidden, s.layers, s.heads, s.intermediate, s.vocab, s.positions, s.type_vocab, s.eps,
      extra_config.empty() ? "" : ", ", extra_config);
  return out;
}

TextCheckpoint write_distilbert_checkpoint(const std::filesystem::path& dir, const BertShape& s,
                                           std::uint64_t seed, const std::string& extra_config) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"attention.self.query", "attention.q_lin"},
      {"attention.self.key", "attention.k_lin"},
      {"attention.self.value", "attention.v_lin"},
      {"attention.output.dense", "attention.out_lin"},
      {"attention.output.LayerNorm", "sa_layer_norm"},
      {"intermediate.dense", "ffn.lin1"},
      {"output.dense", "ffn.lin2"},
      {"output.LayerNorm", "output_layer_norm"},
  };
  auto bert = write_bert_checkpoint(dir, s, "", seed);
  lora::TensorMap t;
  for (const auto& [k, v] : bert.tensors) {
    if (k.starts_with("embeddings.token_type")) continue;
    std::string name = k;
    if (k.starts_with("encoder.layer.")) {
      std::string rest = k.substr(std::string_view("encoder.layer.").size());
      std::string index = rest.substr(0, rest.find('.'));
      std::string module = rest.substr(index.size() + 1, rest.rfind('.') - index.size() - 1);
      std::string param = rest.substr(rest.rfind('.') + 1);
      for (const auto& [from, to] : kNames) {
        if (module == from) module = to;
      }
      name = fmt::format("transformer.layer.{}.{}.{}", index, module, param);
    }
    t["distilbert." + name] = v;
  }
  EXPECT_TRUE(lora::write_adapter_tensors(bert.files[0], t).has_value());
  std::ofstream config(dir / "config.json");
  config << fmt::format(
      R"({{"model_type": "distilbert", "dim": {}, "n_layers": {}, "n_heads": {},
 "hidden_dim": {}, "vocab_size": {}, "max_position_embeddings": {}, "layer_norm_eps": {},
 "dropout": 0.1{}{}}})",
      s.hidden, s.layers, s.heads, s.intermediate, s.vocab, s.positions, s.eps,
      extra_config.empty() ? "" : ", ", extra_config);
  return {dir, bert.files, t};
}

TextCheckpoint write_modernbert_checkpoint(const std::filesystem::path& dir,
                                           const ModernBertShape& s, const std::string& prefix,
                                           std::uint64_t seed, const std::string& extra_config) {
  std::filesystem::create_directories(dir);
  at::Generator gen = at::detail::createCPUGenerator(seed);
  auto h = static_cast<std::int64_t>(s.hidden);
  auto inter = static_cast<std::int64_t>(s.intermediate);
  lora::TensorMap t;
  t["embeddings.tok_embeddings.weight"] = random(gen, {static_cast<std::int64_t>(s.vocab), h}, 1.0);
  auto norm = [&](const std::string& name) { t[name + ".weight"] = 1.0 + random(gen, {h}, 0.1); };
  auto linear = [&](const std::string& name, std::int64_t in, std::int64_t out) {
    t[name + ".weight"] = random(gen, {out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
  };
  norm("embeddings.norm");
  for (std::uint64_t i = 0; i < s.layers; ++i) {
    std::string p = fmt::format("layers.{}.", i);
    if (i > 0) norm(p + "attn_norm");
    linear(p + "attn.Wqkv", h, 3 * h);
    linear(p + "attn.Wo", h, h);
    norm(p + "mlp_norm");
    linear(p + "mlp.Wi", h, 2 * inter);
    linear(p + "mlp.Wo", inter, h);
  }
  norm("final_norm");
  lora::TensorMap file;
  for (const auto& [k, v] : t) file[prefix + k] = v;
  TextCheckpoint out{dir, {dir / "model.safetensors"}, t};
  EXPECT_TRUE(lora::write_adapter_tensors(out.files[0], file).has_value());
  std::ofstream config(dir / "config.json");
  config << fmt::format(
      R"({{"model_type": "modernbert", "hidden_size": {}, "num_hidden_layers": {},
 "num_attention_heads": {}, "intermediate_size": {}, "vocab_size": {},
 "max_position_embeddings": {}, "global_attn_every_n_layers": {}, "local_attention": {},
 "layer_norm_eps": {}, "global_rope_theta": {}, "local_rope_theta": {},
 "hidden_activation": "gelu"{}{}}})",
      s.hidden, s.layers, s.heads, s.intermediate, s.vocab, s.positions, s.every, s.local_attention,
      s.eps, s.global_theta, s.local_theta, extra_config.empty() ? "" : ", ", extra_config);
  return out;
}

std::map<std::string, at::Tensor> modernbert_reference_inputs(const TextCheckpoint& checkpoint,
                                                              const at::Tensor& ids,
                                                              const at::Tensor& mask,
                                                              const ModernBertShape& s) {
  std::map<std::string, at::Tensor> inputs;
  for (const auto& [k, v] : checkpoint.tensors) inputs["w." + k] = v;
  inputs["ids"] = ids;
  inputs["mask"] = mask;
  auto scalar = [](double v) { return at::scalar_tensor(v); };
  inputs["heads"] = scalar(static_cast<double>(s.heads));
  inputs["layers"] = scalar(static_cast<double>(s.layers));
  inputs["eps"] = scalar(s.eps);
  inputs["every"] = scalar(static_cast<double>(s.every));
  inputs["window"] = scalar(static_cast<double>(s.local_attention / 2));
  inputs["global_theta"] = scalar(s.global_theta);
  inputs["local_theta"] = scalar(s.local_theta);
  return inputs;
}

TokenBatch token_batch(const std::vector<std::int64_t>& lengths, std::int64_t seq,
                       std::uint64_t vocab, std::uint64_t seed) {
  at::Generator gen = at::detail::createCPUGenerator(seed);
  auto rows = static_cast<std::int64_t>(lengths.size());
  at::Tensor ids = at::randint(1, static_cast<std::int64_t>(vocab), {rows, seq}, gen,
                               at::TensorOptions().dtype(at::kLong));
  at::Tensor mask = at::zeros({rows, seq}, at::kLong);
  for (std::int64_t r = 0; r < rows; ++r) {
    mask[r].narrow(0, 0, lengths[static_cast<std::size_t>(r)]).fill_(1);
    ids[r]
        .narrow(0, lengths[static_cast<std::size_t>(r)], seq - lengths[static_cast<std::size_t>(r)])
        .fill_(0);
  }
  return {ids, mask};
}

std::map<std::string, at::Tensor> reference_inputs(const TextCheckpoint& checkpoint,
                                                   const TokenBatch& batch,
                                                   const BertShape& shape) {
  std::map<std::string, at::Tensor> inputs;
  for (const auto& [k, v] : checkpoint.tensors) inputs["w." + k] = v;
  inputs["ids"] = batch.ids;
  inputs["mask"] = batch.mask;
  inputs["heads"] = at::scalar_tensor(static_cast<double>(shape.heads));
  inputs["layers"] = at::scalar_tensor(static_cast<double>(shape.layers));
  inputs["eps"] = at::scalar_tensor(shape.eps);
  return inputs;
}

lora::TensorMap write_q8_0_gguf(const TextCheckpoint& checkpoint, const std::string& prefix,
                                const std::set<std::string>& quantized,
                                const std::filesystem::path& path) {
  // GGUF type ids of the published format; a Q8_0 block is an f16 scale
  // and 32 signed bytes.
  constexpr std::uint32_t kF32 = 0, kQ8_0 = 8;
  constexpr std::int64_t kBlock = 32;
  model::testing::GgufBuilder builder;
  lora::TensorMap seen;
  for (const auto& [name, tensor] : checkpoint.tensors) {
    at::Tensor t = tensor.to(at::kFloat).contiguous();
    std::vector<std::uint64_t> dims;  // innermost first
    for (std::int64_t d = t.dim() - 1; d >= 0; --d)
      dims.push_back(static_cast<std::uint64_t>(t.size(d)));
    const float* v = t.data_ptr<float>();
    auto n = static_cast<std::size_t>(t.numel());
    std::vector<std::uint8_t> bytes;
    if (!quantized.contains(prefix + name)) {
      bytes.resize(n * 4);
      std::memcpy(bytes.data(), v, bytes.size());
      builder.tensor({prefix + name, dims, kF32, std::move(bytes)});
      seen[name] = t;
      continue;
    }
    EXPECT_EQ(t.size(-1) % kBlock, 0) << name;
    at::Tensor dequantised = at::empty_like(t);
    float* out = dequantised.data_ptr<float>();
    for (std::size_t b = 0; b < n; b += kBlock) {
      float amax = 0;
      for (std::int64_t i = 0; i < kBlock; ++i) amax = std::max(amax, std::abs(v[b + i]));
      std::uint16_t scale = kernels::f32_to_f16(amax / 127.0f);
      float d = kernels::f16_to_f32(scale);
      bytes.push_back(static_cast<std::uint8_t>(scale & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(scale >> 8));
      for (std::int64_t i = 0; i < kBlock; ++i) {
        float q = d == 0 ? 0.0f : std::clamp(std::round(v[b + i] / d), -127.0f, 127.0f);
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(q)));
        out[b + i] = q * d;
      }
    }
    builder.tensor({prefix + name, dims, kQ8_0, std::move(bytes)});
    seen[name] = dequantised;
  }
  builder.write(path);
  return seen;
}

void expect_every_pooling(const std::function<EncoderResult<at::Tensor>(PoolingMode)>& pooled,
                          std::map<std::string, at::Tensor>& reference) {
  const std::pair<PoolingMode, std::string> modes[] = {
      {PoolingMode::Mean, "mean"},
      {PoolingMode::Cls, "cls"},
      {PoolingMode::Max, "max"},
      {PoolingMode::WeightedMean, "weighted_mean"}};
  for (const auto& [mode, name] : modes) {
    auto got = pooled(mode);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().display();
    EXPECT_LT((got->to(at::kDouble) - reference[name]).abs().max().item<double>(), 1e-5) << name;
  }
}

double max_diff(const at::Tensor& a, const at::Tensor& b) {
  return (a.to(at::kDouble) - b.to(at::kDouble)).abs().max().item<double>();
}

double masked_diff(const at::Tensor& a, const at::Tensor& b, const at::Tensor& mask) {
  at::Tensor keep = mask.to(at::kDouble).unsqueeze(-1);
  return ((a.to(at::kDouble) - b.to(at::kDouble)) * keep).abs().max().item<double>();
}

void expect_adapted_sites(AdapterWalks& tower, std::uint64_t layers,
                          const std::vector<std::string_view>& modules) {
  auto named = tower.named_adapter_tensors();
  ASSERT_TRUE(named.has_value()) << named.error().display();
  std::vector<std::string> expected;
  for (std::uint64_t i = 0; i < layers; ++i) {
    for (auto m : modules) {
      expected.push_back(fmt::format("layer.{}.{}.lora_a", i, m));
      expected.push_back(fmt::format("layer.{}.{}.lora_b", i, m));
    }
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got;
  for (const auto& [k, v] : *named) got.push_back(k);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(tower.trainable_tensors().size(), expected.size());
}

}  // namespace tavro::encoders::testing
