// The first step of every upkeep: the table as the caller may change it.

#include <fmt/format.h>

#include "ai/pipeline/embedding_upkeep.h"
#include "db/catalog/repo/guard_miss.h"
#include "db/catalog/repo/result_repo.h"
#include "db/storage/storage_error.h"

namespace tavro::pipeline {

Result<RefreshableTable> load_refreshable_table(const store::ResultStore& store,
                                                std::string_view table_name) {
  auto found = catalog::ResultRepo(store.catalog()).find_table(table_name);
  if (!found) return fail(std::move(found.error()));
  if (!*found)
    return fail(
        TavroError::NotFound{NotFoundTarget{NotFoundTarget::ResultTable{std::string(table_name)}}});
  catalog::ResultTableRow row = std::move(**found);
  // The caller sees shared tables too, but changes only its own.
  if (catalog::tenant_differs(catalog::effective_tenant(store.catalog().current_tenant()),
                              row.tenant_id))
    return fail(TavroError::TenantMismatch{row.table_name});
  if (row.status != "ready")
    return fail(TavroError::NotRefreshable{row.table_name, RefreshBlocker::NotReady});
  if (row.kind != catalog::ResultTableKind::Model || !row.dimensions || *row.dimensions <= 0)
    return fail(TavroError::NotRefreshable{row.table_name, RefreshBlocker::NotEmbeddingTable});
  auto current = store.load_current_manifest(row);
  if (!current)
    return fail(
        TavroError::NotRefreshable{row.table_name, RefreshBlocker::CurrentVersionUnavailable});
  return RefreshableTable{std::move(row), std::move(*current)};
}

Result<EmbeddingBasis> recorded_embedding_basis(const store::ResultStore& store,
                                                const catalog::ResultTableRow& row) {
  auto table_url = storage::StorageUrl::parse(row.parquet_path);
  if (!table_url) return fail(storage::to_tavro_error(std::move(table_url.error())));
  auto materialization = store::read_materialization_manifest(store, *table_url);
  if (!materialization) return fail(std::move(materialization.error()));
  if (!*materialization)
    return fail(TavroError::NotRefreshable{row.table_name, RefreshBlocker::NotEmbeddingTable});
  return embedding_basis_from_descriptor(row.table_name, (*materialization)->descriptor);
}

}  // namespace tavro::pipeline
