#pragma once

// Buffered result rows and typed reads of their cells by column name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/dialect.h"

namespace tavro::catalog {

// One cell of a buffered result. SQLite cells keep their storage class;
// Postgres cells are the server's text form, typed by the column's type oid.
struct Cell {
  enum class Kind : std::uint8_t { Null, Int, Real, Text, Blob } kind = Kind::Null;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
};

struct RowSet {
  SqlDialect dialect = SqlDialect::Sqlite;
  std::vector<std::string> names;
  std::vector<std::uint32_t> pg_types;  // Postgres only
  std::vector<std::vector<Cell>> rows;
};

// A view of one buffered row with typed reads by column name. Failures are
// Driver errors (a missing column, an incompatible type, NULL where a value
// is required).
class CatalogRow {
 public:
  CatalogRow(const RowSet& set, std::size_t index) : set_(&set), index_(index) {}
  SqlDialect dialect() const { return set_->dialect; }

  [[nodiscard]] BResult<std::int32_t> get_i32(std::string_view column) const;
  [[nodiscard]] BResult<std::int64_t> get_i64(std::string_view column) const;
  [[nodiscard]] BResult<bool> get_bool(std::string_view column) const;
  [[nodiscard]] BResult<std::string> get_string(std::string_view column) const;
  [[nodiscard]] BResult<std::optional<std::int32_t>> get_opt_i32(std::string_view column) const;
  [[nodiscard]] BResult<std::optional<std::int64_t>> get_opt_i64(std::string_view column) const;
  [[nodiscard]] BResult<std::optional<std::string>> get_opt_string(std::string_view column) const;

 private:
  [[nodiscard]] BResult<const Cell*> cell(std::string_view column, std::size_t* pos) const;
  const RowSet* set_;
  std::size_t index_;
};

}  // namespace tavro::catalog
