#include "lora/tensor_util.h"

#include <c10/util/Exception.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavro::lora {

std::string dims_text(at::IntArrayRef dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

std::string dtype_name(at::ScalarType t) {
  switch (t) {
    case at::kFloat: return "F32";
    case at::kHalf: return "F16";
    case at::kBFloat16: return "BF16";
    case at::kDouble: return "F64";
    case at::kByte: return "U8";
    case at::kChar: return "I8";
    case at::kShort: return "I16";
    case at::kInt: return "I32";
    case at::kLong: return "I64";
    case at::kBool: return "Bool";
    default: return std::string(c10::toString(t));
  }
}

TrainingRole training_role(const at::Tensor& t) {
  if (t.grad_fn()) return TrainingRole::Tracked;
  if (t.requires_grad()) return TrainingRole::Variable;
  return TrainingRole::FrozenLeaf;
}

std::string exception_text(const std::exception& e) {
  if (const auto* c10 = dynamic_cast<const c10::Error*>(&e)) return c10->what_without_backtrace();
  return e.what();
}

}  // namespace tavro::lora
