#pragma once

// A tiny BERT checkpoint with its WordPiece tokenizer, written under a test's
// folder and made the local model root of its configuration, on the CPU.

#include <filesystem>
#include <fstream>
#include <random>

#include "db/config/config.h"
#include "encoders/testing/text_checkpoints.h"
#include "platform/tokenizers/testing/fixtures.h"

namespace tavro::ai::testing {

// Returns the model's folder, `<dir>/models/bert`. The tokenizer's corpus is
// drawn from `rng`, so a test that draws its texts from it afterwards gets
// words the tokenizer knows.
inline std::filesystem::path write_local_bert(const std::filesystem::path& dir,
                                              config::TavroConfig& config, std::mt19937& rng) {
  const auto model = dir / "models" / "bert";
  encoders::testing::BertShape shape;
  shape.vocab = 1000;
  encoders::testing::write_bert_checkpoint(model, shape, "", 41);
  std::ofstream(model / "tokenizer.json")
      << tokenizers::testing::bert_json(tokenizers::testing::synthetic_text(rng, 400), 60).dump();
  config.models.local_model_root = dir / "models";
  config.gpu.device = -1;
  return model;
}

}  // namespace tavro::ai::testing
