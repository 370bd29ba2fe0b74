#include "encoders/modernbert_classifier.h"

#include <ATen/ATen.h>

#include "encoders/weight_loading.h"

namespace tavro::encoders {

EncoderResult<ModernBertClassifier> attach_modernbert_classifier(
    ModernBertModel encoder, std::uint64_t num_labels, const lora::ParamBuilder& checkpoint) {
  auto head = load_linear(checkpoint.push("classifier"), encoder.hidden_size(), num_labels, true);
  if (!head) return std::unexpected(head.error());
  return ModernBertClassifier{std::move(encoder), std::move(*head), num_labels};
}

EncoderResult<at::Tensor> modernbert_classify(ModernBertClassifier& classifier,
                                              const at::Tensor& ids, const at::Tensor& mask) {
  auto hidden = classifier.encoder.forward(ids, mask);
  if (!hidden) return encoder_tensor_error(hidden.error().display());
  return guard_encoder([&] {
    at::Tensor first = hidden->select(1, 0).contiguous();
    at::Tensor logits = at::linear(first, classifier.classifier.weight);
    return logits + *classifier.classifier.bias;
  });
}

}  // namespace tavro::encoders
