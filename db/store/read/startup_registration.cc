#include "db/store/read/startup_registration.h"

#include "db/storage/storage_error.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "tavro_db::store";

// Handles one row; an error ends the pass.
Status register_row(const ResultStore& store, const catalog::ResultTableRow& row) {
  auto url = storage::StorageUrl::parse(row.parquet_path);
  if (!url) {
    log::warn(kTarget, "Result-table parquet_path is not a valid storage URL",
              {{"table", row.table_name}, {"error", url.error().display()}});
    return {};
  }
  if (row.tenant_id) {
    // The nil UUID parses to no tenant: a row claiming it would otherwise
    // be registered as everyone's.
    auto tenant = parse_tenant_id(*row.tenant_id);
    if (!tenant) {
      log::warn(kTarget, "Result-table tenant_id is not a valid tenant id; skipping",
                {{"table", row.table_name}, {"error", tenant.error().display()}});
      return {};
    }
  }
  auto handle = storage::ObjectStoreHandle::resolve(store.registry(), *url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = url->object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto exists = handle->head(*path);
  if (!exists) return fail(storage::to_tavro_error(std::move(exists.error())));
  // Deleted out of band: nothing to show, and nothing to say about it here.
  if (!*exists) return {};
  if (auto r = store.register_table(row); !r)
    log::warn(kTarget, "Failed to register existing table",
              {{"table", row.table_name}, {"error", r.error().display()}});
  return {};
}

}  // namespace

Status register_existing_tables(const ResultStore& store) {
  db::UnscopedSection unscoped;
  auto rows = catalog::ResultRepo(store.catalog()).list_by_status("ready");
  if (!rows) return fail(std::move(rows.error()));
  for (const auto& row : *rows)
    if (auto r = register_row(store, row); !r) return r;
  return {};
}

}  // namespace tavro::store
