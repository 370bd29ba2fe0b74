#pragma once

// Internal to ai/fine_tune/: the losses' and scalers' form of a tagged
// tensor step (tensor_step.h), run into a named tensor, and the shape check
// of a rank-2 head.

#include <string>
#include <string_view>
#include <utility>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include "ai/fine_tune/tensor_step.h"
#include "base/tavro_error.h"

namespace tavro::fine_tune {

// (rows, width) of a rank-2 head.
inline Result<std::pair<std::int64_t, std::int64_t>> head_dims(std::string_view tag,
                                                               const at::Tensor& head) {
  if (head.dim() != 2)
    return fail(detail::step_failure(
        tag, "unexpected rank, expected: 2, got: " + std::to_string(head.dim()) + " (" +
                 std::string(c10::str(head.sizes())) + ")"));
  return std::pair{head.size(0), head.size(1)};
}

}  // namespace tavro::fine_tune

// Runs one step into `var`, or returns its error from the enclosing
// function. For .cc files of this folder only; each #undefs it.
#define TAVRO_STEP(var, tag, expr)                                                     \
  auto var##_r = ::tavro::fine_tune::detail::tensor_step(tag, [&] { return (expr); }); \
  if (!var##_r) return std::unexpected(std::move(var##_r.error()));                    \
  at::Tensor var = std::move(*var##_r)
