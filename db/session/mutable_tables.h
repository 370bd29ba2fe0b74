#pragma once

// The session's mutable tables as the query engine sees them: one shared,
// lock-protected map from table name to the table's scan source, shown to
// SQL as the catalog "mutable" with the one schema "public", so a query
// names a table mutable.public."<name>". The rows live in the catalog
// database; the sources that read them belong to the mutable-table store,
// which this folder does not reach, hence the small interfaces below.
//
// Every scan is filtered by tenant inside the source, for the tenancy
// current when the statement is planned: the task's scope, else the
// connection's binding; unscoped work reads every row.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/tavro_error.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/arrow/arrow.h"

namespace tavro::db {

// The engine catalog that shows the mutable tables.
inline constexpr std::string_view kMutableCatalogName = "mutable";

// Whose rows a scan returns: every row when unscoped; otherwise the tenant's
// own rows and the rows of no tenant (only the latter without a tenant).
struct MutableScanTenancy {
  bool unscoped = false;
  std::optional<TenantId> tenant;
};

// One mutable table as the engine reads it.
class MutableTableSource {
 public:
  virtual ~MutableTableSource() = default;
  virtual const std::string& id() const = 0;
  // The tenant that owns the table; none for a shared table (the system's
  // own, such as the search-audit log).
  virtual std::optional<TenantId> owner() const = 0;
  // The declared columns (without the tenant column).
  virtual const arrow::SchemaPtr& schema() const = 0;
  // Every row visible to the tenancy, as one batch of the declared schema.
  [[nodiscard]] virtual Result<arrow::RecordBatch> scan(
      const MutableScanTenancy& tenancy) const = 0;
};

// What the session keeps of the mutable-table store on its behalf (the
// store's own type, opaque here).
class MutableStoreHandle {
 public:
  virtual ~MutableStoreHandle() = default;
};

// Whether the table exists for the tenancy: a tenant sees its own tables and
// the shared ones, a caller without a tenant only the shared ones, unscoped
// work every table. Another tenant's table is, to a caller, no table at all:
// not listed, not read, not written.
bool visible_to(const MutableTableSource& table, const MutableScanTenancy& tenancy);

class MutableTables {
 public:
  static std::shared_ptr<MutableTables> make() { return std::make_shared<MutableTables>(); }

  std::shared_ptr<const MutableTableSource> find(std::string_view name) const;
  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;
  // The names of the tables visible to the tenancy.
  std::vector<std::string> visible_names(const MutableScanTenancy& tenancy) const;
  // Replaces an entry of the same name.
  void put(std::shared_ptr<const MutableTableSource> source);
  // The removed entry, if there was one.
  std::shared_ptr<const MutableTableSource> remove(std::string_view name);

  void set_store(std::shared_ptr<MutableStoreHandle> store);
  std::shared_ptr<MutableStoreHandle> store() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const MutableTableSource>> tables_;
  std::shared_ptr<MutableStoreHandle> store_;
};

}  // namespace tavro::db
