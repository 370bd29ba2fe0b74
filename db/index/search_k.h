#pragma once

// The most rows one search may ask for ([embedding.ann] max_k, for vector
// and lexical search alike). Work and memory of a search grow with k, so a
// larger k is refused before anything is searched.

#include <cstdint>

#include "base/tavro_error.h"

namespace tavro::index {

// A Schema error on the query's k (a client's bad argument) when k is
// above max_k.
[[nodiscard]] Status check_search_k(std::uint64_t k, std::uint64_t max_k);

}  // namespace tavro::index
