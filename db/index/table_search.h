#pragma once

// k-nearest-neighbour search over one embedding table: through the local
// segment indexes of the table's current version when it has them, else by
// an exact scan of the table. The exact scan streams the table through the
// caller's connection (so it reads only what the caller may read) and keeps
// at most k rows; the width checks run on the scan's schema before any row
// is read. Results are distances (smaller is closer), ordered by distance
// and then row id.
//
// k is capped by [embedding.ann] max_k, and nothing is ever reserved for
// more rows than exist: a request for 2^32 rows is refused, not allocated.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/tavro_error.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/index/ann/row_filter.h"
#include "db/index/ann/segmented_index.h"
#include "db/index/placed/placed_index.h"
#include "db/index/top_k.h"
#include "db/store/result_store.h"
#include "platform/arrow/arrow.h"
#include "platform/engine/engine.h"

namespace tavro::index {

// How a search may use indexes: never (scan the table), or with an
// optional oversample override (0 counts as 1).
struct IndexChoice {
  bool exact = false;
  std::optional<std::uint64_t> oversample;
};

struct TableSearch {
  IndexChoice choice;
  const store::ResultStore* store = nullptr;
  // The caller's connection: the exact scan runs on it.
  engine::Connection* conn = nullptr;
  catalog::ResultTableRow table;
  std::vector<float> query;
  AdmittedSet admitted;
  std::uint64_t k = 0;
  // How segments are placed on peers; none: every segment is searched
  // here.
  const SearchPlacement* placement = nullptr;
};

[[nodiscard]] Result<std::vector<db::ScoredRow>> search_embedding_table(const TableSearch& search);

// The exact scan; the catalog width, when given, must match the scan's.
[[nodiscard]] Result<std::vector<db::ScoredRow>> exact_search(
    std::optional<std::uint64_t> catalog_width, const std::string& table, engine::Connection& conn,
    const AdmittedSet& admitted, std::span<const float> query, std::uint64_t k);

// The width of the table's vectors as its scan reports it.
[[nodiscard]] Result<std::uint64_t> scan_vector_width(engine::Connection& conn,
                                                      const std::string& table);
// The scan of the table's `_row_id` and `vector`, not yet read.
[[nodiscard]] Result<arrow::StreamImporter> plan_vector_scan(engine::Connection& conn,
                                                             const std::string& table);
// The stored vector of the row whose `_row_id` is `key`, read through the
// caller's connection (masked rows are not there); none when no row has
// that key or its vector is null. IncompatibleFormat "<table>.vector" when
// the column is not a FixedSizeList<Float32>.
[[nodiscard]] Result<std::optional<std::vector<float>>> read_row_vector(engine::Connection& conn,
                                                                        const std::string& table,
                                                                        const std::string& key);
// One list of f32 per row of the batch's FixedSizeList<Float32> column.
[[nodiscard]] Status read_vector_column(const arrow::RecordBatch& batch, const std::string& table,
                                        const std::string& column,
                                        std::vector<std::vector<float>>& out);

// The table's segment index at `version` (none: its segments without a
// version), from the store's cache when it may be cached, else loaded.
// None when the table has no segment, or one of them cannot be fetched or
// loaded (logged): the table is then searched exactly.
[[nodiscard]] Result<std::shared_ptr<const SegmentedIndex>> open_table_index(
    const store::ResultStore& store, const catalog::ResultTableRow& row,
    std::optional<std::int64_t> version);
// Loads the resolved segments in order, giving up on the first that cannot
// be fetched; cached under the table state when `cacheable`.
[[nodiscard]] Result<std::shared_ptr<const SegmentedIndex>> load_segment_index(
    const store::ResultStore& store, const catalog::ResultTableRow& row,
    const store::SegmentSelection& selection, bool cacheable);

}  // namespace tavro::index
