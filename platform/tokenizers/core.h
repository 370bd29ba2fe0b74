#pragma once

// Internal to platform/tokenizers. The loaded components a Tokenizer
// shares between its copies.

#include <memory>

#include "platform/tokenizers/added_vocabulary.h"
#include "platform/tokenizers/component.h"
#include "platform/tokenizers/tokenizer.h"

namespace tavro::tokenizers {

struct Tokenizer::Core {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  AddedVocabulary added;
};

}  // namespace tavro::tokenizers
