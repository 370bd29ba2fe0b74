#pragma once

// Test helpers of the fused-op tests: bit comparison of tensors, reading a
// tensor's values as f32, and seeded inputs.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include "base/tavro_error.h"

namespace tavro::kernels::testing {

// Equal shapes, dtypes and bytes (so NaN payloads and signed zeros count).
inline ::testing::AssertionResult same_bits(const at::Tensor& a, const at::Tensor& b) {
  if (a.sizes() != b.sizes() || a.scalar_type() != b.scalar_type()) {
    return ::testing::AssertionFailure()
           << "shape or dtype differs: " << a.sizes() << " " << a.scalar_type() << " vs "
           << b.sizes() << " " << b.scalar_type();
  }
  at::Tensor ca = a.contiguous(), cb = b.contiguous();
  auto bytes = static_cast<std::size_t>(ca.numel()) * ca.element_size();
  if (std::memcmp(ca.data_ptr(), cb.data_ptr(), bytes) == 0) return ::testing::AssertionSuccess();
  at::Tensor fa = ca.to(at::kFloat).flatten(), fb = cb.to(at::kFloat).flatten();
  for (std::int64_t i = 0; i < fa.numel(); ++i) {
    float x = fa[i].item<float>(), y = fb[i].item<float>();
    std::uint32_t xb, yb;
    std::memcpy(&xb, &x, 4);
    std::memcpy(&yb, &y, 4);
    if (xb != yb) {
      return ::testing::AssertionFailure()
             << "first difference at flat index " << i << ": " << x << " vs " << y;
    }
  }
  return ::testing::AssertionFailure() << "bytes differ";
}

inline std::vector<float> values(const at::Tensor& t) {
  at::Tensor f = t.to(at::kFloat).contiguous();
  return {f.data_ptr<float>(), f.data_ptr<float>() + f.numel()};
}

inline at::Tensor seeded(at::IntArrayRef sizes, std::uint64_t seed, at::ScalarType dtype,
                         double scale = 1.0) {
  at::Generator gen = at::detail::createCPUGenerator(seed);
  return (at::randn(sizes, gen, at::TensorOptions().dtype(at::kFloat)) * scale).to(dtype);
}

template <typename R>
std::string error_text(const R& result) {
  return result.has_value() ? std::string("<no error>") : result.error().display();
}

}  // namespace tavro::kernels::testing
