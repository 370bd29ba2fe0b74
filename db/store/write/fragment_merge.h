#pragma once

// Merging a table's small fragments. Each INSERT adds a fragment of its own
// rows, so a table written by many small statements would be scanned as
// that many objects. Once the current version lists more small fragments
// than the policy allows, their live rows (the mask applied) are copied
// into one new fragment and a new version lists it in their place: every
// other fragment, the index segments and the mask are carried as they
// are. The table's own object, while it is small, is merged with the rest. The merge is an ordinary
// version, published by the compare-and-set on its parent; a merge that loses to another writer
// publishes nothing, and the versions it was built on stay readable until
// retention retires them.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/tavro_error.h"
#include "db/catalog/repo/result_table_row.h"

namespace tavro::store {

class ResultStore;

struct FragmentMergePolicy {
  // A fragment with fewer rows is small; a merged fragment of at least this
  // many is not, and is never merged again.
  std::uint64_t target_rows = 122880;
  // Small fragments a version may list before they are merged.
  std::size_t max_small = 4;
};

// The version the merge published, or none when the current version lists
// no more small fragments than the policy allows, or another writer
// published first.
[[nodiscard]] Result<std::optional<std::int64_t>> merge_small_fragments(
    const ResultStore& store, const catalog::ResultTableRow& row,
    const FragmentMergePolicy& policy);

}  // namespace tavro::store
