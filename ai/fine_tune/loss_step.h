#pragma once

// Internal to ai/fine_tune/: one tensor operation of a loss or a scaler,
// with the tensor library's exception caught where it is thrown and turned
// into a FineTune error: the step's tag, then the library's text.

#include <string>
#include <string_view>
#include <utility>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include "base/tavro_error.h"

namespace tavro::fine_tune {

inline TavroError tensor_failure(std::string_view tag, std::string_view text) {
  return TavroError::FineTune{std::string(tag) + std::string(text)};
}

template <typename F>
auto tensor_step(std::string_view tag, F&& op) -> Result<decltype(op())> {
  try {
    return std::forward<F>(op)();
  } catch (const c10::Error& e) {
    return fail(tensor_failure(tag, e.what_without_backtrace()));
  }
}

// (rows, width) of a rank-2 head.
inline Result<std::pair<std::int64_t, std::int64_t>> head_dims(std::string_view tag,
                                                               const at::Tensor& head) {
  if (head.dim() != 2)
    return fail(
        tensor_failure(tag, "unexpected rank, expected: 2, got: " + std::to_string(head.dim()) +
                                " (" + std::string(c10::str(head.sizes())) + ")"));
  return std::pair{head.size(0), head.size(1)};
}

}  // namespace tavro::fine_tune

// Runs one step into `var`, or returns its error from the enclosing
// function. For .cc files of this folder only; each #undefs it.
#define TAVRO_STEP(var, tag, expr)                                             \
  auto var##_r = ::tavro::fine_tune::tensor_step(tag, [&] { return (expr); }); \
  if (!var##_r) return std::unexpected(std::move(var##_r.error()));            \
  at::Tensor var = std::move(*var##_r)
