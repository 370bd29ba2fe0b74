#pragma once

// Test-only: a search of an index's own database ranked by FTS5's built-in
// bm25() instead of ours, with the same terms, admission-free, the same
// join and the same ordering; what our rank function is measured against.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/index/lexical/lexical_index.h"

namespace tavro::index::testing {

class BuiltinBm25Search {
 public:
  [[nodiscard]] static Result<BuiltinBm25Search> open(const InMemoryLexicalIndex& index);
  BuiltinBm25Search(BuiltinBm25Search&&) noexcept;
  ~BuiltinBm25Search();

  // Hits best first; the built-in's scores are negated so that larger is
  // better here too.
  [[nodiscard]] Result<std::vector<LexicalHit>> search(std::string_view text, std::uint64_t k);

 private:
  struct State;
  explicit BuiltinBm25Search(State* state) : state_(state) {}
  State* state_;
};

}  // namespace tavro::index::testing
