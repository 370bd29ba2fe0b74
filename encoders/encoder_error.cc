#include "encoders/encoder_error.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace tavro::encoders {

std::string EncoderError::display() const {
  return std::visit(overloaded{
                        [](const Tensor& e) { return "Tensor: " + e.text; },
                        [](const Lora& e) { return "LoRA: " + e.error.display(); },
                        [](const SequenceTooLong& e) {
                          return fmt::format(
                              "Sequence length {} exceeds model's max_position_embeddings {}",
                              e.length, e.max_position_embeddings);
                        },
                        [](const Configuration& e) { return "Configuration: " + e.text; },
                        [](const Io& e) { return "I/O: " + e.text; },
                        [](const Kernel& e) { return "Kernel: " + e.error.display(); },
                    },
                    payload());
}

}  // namespace tavro::encoders
