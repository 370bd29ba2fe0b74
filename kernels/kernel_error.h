// Internal to kernels/: reached through kernels/admission.h.
#pragma once

// Error values of the fused kernel layer. Their display texts are part of the
// system's contract (logs, manifests and client messages quote them), so each
// is built in one place, kernel_error.cc.
//
//  - KernelError: admission refusals and op-record construction errors.
//  - FlashError with FlashStatus: the flash-attention path's refusals.
//  - SavedError and Saved<T>: the one-shot slot in which an op's forward keeps
//    the state its backward takes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/variant_error.h"

namespace tavro::kernels {

struct KernelErrorKinds {
  // A fallback the caller did not expect while TAVRO_KERNELS_STRICT is set.
  struct StrictModeFallback {
    std::string_view op;
    std::string_view predicate;
  };
  struct InvalidScale {
    float scale;
  };
  struct QuantizedCudaCanaryFailed {};
  using Payload = std::variant<StrictModeFallback, InvalidScale, QuantizedCudaCanaryFailed>;
};

class KernelError : public KernelErrorKinds, public VariantError<KernelErrorKinds::Payload> {
 public:
  using VariantError::VariantError;
  std::string display() const;
  std::string debug() const;
};

// The shortest decimal text that reads back as the same f32, never in exponent
// notation; inf, -inf, NaN and -0 for the special values.
std::string format_f32_plain(float value);

// The non-zero status codes of the flash-attention bridge.
enum class FlashStatus : std::int32_t {
  NullPointer = 1,
  HeadDim = 2,
  Dims = 3,
  DropoutUnsupported = 4,
  CausalUnsupported = 5,
  Scale = 6,
  BufferLen = 7,
  ComputeCapability = 8,
  Cuda = 9,
  SplitKernel = 10,
  Abi = 11,
  DqAccumSplits = 12,
  Window = 13,
  Dtype = 14,
};
std::string_view to_string(FlashStatus status);
// The status for a bridge code, or none outside 1..14.
std::optional<FlashStatus> flash_status_from_code(std::int32_t code);

struct FlashErrorKinds {
  struct WrapperRefused {
    std::string message;
    FlashStatus status;
    std::int32_t code;
  };
  struct UnknownStatus {
    std::string message;
    std::int32_t code;
  };
  struct Message {
    std::string text;
  };
  struct UnvalidatedCapability {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> validated;
    std::string gencode;
    std::pair<std::uint64_t, std::uint64_t> capability;
  };
  // The driver's result code and its text as the driver gave it.
  struct Driver {
    std::int32_t code;
    std::string driver_text;
  };
  struct Tensor {
    std::string text;
  };
  using Payload =
      std::variant<WrapperRefused, UnknownStatus, Message, UnvalidatedCapability, Driver, Tensor>;
};

class FlashError : public FlashErrorKinds, public VariantError<FlashErrorKinds::Payload> {
 public:
  using VariantError::VariantError;
  std::string display() const;
};

// A bridge status turned into its error: 1..14 are known refusals, anything
// else non-zero is unknown. Status 0 is success and must not reach here.
FlashError flash_error_from_status(std::int32_t code, std::string message);

enum class SavedError : std::uint8_t { AlreadySet, Empty };
std::string_view display(SavedError error);

// At most one set and one take per op instance: a second take means a double
// backward through one node, which the ops do not support.
template <typename T>
class Saved {
 public:
  [[nodiscard]] std::expected<void, SavedError> set(T value) {
    if (value_) return std::unexpected(SavedError::AlreadySet);
    value_.emplace(std::move(value));
    return {};
  }
  [[nodiscard]] std::expected<T, SavedError> take() {
    if (!value_) return std::unexpected(SavedError::Empty);
    T out = std::move(*value_);
    value_.reset();
    return out;
  }

 private:
  std::optional<T> value_;
};

}  // namespace tavro::kernels
