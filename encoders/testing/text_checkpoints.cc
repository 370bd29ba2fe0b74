#include "encoders/testing/text_checkpoints.h"

#include <fstream>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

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

TokenBatch token_batch(const std::vector<std::int64_t>& lengths, std::int64_t seq,
                       std::uint64_t vocab, std::uint64_t seed) {
  at::Generator gen = at::detail::createCPUGenerator(seed);
  auto rows = static_cast<std::int64_t>(lengths.size());
  at::Tensor ids = at::randint(1, static_cast<std::int64_t>(vocab), {rows, seq}, gen,
                               at::TensorOptions().dtype(at::kLong));
  at::Tensor mask = at::zeros({rows, seq}, at::kLong);
  for (std::int64_t r = 0; r < rows; ++r) {
    mask[r].narrow(0, 0, lengths[static_cast<std::size_t>(r)]).fill_(1);
    ids[r].narrow(0, lengths[static_cast<std::size_t>(r)], seq - lengths[static_cast<std::size_t>(r)])
        .fill_(0);
  }
  return {ids, mask};
}

}  // namespace tavro::encoders::testing
