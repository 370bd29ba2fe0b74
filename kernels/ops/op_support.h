// Internal to kernels/ops/: checks, errors and dispatch shared by the fused ops.
#pragma once

// Inside a forward or backward the tensor library's autograd machinery is on
// the stack, so failures travel as OpFailure exceptions; the front ends of
// ops.h catch them and return TavroError values. Every text begins with the
// op name, as callers and logs match on it.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "base/tavro_error.h"
#include "kernels/admission.h"
#include "kernels/half_float.h"

namespace tavro::kernels {

class OpFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(std::string text) {
  throw OpFailure(std::move(text));
}

std::string dims_text(at::IntArrayRef dims);
std::string dtype_text(at::ScalarType t);

[[noreturn]] void fail_shape_mismatch(std::string_view op, at::IntArrayRef lhs,
                                      at::IntArrayRef rhs);
[[noreturn]] void fail_dtype_mismatch(std::string_view op, at::ScalarType lhs, at::ScalarType rhs);
[[noreturn]] void fail_unsupported_dtype(std::string_view op, at::ScalarType t);
[[noreturn]] void fail_backward_not_supported(std::string_view op);

// A fused op reads its inputs as one contiguous run from the view's start
// offset and never copies a strided input.
void require_contiguous(std::string_view op, const at::Tensor& t);

// This build carries CPU paths only; a device tensor is refused rather than
// moved to the host behind the caller's back.
void require_cpu(std::string_view op, const at::Tensor& t);

bool is_float_family(at::ScalarType t);

// The empty output of a layer-norm-family op: the dtype pair must be one of
// f32, bf16, f16 on both sides.
at::Tensor match_dtype_pair(std::string_view op, at::ScalarType x, at::ScalarType other,
                            at::IntArrayRef dims);

// Calls f(TypeTag{}) for the element type of a float-family dtype.
template <typename F>
decltype(auto) dispatch_float_family(std::string_view op, at::ScalarType t, F&& f) {
  switch (t) {
    case at::kFloat: return f(F32Type{});
    case at::kBFloat16: return f(Bf16Type{});
    case at::kHalf: return f(F16Type{});
    default: fail_unsupported_dtype(op, t);
  }
}

template <typename T>
const typename T::Storage* run_of(const at::Tensor& t) {
  return static_cast<const typename T::Storage*>(t.data_ptr());
}
template <typename T>
typename T::Storage* run_of_mut(at::Tensor& t) {
  return static_cast<typename T::Storage*>(t.data_ptr());
}

// Walks the logical row-major order of equally shaped tensors of any strides,
// calling f with each tensor's element offset.
template <std::size_t N, typename F>
void for_each_element(at::IntArrayRef sizes, const std::array<at::IntArrayRef, N>& strides, F f) {
  std::int64_t total = 1;
  for (auto s : sizes) total *= s;
  if (total == 0) return;
  std::vector<std::int64_t> idx(sizes.size(), 0);
  std::array<std::int64_t, N> off{};
  for (std::int64_t e = 0; e < total; ++e) {
    f(off);
    for (std::size_t k = sizes.size(); k-- > 0;) {
      ++idx[k];
      for (std::size_t t = 0; t < N; ++t) off[t] += strides[t][k];
      if (idx[k] < sizes[k]) break;
      for (std::size_t t = 0; t < N; ++t) off[t] -= strides[t][k] * idx[k];
      idx[k] = 0;
    }
  }
}

// The text an exception carries, without the tensor library's backtrace.
std::string exception_text(const std::exception& e);

// Runs `body`, turning any exception into a TavroError.
template <typename F>
auto guarded(F&& body) -> Result<decltype(body())> {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(TavroError(TavroError::Other{exception_text(e)}));
  }
}

}  // namespace tavro::kernels

namespace tavro::kernels {

// The tail every admitted forward shares: ask admission with the predicate
// walk's verdict, then run the fused op or the eager composition.
template <typename Fused, typename Eager>
auto admitted(const AdmissionEntry& entry, OpCounters& counters, std::string_view predicate,
              Fused&& fused, Eager&& eager) -> decltype(eager()) {
  auto decision = admit(strict_admission(), entry, predicate, predicate == kDomainOk, counters);
  if (!decision) return std::unexpected(TavroError(TavroError::Other{decision.error().display()}));
  if (*decision == Admission::Fused) return fused();
  return eager();
}

}  // namespace tavro::kernels
