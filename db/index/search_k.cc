#include "db/index/search_k.h"

#include <string>

#include <fmt/format.h>

namespace tavro::index {

Status check_search_k(std::uint64_t k, std::uint64_t max_k) {
  if (k <= max_k) return {};
  return fail(TavroError::Schema{"query", "k",
                                 fmt::format("at most {} rows ([embedding.ann] max_k)", max_k),
                                 std::to_string(k)});
}

}  // namespace tavro::index
