#include "db/store/read/result_schema.h"

#include <fmt/format.h>

#include "db/catalog/repo/result_repo.h"
#include "db/store/result_store.h"
#include "db/store/statement/held_name.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::store {
namespace {

// The tenant the current task runs for: its scope, else none. The engine
// side always enters the statement's own tenancy before asking.
std::optional<TenantId> task_tenant() {
  auto task = db::TaskTenancy::current();
  if (task.scope) return *task.scope;
  return std::nullopt;
}

}  // namespace

std::string result_table_key(std::string_view table_name) {
  return fmt::format("{}{}", kResultKeyPrefix, table_name);
}

bool ResultTableSchemaProvider::visible(const ResultTableEntry& entry) {
  if (db::is_unscoped()) return true;
  if (!entry.tenant) return true;
  auto tenant = task_tenant();
  return tenant && *tenant == *entry.tenant;
}

bool ResultTableSchemaProvider::table_exist(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = tables_.find(key);
  return it != tables_.end() && visible(it->second);
}

std::vector<std::string> ResultTableSchemaProvider::table_names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [key, entry] : tables_)
    if (visible(entry)) names.push_back(key);
  return names;
}

std::optional<ResultTableEntry> ResultTableSchemaProvider::lookup(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = tables_.find(key);
  if (it == tables_.end() || !visible(it->second)) return std::nullopt;
  return it->second;
}

Status ResultTableSchemaProvider::insert_table(const catalog::ResultTableRow& row,
                                               TableProviderPtr provider) {
  std::optional<TenantId> tenant;
  if (row.tenant_id) {
    auto parsed = parse_tenant_id(*row.tenant_id);
    if (!parsed)
      return fail(TavroError::other(fmt::format("result table '{}': invalid tenant_id: {}",
                                                row.table_name, parsed.error().display())));
    tenant = *parsed;
  }
  ResultTableEntry entry{TableLocation{row.current_version, row.parquet_path}, std::move(provider),
                         tenant};
  std::unique_lock lock(mu_);
  tables_.insert_or_assign(result_table_key(row.table_name), std::move(entry));
  return {};
}

TableProviderPtr ResultTableSchemaProvider::remove_table(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = tables_.find(key);
  if (it == tables_.end()) return nullptr;
  auto provider = std::move(it->second.provider);
  tables_.erase(it);
  return provider;
}

void ResultTableSchemaProvider::bind(std::weak_ptr<const ResultStore> store) {
  std::lock_guard lock(bind_mu_);
  if (!store_ || store_->expired()) store_ = std::move(store);
}

Result<std::optional<ResultTableEntry>> ResultTableSchemaProvider::resolve(std::string_view key) {
  auto found = lookup(key);
  std::shared_ptr<const ResultStore> store;
  {
    std::lock_guard lock(bind_mu_);
    if (store_) store = store_->lock();
  }
  if (!store || !key.starts_with(kResultKeyPrefix)) return found;

  const std::string_view name = key.substr(kResultKeyPrefix.size());
  auto row = catalog::ResultRepo(store->catalog()).find_table(name);
  if (!row) return fail(std::move(row.error()));
  // A name a writer's lease holds answers the same to every statement.
  if (*row && holds_name(**row)) {
    if (found) remove_table(key);
    return fail(held_name_error(**row));
  }
  if (!*row || (*row)->status != "ready") {
    // Only an entry this task could see is forgotten: another tenant's
    // registration of the same name is none of its business.
    if (found) remove_table(key);
    return std::optional<ResultTableEntry>{};
  }
  const TableLocation now{(*row)->current_version, (*row)->parquet_path};
  if (found && found->location && *found->location == now) return found;
  if (auto st = store->register_table(**row); !st) return fail(std::move(st.error()));
  return lookup(key);
}

std::string ResultTableSchemaProvider::debug() const {
  std::string listing;
  for (const auto& name : table_names()) {
    if (!listing.empty()) listing += ", ";
    listing += fmt::format("\"{}\"", name);
  }
  return fmt::format("ResultTableSchemaProvider {{ tables: [{}] }}", listing);
}

}  // namespace tavro::store
