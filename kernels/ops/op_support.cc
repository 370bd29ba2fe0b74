#include "kernels/ops/op_support.h"

#include <c10/util/Exception.h>

namespace tavro::kernels {

std::string dims_text(at::IntArrayRef dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

std::string dtype_text(at::ScalarType t) {
  switch (t) {
    case at::kFloat: return "f32";
    case at::kDouble: return "f64";
    case at::kHalf: return "f16";
    case at::kBFloat16: return "bf16";
    case at::kByte: return "u8";
    case at::kChar: return "i8";
    case at::kShort: return "i16";
    case at::kInt: return "i32";
    case at::kLong: return "i64";
    case at::kBool: return "bool";
    default: return c10::toString(t);
  }
}

void fail_shape_mismatch(std::string_view op, at::IntArrayRef lhs, at::IntArrayRef rhs) {
  fail(fmt::format("{}: shape mismatch, lhs: {}, rhs: {}", op, dims_text(lhs), dims_text(rhs)));
}

void fail_dtype_mismatch(std::string_view op, at::ScalarType lhs, at::ScalarType rhs) {
  fail(fmt::format("{}: dtype mismatch, lhs: {}, rhs: {}", op, dtype_text(lhs), dtype_text(rhs)));
}

void fail_unsupported_dtype(std::string_view op, at::ScalarType t) {
  fail(fmt::format("{}: unsupported dtype {}", op, dtype_text(t)));
}

void fail_backward_not_supported(std::string_view op) {
  fail(fmt::format("{}: backward is not supported", op));
}

void require_contiguous(std::string_view op, const at::Tensor& t) {
  if (!t.is_contiguous()) fail(fmt::format("{}: requires a contiguous input", op));
}

void require_cpu(std::string_view op, const at::Tensor& t) {
  if (!t.device().is_cpu()) {
    fail(fmt::format("{}: no kernel for device {} in this build; only the CPU path exists", op,
                     t.device().str()));
  }
}

bool is_float_family(at::ScalarType t) {
  return t == at::kFloat || t == at::kBFloat16 || t == at::kHalf;
}

at::Tensor match_dtype_pair(std::string_view op, at::ScalarType x, at::ScalarType other,
                            at::IntArrayRef dims) {
  if (x != other) fail_dtype_mismatch(op, x, other);
  if (!is_float_family(x)) fail_unsupported_dtype(op, x);
  return at::empty(dims, at::TensorOptions().dtype(x));
}

std::string exception_text(const std::exception& e) {
  if (const auto* c10 = dynamic_cast<const c10::Error*>(&e)) return c10->what_without_backtrace();
  return e.what();
}

}  // namespace tavro::kernels
