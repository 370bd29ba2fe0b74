#pragma once

// The sequence-classification head of a ModernBERT checkpoint: a linear
// from the first token's final hidden state to one logit per label, read
// from "classifier.weight" and "classifier.bias". The label count is the
// caller's (a checkpoint without label names loads as a plain encoder).

#include <cstdint>

#include <ATen/core/Tensor.h>

#include "encoders/modernbert.h"

namespace tavro::encoders {

struct ModernBertClassifier {
  ModernBertModel encoder;
  lora::PlainLinear classifier;
  std::uint64_t num_labels = 0;
};

[[nodiscard]] EncoderResult<ModernBertClassifier> attach_modernbert_classifier(
    ModernBertModel encoder, std::uint64_t num_labels, const lora::ParamBuilder& checkpoint);

// ids, mask [batch, seq] -> logits [batch, num_labels].
[[nodiscard]] EncoderResult<at::Tensor> modernbert_classify(ModernBertClassifier& classifier,
                                                            const at::Tensor& ids,
                                                            const at::Tensor& mask);

}  // namespace tavro::encoders
