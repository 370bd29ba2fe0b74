#pragma once

// Test-only: small random BERT checkpoints the evaluation tests and the
// benchmark write, with a tokenizer.json whose ids fit the vocabulary, and
// the classifier head that makes one a classification or NER model.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "encoders/testing/text_checkpoints.h"
#include "lora/adapter_files.h"
#include "platform/tokenizers/testing/fixtures.h"

namespace tavro::ai::testing {

// `extra` goes into config.json (an "id2label" for a labelled head).
inline std::filesystem::path write_text_model(const std::filesystem::path& dir, std::uint64_t seed,
                                              const std::string& extra = "") {
  std::filesystem::create_directories(dir);
  std::mt19937 rng(7);
  const auto tok =
      tokenizers::testing::bert_json(tokenizers::testing::synthetic_text(rng, 400), 60);
  encoders::testing::BertShape shape;
  shape.vocab = std::max<std::uint64_t>(shape.vocab, tok["model"]["vocab"].size() + 1);
  encoders::testing::write_bert_checkpoint(dir, shape, "", seed, extra);
  std::ofstream(dir / "tokenizer.json") << tok.dump();
  return dir;
}

// A zero classifier with this bias: every row (or token) wins the label of
// the largest bias.
inline void set_classifier_bias(const std::filesystem::path& dir, const at::Tensor& bias) {
  auto tensors = lora::read_adapter_tensors(dir / "model.safetensors");
  ASSERT_TRUE(tensors.has_value());
  (*tensors)["classifier.weight"] = at::zeros({bias.size(0), 64});
  (*tensors)["classifier.bias"] = bias;
  ASSERT_TRUE(lora::write_adapter_tensors(dir / "model.safetensors", *tensors).has_value());
}

}  // namespace tavro::ai::testing
