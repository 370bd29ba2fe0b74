#include "kernels/kernel_error.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/overloaded.h"

namespace tavro::kernels {

std::string format_f32_plain(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits, then placed without an exponent: 3e10
  // reads "30000000000", not the exact binary value's "30000001024".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return fmt::format("{}", value);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // value = 0.digits * 10^(exponent + 1)
  int point = exponent + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

std::string KernelError::display() const {
  return std::visit(
      overloaded{
          [](const StrictModeFallback& e) {
            return fmt::format(
                "fused op `{}` refused in STRICT admission mode: predicate `{}` failed", e.op,
                e.predicate);
          },
          [](const InvalidScale& e) {
            return fmt::format("invalid scale {}: must be finite and > 0.0",
                               format_f32_plain(e.scale));
          },
          [](const QuantizedCudaCanaryFailed&) {
            return std::string(
                "quantized-CUDA canary failed on both the fast kernel path and the legacy DMMV "
                "fallback -- refusing to run a quantized matmul on this device rather than risk "
                "silent garbage");
          },
      },
      payload());
}

std::string KernelError::debug() const {
  return std::visit(
      overloaded{
          [](const StrictModeFallback& e) {
            return fmt::format("StrictModeFallback {{ op: {:?}, predicate: {:?} }}",
                               std::string(e.op), std::string(e.predicate));
          },
          [](const InvalidScale& e) {
            return fmt::format("InvalidScale {{ scale: {} }}", format_f32_plain(e.scale));
          },
          [](const QuantizedCudaCanaryFailed&) { return std::string("QuantizedCudaCanaryFailed"); },
      },
      payload());
}

std::string_view to_string(FlashStatus status) {
  switch (status) {
    case FlashStatus::NullPointer: return "NullPointer";
    case FlashStatus::HeadDim: return "HeadDim";
    case FlashStatus::Dims: return "Dims";
    case FlashStatus::DropoutUnsupported: return "DropoutUnsupported";
    case FlashStatus::CausalUnsupported: return "CausalUnsupported";
    case FlashStatus::Scale: return "Scale";
    case FlashStatus::BufferLen: return "BufferLen";
    case FlashStatus::ComputeCapability: return "ComputeCapability";
    case FlashStatus::Cuda: return "Cuda";
    case FlashStatus::SplitKernel: return "SplitKernel";
    case FlashStatus::Abi: return "Abi";
    case FlashStatus::DqAccumSplits: return "DqAccumSplits";
    case FlashStatus::Window: return "Window";
    case FlashStatus::Dtype: return "Dtype";
  }
  return "Unknown";
}

std::optional<FlashStatus> flash_status_from_code(std::int32_t code) {
  if (code < 1 || code > 14) return std::nullopt;
  return static_cast<FlashStatus>(code);
}

FlashError flash_error_from_status(std::int32_t code, std::string message) {
  if (auto status = flash_status_from_code(code)) {
    return FlashError::WrapperRefused{std::move(message), *status, code};
  }
  return FlashError::UnknownStatus{std::move(message), code};
}

std::string FlashError::display() const {
  return std::visit(
      overloaded{
          [](const WrapperRefused& e) {
            return fmt::format("flash-attn wrapper refused ({}, code {}): {}", to_string(e.status),
                               e.code, e.message);
          },
          [](const UnknownStatus& e) {
            return fmt::format("flash-attn wrapper returned unknown status {}: {}", e.code,
                               e.message);
          },
          [](const Message& e) { return fmt::format("flash-attn: {}", e.text); },
          [](const UnvalidatedCapability& e) {
            std::string list = "[";
            for (std::size_t i = 0; i < e.validated.size(); ++i) {
              if (i) list += ", ";
              list += fmt::format("({}, {})", e.validated[i].first, e.validated[i].second);
            }
            list += "]";
            return fmt::format(
                "flash-attn: device compute capability ({}, {}) is not a member of the validated "
                "architecture set {} (compiled -gencode sm list: {}); the build embeds only those "
                "cubins and no PTX, so a device outside the set cannot JIT-compile a different, "
                "unvalidated kernel variant at load time: it would either fail to load the "
                "module or, had the bridge's own major-version guard also missed it, run an "
                "unverified code path",
                e.capability.first, e.capability.second, list, e.gencode);
          },
          [](const Driver& e) {
            return fmt::format("flash-attn: CUDA driver error: {}", e.driver_text);
          },
          [](const Tensor& e) { return fmt::format("flash-attn: {}", e.text); },
      },
      payload());
}

std::string_view display(SavedError error) {
  switch (error) {
    case SavedError::AlreadySet:
      return "Saved::set called on a slot that already holds a value — this op's forward saved "
             "state twice for the same instance; a fresh slot per call makes this impossible in "
             "correct use";
    case SavedError::Empty:
      return "Saved::take called on an empty slot — either forward never ran, forward never "
             "saved state, or a previous backward on this same op instance already consumed it "
             "(a double backward on one node); this op's contract is at most one backward per "
             "forward";
  }
  return "";
}

}  // namespace tavro::kernels
