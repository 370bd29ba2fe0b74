#include "db/catalog/backend/rows.h"

#include <charconv>
#include <climits>

#include <fmt/format.h>

namespace tavro::catalog {
namespace {

BackendError driver_error(std::string library, std::string message) {
  return BackendError::Driver{
      std::make_shared<DriverError>(std::move(library), std::move(message))};
}

std::string library_of(SqlDialect d) {
  return d == SqlDialect::Sqlite ? "sqlite" : "libpq";
}

// Postgres type oids of the columns typed reads accept.
constexpr std::uint32_t kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kTextOid = 25,
                        kVarcharOid = 1043, kBpcharOid = 1042, kNameOid = 19, kUnknownOid = 705;

}  // namespace

BResult<const Cell*> CatalogRow::cell(std::string_view column, std::size_t* pos) const {
  for (std::size_t i = 0; i < set_->names.size(); ++i) {
    if (set_->names[i] == column) {
      if (pos) *pos = i;
      return &set_->rows[index_][i];
    }
  }
  return bfail(
      driver_error(library_of(set_->dialect), fmt::format("no column found for name: {}", column)));
}

namespace {

BackendError mismatch(SqlDialect d, std::string_view column, std::string_view want,
                      std::string_view have) {
  return driver_error(library_of(d),
                      fmt::format("error occurred while decoding column \"{}\": mismatched types; "
                                  "value type `{}` is not compatible with SQL type `{}`",
                                  column, want, have));
}

std::string_view sqlite_kind_name(Cell::Kind k) {
  switch (k) {
    case Cell::Kind::Null: return "NULL";
    case Cell::Kind::Int: return "INTEGER";
    case Cell::Kind::Real: return "REAL";
    case Cell::Kind::Text: return "TEXT";
    case Cell::Kind::Blob: return "BLOB";
  }
  return "?";
}

std::string pg_type_name(std::uint32_t oid) {
  switch (oid) {
    case kBoolOid: return "BOOL";
    case kInt8Oid: return "INT8";
    case kInt2Oid: return "INT2";
    case kInt4Oid: return "INT4";
    case kTextOid: return "TEXT";
    case kVarcharOid: return "VARCHAR";
    default: return fmt::format("OID {}", oid);
  }
}

BackendError unexpected_null(SqlDialect d, std::string_view column) {
  return driver_error(library_of(d),
                      fmt::format("error occurred while decoding column \"{}\": unexpected null; "
                                  "try decoding as an `Option`",
                                  column));
}

template <typename T>
BResult<std::optional<T>> read_int(const RowSet& set, const Cell& c, std::size_t pos,
                                   std::string_view column, std::uint32_t want_oid,
                                   std::string_view want_name) {
  if (c.kind == Cell::Kind::Null) return std::optional<T>{};
  if (set.dialect == SqlDialect::Sqlite) {
    if (c.kind != Cell::Kind::Int)
      return bfail(mismatch(set.dialect, column, want_name, sqlite_kind_name(c.kind)));
    if constexpr (sizeof(T) == 4) {
      if (c.i < INT32_MIN || c.i > INT32_MAX)
        return bfail(
            driver_error("sqlite", fmt::format("error occurred while decoding column \"{}\": "
                                               "value {} out of range for i32",
                                               column, c.i)));
    }
    return std::optional<T>{static_cast<T>(c.i)};
  }
  std::uint32_t oid = set.pg_types[pos];
  if (oid != want_oid) return bfail(mismatch(set.dialect, column, want_name, pg_type_name(oid)));
  T v{};
  auto [p, ec] = std::from_chars(c.s.data(), c.s.data() + c.s.size(), v);
  if (ec != std::errc() || p != c.s.data() + c.s.size())
    return bfail(driver_error("libpq", fmt::format("error occurred while decoding column \"{}\": "
                                                   "invalid integer",
                                                   column)));
  return std::optional<T>{v};
}

}  // namespace

BResult<std::optional<std::int32_t>> CatalogRow::get_opt_i32(std::string_view column) const {
  std::size_t pos = 0;
  auto c = cell(column, &pos);
  if (!c) return bfail(std::move(c.error()));
  return read_int<std::int32_t>(*set_, **c, pos, column, kInt4Oid, "i32");
}

BResult<std::optional<std::int64_t>> CatalogRow::get_opt_i64(std::string_view column) const {
  std::size_t pos = 0;
  auto c = cell(column, &pos);
  if (!c) return bfail(std::move(c.error()));
  return read_int<std::int64_t>(*set_, **c, pos, column, kInt8Oid, "i64");
}

BResult<std::optional<std::string>> CatalogRow::get_opt_string(std::string_view column) const {
  std::size_t pos = 0;
  auto c = cell(column, &pos);
  if (!c) return bfail(std::move(c.error()));
  const Cell& v = **c;
  if (v.kind == Cell::Kind::Null) return std::optional<std::string>{};
  if (set_->dialect == SqlDialect::Sqlite) {
    if (v.kind != Cell::Kind::Text)
      return bfail(mismatch(set_->dialect, column, "String", sqlite_kind_name(v.kind)));
    return std::optional<std::string>{v.s};
  }
  std::uint32_t oid = set_->pg_types[pos];
  if (oid != kTextOid && oid != kVarcharOid && oid != kBpcharOid && oid != kNameOid &&
      oid != kUnknownOid)
    return bfail(mismatch(set_->dialect, column, "String", pg_type_name(oid)));
  return std::optional<std::string>{v.s};
}

BResult<std::int32_t> CatalogRow::get_i32(std::string_view column) const {
  auto v = get_opt_i32(column);
  if (!v) return bfail(std::move(v.error()));
  if (!*v) return bfail(unexpected_null(set_->dialect, column));
  return **v;
}

BResult<std::int64_t> CatalogRow::get_i64(std::string_view column) const {
  auto v = get_opt_i64(column);
  if (!v) return bfail(std::move(v.error()));
  if (!*v) return bfail(unexpected_null(set_->dialect, column));
  return **v;
}

BResult<std::string> CatalogRow::get_string(std::string_view column) const {
  auto v = get_opt_string(column);
  if (!v) return bfail(std::move(v.error()));
  if (!*v) return bfail(unexpected_null(set_->dialect, column));
  return std::move(**v);
}

BResult<bool> CatalogRow::get_bool(std::string_view column) const {
  std::size_t pos = 0;
  auto c = cell(column, &pos);
  if (!c) return bfail(std::move(c.error()));
  const Cell& v = **c;
  if (v.kind == Cell::Kind::Null) return bfail(unexpected_null(set_->dialect, column));
  if (set_->dialect == SqlDialect::Sqlite) {
    if (v.kind != Cell::Kind::Int)
      return bfail(mismatch(set_->dialect, column, "bool", sqlite_kind_name(v.kind)));
    return v.i != 0;
  }
  if (set_->pg_types[pos] != kBoolOid)
    return bfail(mismatch(set_->dialect, column, "bool", pg_type_name(set_->pg_types[pos])));
  return v.s == "t";
}

}  // namespace tavro::catalog
