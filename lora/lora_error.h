#pragma once

// The error of every low-rank adapter operation. Each kind shows a fixed
// prefix before its inner text; callers (the towers, the training loop, the
// adapter file writer) quote the display text as it stands.

#include <expected>
#include <string>
#include <variant>

#include "base/variant_error.h"
#include "kernels/admission.h"

namespace at {
class Tensor;
}

namespace tavro::lora {

struct LoraErrorKinds {
  // A failure of the tensor library, as its text.
  struct Tensor {
    std::string text;
  };
  struct Io {
    std::string text;
  };
  struct Serialisation {
    std::string text;
  };
  struct Configuration {
    std::string text;
  };
  // The kernel layer refused the fused path (strict admission).
  struct EpilogueAdmission {
    kernels::KernelError error;
  };
  using Payload = std::variant<Tensor, Io, Serialisation, Configuration, EpilogueAdmission>;
};

class LoraError : public LoraErrorKinds, public VariantError<LoraErrorKinds::Payload> {
 public:
  using VariantError::VariantError;
  std::string display() const;
};

template <typename T>
using LoraResult = std::expected<T, LoraError>;

inline std::unexpected<LoraError> config_error(std::string text) {
  return std::unexpected(LoraError(LoraError::Configuration{std::move(text)}));
}
inline std::unexpected<LoraError> tensor_error(std::string text) {
  return std::unexpected(LoraError(LoraError::Tensor{std::move(text)}));
}

}  // namespace tavro::lora
