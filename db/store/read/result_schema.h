#pragma once

// The result tables the query engine can see: every ready table of the store
// under its name in the engine's "tavro" catalog (`SELECT ... FROM
// tavro.<name>`), each with the provider it is read through.
//
// Entries are kept under the key "tavro.<name>". An entry registered for a
// tenant is visible only to statements of that tenant (and to unscoped
// work); an entry without a tenant is visible to all.
//
// Once bound to its store, every engine lookup of a name reads the table's
// catalog row again: a table that another instance moved to a new version or
// replaced is registered again before the statement binds it, and one that
// is gone or no longer ready is forgotten. A statement keeps the provider it
// bound until it ends.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/store/read/table_providers.h"

namespace tavro::store {

class ResultStore;

inline constexpr std::string_view kResultCatalogName = "tavro";
inline constexpr std::string_view kResultKeyPrefix = "tavro.";

std::string result_table_key(std::string_view table_name);

// What an entry was built from: a later catalog row that differs in either
// makes it stale.
struct TableLocation {
  std::optional<std::int64_t> current_version;
  std::string parquet_path;
  bool operator==(const TableLocation&) const = default;
};

struct ResultTableEntry {
  std::optional<TableLocation> location;
  TableProviderPtr provider;
  std::optional<TenantId> tenant;
};

class ResultTableSchemaProvider {
 public:
  // Whether the key names an entry visible to the current task.
  bool table_exist(std::string_view key) const;
  // The keys visible to the current task, sorted.
  std::vector<std::string> table_names() const;
  // The entry under the key when it is visible to the current task.
  std::optional<ResultTableEntry> lookup(std::string_view key) const;

  // Enters the row's table under "tavro.<name>" for the row's tenant,
  // replacing any entry of that key.
  [[nodiscard]] Status insert_table(const catalog::ResultTableRow& row, TableProviderPtr provider);
  // Removes the entry of the key whatever its tenant.
  TableProviderPtr remove_table(std::string_view key);

  // Binds the provider to the store that keeps it honest; the first binding
  // wins until its store is gone, and the next store's then takes over.
  void bind(std::weak_ptr<const ResultStore> store);

  // The engine's lookup: `lookup` after revalidating the key against the
  // catalog once bound.
  [[nodiscard]] Result<std::optional<ResultTableEntry>> resolve(std::string_view key);

  // ResultTableSchemaProvider { tables: [...] } as the current task sees it.
  std::string debug() const;

 private:
  static bool visible(const ResultTableEntry& entry);

  mutable std::shared_mutex mu_;
  std::map<std::string, ResultTableEntry, std::less<>> tables_;
  mutable std::mutex bind_mu_;
  std::optional<std::weak_ptr<const ResultStore>> store_;
};

}  // namespace tavro::store
