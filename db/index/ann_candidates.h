#pragma once

// The nearest-neighbour pool of a context set: the row ids of the k hits
// nearest a query in one embedding table, nearest first. When the caller
// will drop the target's own row it asks for one hit more, so dropping it
// still leaves k; removing it is the caller's work, not this one's.

#include <cstdint>
#include <string>
#include <vector>

#include "base/tavro_error.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/index/placed/placed_index.h"
#include "db/store/result_store.h"
#include "platform/engine/engine.h"

namespace tavro::index {

// k, or k + 1 with `exclude_self` (saturating at the largest value).
std::uint64_t ann_pool_size(std::uint64_t k, bool exclude_self);

// The query is checked against the table's width (its recorded dimensions,
// else its scan's) before anything is searched: a non-finite component is
// reported before a wrong length.
[[nodiscard]] Result<std::vector<std::string>> pool_ann_candidates(
    const store::ResultStore& store, engine::Connection& conn, const SearchPlacement* placement,
    const catalog::ResultTableRow& table, const std::vector<float>& query, std::uint64_t k,
    bool exclude_self);

}  // namespace tavro::index
