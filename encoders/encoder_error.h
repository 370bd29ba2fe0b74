#pragma once

// The error of every encoder tower operation, and the load options every
// tower load receives. Each error kind shows a fixed prefix before its
// inner text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/model/gguf_densify.h"
#include "base/tavro_error.h"
#include "kernels/admission.h"
#include "lora/frozen_base.h"
#include "lora/lora_error.h"
#include "lora/lora_settings.h"
#include "lora/tensor_util.h"

namespace tavro::encoders {

struct EncoderErrorKinds {
  struct Tensor {
    std::string text;
  };
  struct Lora {
    lora::LoraError error;
  };
  struct SequenceTooLong {
    std::uint64_t length;
    std::uint64_t max_position_embeddings;
  };
  struct Configuration {
    std::string text;
  };
  struct Io {
    std::string text;
  };
  struct Kernel {
    kernels::KernelError error;
  };
  using Payload = std::variant<Tensor, Lora, SequenceTooLong, Configuration, Io, Kernel>;
};

class EncoderError : public EncoderErrorKinds, public VariantError<EncoderErrorKinds::Payload> {
 public:
  using VariantError::VariantError;
  std::string display() const;
};

template <typename T>
using EncoderResult = std::expected<T, EncoderError>;

inline std::unexpected<EncoderError> encoder_config_error(std::string text) {
  return std::unexpected(EncoderError(EncoderError::Configuration{std::move(text)}));
}
inline std::unexpected<EncoderError> encoder_tensor_error(std::string text) {
  return std::unexpected(EncoderError(EncoderError::Tensor{std::move(text)}));
}
inline std::unexpected<EncoderError> encoder_lora_error(lora::LoraError e) {
  return std::unexpected(EncoderError(EncoderError::Lora{std::move(e)}));
}
inline std::unexpected<EncoderError> encoder_kernel_error(kernels::KernelError e) {
  return std::unexpected(EncoderError(EncoderError::Kernel{std::move(e)}));
}

// A kernel front end's failure (its text) as the tensor kind.
inline std::unexpected<EncoderError> encoder_tensor_error(const TavroError& e) {
  return encoder_tensor_error(e.display());
}

// Runs `body`; an exception of the tensor library becomes the tensor kind.
template <typename F>
auto guard_encoder(F&& body) -> EncoderResult<decltype(body())> {
  auto got = lora::guard_tensor(std::forward<F>(body));
  if (!got) {
    const auto* t = got.error().template as<lora::LoraError::Tensor>();
    return encoder_tensor_error(t ? t->text : got.error().display());
  }
  return std::move(*got);
}

// How the sentence-transformers pooling flags select a sentence embedding.
enum class PoolingMode : std::uint8_t { Mean = 0, Cls = 1, Max = 2, WeightedMean = 3 };

// Supplies the frozen base of a linear by its full module path, or none
// when it holds no such layer. Shared and callable any number of times.
using WeightSource =
    std::function<lora::LoraResult<std::optional<lora::FrozenBase>>(std::string_view path)>;

struct EncoderLoadOptions {
  lora::LoraSettings lora;
  std::optional<std::filesystem::path> adapter_path;
  std::optional<WeightSource> weight_source;
  PoolingMode pooling = PoolingMode::Mean;
  model::ComputeDtype dtype = model::ComputeDtype::F32;

  // Adapts nothing, no adapter file, no weight source, mean pooling, f32.
  static EncoderLoadOptions text_defaults() { return {}; }
};

}  // namespace tavro::encoders
