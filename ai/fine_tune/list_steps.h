#pragma once

// Two list steps of training that stop at the first bad element: narrowing
// embeddings to a matryoshka width, and restoring optimizer moments by
// parameter name. A failed walk returns no partial list.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/tavro_error.h"

namespace tavro::fine_tune {

// Each tensor's first `width` entries along dimension 1, every other
// dimension whole ("matryoshka narrow: " on failure).
[[nodiscard]] Result<std::vector<at::Tensor>> matryoshka_narrow(
    const std::vector<at::Tensor>& tensors, std::uint64_t width);

using MomentPair = std::pair<at::Tensor, at::Tensor>;

// The moment pairs in the order of `names`, shared with the map (no copy);
// the first name without a pair is refused by name.
[[nodiscard]] Result<std::vector<MomentPair>> resume_optimizer_moments(
    const std::vector<std::string>& names, const std::map<std::string, MomentPair>& moments);

}  // namespace tavro::fine_tune
