#pragma once

// The bounded best-k set of exact vector search, and the shared counters of
// placed search. The row order fixed here decides which rows a search returns
// when scores tie.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"

namespace tavro::arrow {
class Schema;
}

namespace tavro::db {

// A row id with its distance: smaller is better.
struct ScoredRow {
  std::string id;
  float score = 0.0f;
};

// The row order: by score, a score that is not a number ranking after every
// number (two such scores are equal); equal scores by id, byte by byte. It is
// a total order, so a NaN can never push out a real hit nor upset the sort.
bool row_before(const ScoredRow& a, const ScoredRow& b);

class TopK {
 public:
  // Room is reserved for at most min(k, expected_rows) rows: k alone may be
  // far more than any table holds.
  explicit TopK(std::size_t k, std::size_t expected_rows = 0);

  // Keeps the row when it is among the k best offered so far. A row equal to
  // the worst kept one in score and id does not replace it.
  void push(ScoredRow row);
  // The kept rows, best first.
  std::vector<ScoredRow> into_sorted() &&;

  std::size_t size() const { return heap_.size(); }

 private:
  std::size_t k_;
  // A max-heap under row_before: the front is the worst kept row.
  std::vector<ScoredRow> heap_;
};

// The width of a table's "vector" column (a fixed-size list; its element
// type is not examined here), or IncompatibleFormat naming "<table>.vector".
[[nodiscard]] Result<std::int32_t> vector_column_width(const arrow::Schema& schema,
                                                       std::string_view table);

// Why a placed search fell back or failed; the order is the counters' order.
enum class PlacedSearchFailure : std::uint8_t {
  Deadline,
  Unreachable,
  Refused,
  Torn,
  Transport,
  Malformed,
  CallerFault,
  RetryOk,
  LocalLoad,
  Unavailable,
};
inline constexpr std::size_t kPlacedSearchFailureReasons = 10;
std::string_view label(PlacedSearchFailure reason);

// Counts one failure (process-wide, lock-free).
void count_placed_search_failure(PlacedSearchFailure reason);
// The counter of a label ("deadline" ... "unavailable"); nothing for any
// other text, upper case included.
std::optional<std::uint64_t> placed_search_failures(std::string_view label);

// Placement plans that fell back to all-local search because the live-ring
// read came back empty.
void count_placement_ring_empty();
std::uint64_t placement_ring_empty_total();

}  // namespace tavro::db
