#include "db/index/ann_candidates.h"

#include <limits>

#include "db/index/table_search.h"
#include "db/store/write/vector_error.h"
#include "numerics/vector_check.h"

namespace tavro::index {

std::uint64_t ann_pool_size(std::uint64_t k, bool exclude_self) {
  if (!exclude_self || k == std::numeric_limits<std::uint64_t>::max()) return k;
  return k + 1;
}

Result<std::vector<std::string>> pool_ann_candidates(const store::ResultStore& store,
                                                     engine::Connection& conn,
                                                     const SearchPlacement* placement,
                                                     const catalog::ResultTableRow& table,
                                                     const std::vector<float>& query,
                                                     std::uint64_t k, bool exclude_self) {
  std::uint64_t width = 0;
  if (table.dimensions && *table.dimensions > 0) {
    width = static_cast<std::uint64_t>(*table.dimensions);
  } else {
    auto scanned = scan_vector_width(conn, table.table_name);
    if (!scanned) return fail(std::move(scanned.error()));
    width = *scanned;
  }
  auto checked = numerics::check_vector(query, width, std::nullopt);
  if (!checked)
    return fail(store::VectorError::from_check(std::move(checked.error())).into_store_error());
  TableSearch search;
  search.store = &store;
  search.conn = &conn;
  search.table = table;
  search.query = std::move(checked->vector);
  search.k = ann_pool_size(k, exclude_self);
  search.placement = placement;
  auto hits = search_embedding_table(search);
  if (!hits) return fail(std::move(hits.error()));
  std::vector<std::string> ids;
  ids.reserve(hits->size());
  for (db::ScoredRow& hit : *hits) ids.push_back(std::move(hit.id));
  return ids;
}

}  // namespace tavro::index
