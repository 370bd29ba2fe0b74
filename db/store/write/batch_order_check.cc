#include "db/store/write/batch_order_check.h"

#include <fmt/format.h>

namespace tavro::store {

Status check_batch_order(const arrow::RecordBatch& batch,
                         const std::optional<std::string>& column) {
  if (!column) return {};
  arrow::Array col = batch.column_by_name(*column);
  if (!col || col.type()->id() != arrow::TypeId::UInt64) return {};
  // Null slots are compared by the values stored in them.
  const std::uint64_t* v = col.values<std::uint64_t>();
  for (std::int64_t i = 1; i < col.length(); ++i) {
    if (v[i] < v[i - 1])
      return fail(TavroError::other(fmt::format(
          "training set Batches input: column '{}' is not sorted ascending within a batch ({} "
          "then {}) — GRAPH_READ_ORDER_RULE_V1 requires the caller's stream to already be in its "
          "own committed order; this producer never re-sorts a Batches input",
          *column, v[i - 1], v[i])));
  }
  return {};
}

}  // namespace tavro::store
