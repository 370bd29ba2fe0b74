#pragma once

// The statement texts of mutable tables, whose rows live in one SQL table of
// the catalog database per mutable table, in the flavour of the catalog's
// backend. Texts only: executing them, binding their arguments and choosing
// transactions belong to the mutable-table store.
//
// Every data table carries the column tenant_id (text, NULL for rows of no
// tenant) after its own columns. Its key is the declared primary key *within
// a tenant*: two tenants may store the same key, so one tenant's insert is
// never blocked by, and its error never reveals, another tenant's row. The
// key is a unique index over (tenant, key columns) rather than a PRIMARY KEY
// clause, because rows of no tenant (NULL) must collide with each other too.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/backend/handle.h"
#include "platform/arrow/arrow.h"

namespace tavro::store {

struct MutableIndex {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

class MutableTableDialect {
 public:
  explicit MutableTableDialect(catalog::Catalog catalog) : catalog_(std::move(catalog)) {}
  virtual ~MutableTableDialect() = default;

  // CREATE TABLE with the declared columns and tenant_id.
  virtual std::string create_table(std::string_view table, const arrow::Schema& schema) const = 0;
  // The unique index that keys the rows: (tenant, primary key columns).
  std::string create_key_index(std::string_view table,
                               const std::vector<std::string>& primary_key) const;
  std::string create_index(std::string_view table, const MutableIndex& index) const;
  virtual std::string drop_table(std::string_view table) const = 0;
  virtual std::uint32_t max_bind_params() const = 0;
  std::string insert(std::string_view table, const std::vector<std::string>& columns,
                     std::size_t rows) const;
  std::string delete_rows(std::string_view table, std::string_view predicate) const;
  std::string select(std::string_view table, const std::vector<std::string>& columns,
                     std::optional<std::string_view> predicate,
                     std::optional<std::uint64_t> limit) const;
  const catalog::Catalog& catalog() const { return catalog_; }

 private:
  catalog::Catalog catalog_;
};

class SqliteMutableDialect final : public MutableTableDialect {
 public:
  using MutableTableDialect::MutableTableDialect;
  std::string create_table(std::string_view table, const arrow::Schema& schema) const override;
  std::string drop_table(std::string_view table) const override;
  std::uint32_t max_bind_params() const override { return 32766; }
};

class PostgresMutableDialect final : public MutableTableDialect {
 public:
  using MutableTableDialect::MutableTableDialect;
  std::string create_table(std::string_view table, const arrow::Schema& schema) const override;
  std::string drop_table(std::string_view table) const override;
  std::uint32_t max_bind_params() const override { return 65535; }
};

// The dialect for the catalog's backend.
std::shared_ptr<const MutableTableDialect> mutable_dialect_for(const catalog::Catalog& catalog);

// The SQLite column type of an Arrow type.
std::string_view sqlite_column_type(const arrow::DataType& type);
// The Postgres column type of an Arrow type.
std::string_view postgres_column_type(const arrow::DataType& type);

}  // namespace tavro::store
