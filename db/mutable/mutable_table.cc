#include "db/mutable/mutable_table.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/quoting.h"
#include "db/catalog/repo/mutable_rows.h"
#include "db/catalog/repo/stored_schema_json.h"
#include "db/mutable/mutable_source.h"
#include "db/session/session.h"
#include "db/store/manifest/column_schema.h"

namespace tavro::store {
namespace {

using arrow::TypeId;
using catalog::BResult;
using catalog::CatalogArgs;
using catalog::CatalogConn;
using catalog::CatalogNullKind;
using catalog::CatalogValue;

BackendError execution(std::string text) {
  return BackendError::Execution{std::move(text)};
}

TavroError mutable_error(MutableTableError e) {
  return TavroError::MutableTable{std::move(e)};
}

std::int64_t rows_per_statement(std::uint32_t limit, std::size_t per_row) {
  return std::max<std::int64_t>(
      1, static_cast<std::int64_t>(limit / std::max<std::size_t>(1, per_row)));
}

BResult<void> push_cell(CatalogArgs& args, const arrow::Array& a, std::int64_t i) {
  const auto& type = *a.type();
  bool null = a.is_null(i);
  switch (type.id()) {
    case TypeId::Boolean:
      args.push(null ? CatalogValue::null(CatalogNullKind::Bool)
                     : CatalogValue::boolean(a.bool_value(i)));
      return {};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Timestamp: {
      if (null) {
        args.push(CatalogValue::null(CatalogNullKind::Int));
        return {};
      }
      std::int64_t v = 0;
      switch (type.id()) {
        case TypeId::Int8: v = a.value<std::int8_t>(i); break;
        case TypeId::Int16: v = a.value<std::int16_t>(i); break;
        case TypeId::Int32: v = a.value<std::int32_t>(i); break;
        case TypeId::UInt8: v = a.value<std::uint8_t>(i); break;
        case TypeId::UInt16: v = a.value<std::uint16_t>(i); break;
        case TypeId::UInt32: v = a.value<std::uint32_t>(i); break;
        case TypeId::UInt64: {
          std::uint64_t u = a.value<std::uint64_t>(i);
          if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(
                execution("UInt64 value exceeds i64::MAX (BIGINT storage range)"));
          v = static_cast<std::int64_t>(u);
          break;
        }
        default: v = a.value<std::int64_t>(i); break;
      }
      args.push(CatalogValue::integer(v));
      return {};
    }
    case TypeId::Float32:
    case TypeId::Float64:
      if (null) {
        args.push(CatalogValue::null(CatalogNullKind::Float));
      } else {
        args.push(CatalogValue::real(type.id() == TypeId::Float32 ? a.value<float>(i)
                                                                  : a.value<double>(i)));
      }
      return {};
    case TypeId::Binary:
    case TypeId::LargeBinary:
      args.push(null ? CatalogValue::null(CatalogNullKind::Bytes)
                     : CatalogValue::bytes(std::string(a.bytes(i))));
      return {};
    case TypeId::Utf8:
      args.push(null ? CatalogValue::null(CatalogNullKind::Text)
                     : CatalogValue::text(std::string(a.bytes(i))));
      return {};
    default: return std::unexpected(execution("unsupported arrow type for mutable-table insert"));
  }
}

// "(k1, k2) IN (($1, $2), ($3, $4))" for `rows` keys.
std::string key_in_predicate(const std::vector<std::string>& key, std::int64_t rows) {
  std::string cols;
  for (std::size_t i = 0; i < key.size(); ++i) cols += (i ? ", " : "") + quote_ident(key[i]);
  std::string groups;
  std::size_t next = 1;
  for (std::int64_t r = 0; r < rows; ++r) {
    groups += r ? ", (" : "(";
    for (std::size_t c = 0; c < key.size(); ++c)
      groups += fmt::format("{}${}", c ? ", " : "", next++);
    groups += ')';
  }
  return fmt::format("({}) IN ({})", cols, groups);
}

bool readable(const arrow::DataType& t) {
  switch (t.id()) {
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Timestamp:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return true;
    default: return false;
  }
}

bool buildable(const arrow::DataType& t) {
  return readable(t) && t.id() != TypeId::Float16;
}

// A cell's integer, float, bytes or text as each backend hands it over:
// SQLite keeps storage classes, Postgres sends the text form.
BResult<std::int64_t> cell_int(const catalog::Cell& c, catalog::SqlDialect d,
                               std::string_view col) {
  if (d == catalog::SqlDialect::Sqlite && c.kind == catalog::Cell::Kind::Int) return c.i;
  if (d == catalog::SqlDialect::Postgres) {
    if (c.s == "t") return 1;
    if (c.s == "f") return 0;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(c.s.data(), c.s.data() + c.s.size(), v);
    if (ec == std::errc() && p == c.s.data() + c.s.size()) return v;
  }
  return std::unexpected(
      execution(fmt::format("mutable-table scan: column {} holds no integer", col)));
}

BResult<double> cell_real(const catalog::Cell& c, catalog::SqlDialect d, std::string_view col) {
  if (d == catalog::SqlDialect::Sqlite) {
    if (c.kind == catalog::Cell::Kind::Real) return c.d;
    if (c.kind == catalog::Cell::Kind::Int) return static_cast<double>(c.i);
  } else {
    if (c.s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (c.s == "Infinity") return std::numeric_limits<double>::infinity();
    if (c.s == "-Infinity") return -std::numeric_limits<double>::infinity();
    char* end = nullptr;
    double v = std::strtod(c.s.c_str(), &end);
    if (end == c.s.c_str() + c.s.size() && !c.s.empty()) return v;
  }
  return std::unexpected(
      execution(fmt::format("mutable-table scan: column {} holds no number", col)));
}

BResult<std::string> cell_bytes(const catalog::Cell& c, catalog::SqlDialect d,
                                std::string_view col) {
  if (d == catalog::SqlDialect::Sqlite) return c.s;
  // bytea's text form: \x followed by hex digits.
  if (c.s.starts_with("\\x") && c.s.size() % 2 == 0) {
    auto digit = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    std::string raw;
    raw.reserve(c.s.size() / 2);
    for (std::size_t i = 2; i + 1 < c.s.size(); i += 2) {
      int hi = digit(c.s[i]), lo = digit(c.s[i + 1]);
      if (hi < 0 || lo < 0) {
        raw.clear();
        break;
      }
      raw.push_back(static_cast<char>(hi * 16 + lo));
    }
    if (raw.size() * 2 + 2 == c.s.size()) return raw;
  }
  return std::unexpected(
      execution(fmt::format("mutable-table scan: column {} holds no bytes", col)));
}

BResult<arrow::Array> build_column(const catalog::RowSet& set, std::size_t col,
                                   const ColumnSpec& spec) {
  const auto& type = spec.type;
  auto d = set.dialect;
  auto arrow_fail = [](const TavroError& e) { return std::unexpected(execution(e.display())); };
  auto finish = [&](auto& builder) -> BResult<arrow::Array> {
    auto a = builder.finish();
    if (!a) return arrow_fail(a.error());
    return std::move(*a);
  };
  // A column of numbers of type T, each cell read by `read` as its widest
  // form and narrowed.
  auto numbers = [&]<typename T>(std::type_identity<T>, auto read) -> BResult<arrow::Array> {
    arrow::PrimitiveBuilder<T> b(type);
    for (const auto& row : set.rows) {
      const auto& c = row[col];
      if (c.kind == catalog::Cell::Kind::Null) {
        b.append_null();
        continue;
      }
      auto v = read(c, d, spec.name);
      if (!v) return std::unexpected(std::move(v.error()));
      b.append(static_cast<T>(*v));
    }
    return finish(b);
  };
  auto ints = [&]<typename T>(std::type_identity<T> t) { return numbers(t, cell_int); };
  auto reals = [&]<typename T>(std::type_identity<T> t) { return numbers(t, cell_real); };
  switch (type->id()) {
    case TypeId::Boolean: {
      arrow::BooleanBuilder b;
      for (const auto& row : set.rows) {
        const auto& c = row[col];
        if (c.kind == catalog::Cell::Kind::Null) {
          b.append_null();
          continue;
        }
        auto v = cell_int(c, d, spec.name);
        if (!v) return std::unexpected(std::move(v.error()));
        b.append(*v != 0);
      }
      return finish(b);
    }
    case TypeId::Int8: return ints(std::type_identity<std::int8_t>{});
    case TypeId::Int16: return ints(std::type_identity<std::int16_t>{});
    case TypeId::Int32: return ints(std::type_identity<std::int32_t>{});
    case TypeId::Int64:
    case TypeId::Timestamp: return ints(std::type_identity<std::int64_t>{});
    case TypeId::UInt8: return ints(std::type_identity<std::uint8_t>{});
    case TypeId::UInt16: return ints(std::type_identity<std::uint16_t>{});
    case TypeId::UInt32: return ints(std::type_identity<std::uint32_t>{});
    case TypeId::UInt64: return ints(std::type_identity<std::uint64_t>{});
    case TypeId::Float32: return reals(std::type_identity<float>{});
    case TypeId::Float64: return reals(std::type_identity<double>{});
    default: {
      bool binary = type->id() == TypeId::Binary || type->id() == TypeId::LargeBinary;
      arrow::BinaryBuilder b(type);
      for (const auto& row : set.rows) {
        const auto& c = row[col];
        if (c.kind == catalog::Cell::Kind::Null) {
          b.append_null();
          continue;
        }
        if (binary) {
          auto v = cell_bytes(c, d, spec.name);
          if (!v) return std::unexpected(std::move(v.error()));
          b.append(*v);
        } else {
          b.append(c.s);
        }
      }
      return finish(b);
    }
  }
}

arrow::SchemaPtr count_schema() {
  static const arrow::SchemaPtr schema =
      arrow::schema({arrow::field("count", arrow::uint64(), false)});
  return schema;
}

BResult<arrow::RecordBatch> arrow_result(Result<arrow::RecordBatch> r) {
  if (!r) return std::unexpected(execution(r.error().display()));
  return std::move(*r);
}

BResult<arrow::RowKeys> encoded(const arrow::RecordBatch& batch) {
  auto keys = arrow::encode_rows(batch.columns());
  if (!keys) return std::unexpected(execution(keys.error().display()));
  return std::move(*keys);
}

}  // namespace

Status check_mutable_table_id(std::string_view id) {
  auto refuse = [](std::string reason) {
    return fail(mutable_error(MutableTableError::InvalidId{std::move(reason)}));
  };
  if (id.empty()) return refuse("empty");
  if (id.size() > 63) return refuse(fmt::format("length must be 1..=63 (got {})", id.size()));
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return refuse(fmt::format("only lowercase ASCII, digits, and `_` allowed; got: {}", id));
  }
  return {};
}

Status validate_mutable_definition(const MutableTableDefinition& definition, bool topic_backing) {
  if (auto st = check_mutable_table_id(definition.id); !st) return st;
  const auto& schema = *definition.schema;
  if (definition.primary_key.empty())
    return fail(mutable_error(MutableTableError::Schema{"primary key must not be empty"}));
  for (const auto& k : definition.primary_key) {
    if (schema.index_of(k) < 0) return fail(mutable_error(MutableTableError::MissingPrimaryKey{k}));
  }
  for (const auto& f : schema.fields()) {
    if (f->name() == "tenant_id" || (!topic_backing && f->name().starts_with("_")))
      return fail(mutable_error(MutableTableError::ReservedColumn{f->name()}));
  }
  if (definition.order_column) {
    int i = schema.index_of(*definition.order_column);
    if (i < 0)
      return fail(mutable_error(MutableTableError::Schema{
          fmt::format("order_column '{}' not in schema", *definition.order_column)}));
    auto id = schema.field(i)->type()->id();
    if (id != TypeId::Int64 && id != TypeId::UInt64)
      return fail(mutable_error(MutableTableError::Schema{
          fmt::format("order_column '{}' must be Int64 or UInt64, got {}", *definition.order_column,
                      schema.field(i)->type()->to_string())}));
  }
  return {};
}

std::string visible_rows_filter(const std::optional<TenantId>& tenant) {
  if (!tenant) return "\"tenant_id\" IS NULL";
  return fmt::format("(\"tenant_id\" = {} OR \"tenant_id\" IS NULL)",
                     quote_string_literal(tenant->to_string()));
}

std::string owned_rows_filter(const std::optional<TenantId>& tenant) {
  if (!tenant) return "\"tenant_id\" IS NULL";
  return fmt::format("\"tenant_id\" = {}", quote_string_literal(tenant->to_string()));
}

BResult<arrow::RecordBatch> project_columns(const std::vector<std::string>& names,
                                            const arrow::RecordBatch& batch) {
  std::vector<arrow::FieldPtr> fields;
  std::vector<arrow::Array> columns;
  for (const auto& n : names) {
    int i = batch.schema()->index_of(n);
    if (i < 0)
      return std::unexpected(
          execution(fmt::format("Invalid argument error: Column '{}' not found in schema", n)));
    fields.push_back(batch.schema()->field(i));
    columns.push_back(batch.column(i));
  }
  return arrow_result(arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(columns),
                                               batch.num_rows()));
}

BResult<void> append_row_arguments(CatalogArgs& args, const arrow::RecordBatch& batch,
                                   std::int64_t offset, std::int64_t rows,
                                   const std::optional<std::optional<TenantId>>& tenant) {
  for (std::int64_t r = offset; r < offset + rows; ++r) {
    for (const auto& column : batch.columns()) {
      if (auto st = push_cell(args, column, r); !st) return st;
    }
    if (tenant) {
      args.push(*tenant ? CatalogValue::text((*tenant)->to_string())
                        : CatalogValue::null(CatalogNullKind::Text));
    }
  }
  return {};
}

BResult<std::uint64_t> insert_batch(CatalogConn& conn, const MutableTableDialect& dialect,
                                    std::string_view table, const arrow::RecordBatch& batch) {
  if (batch.num_rows() == 0) return std::uint64_t{0};
  std::vector<std::string> columns;
  for (const auto& f : batch.schema()->fields()) columns.push_back(f->name());
  std::int64_t per = rows_per_statement(dialect.max_bind_params(), columns.size() + 1);
  std::uint64_t total = 0;
  for (std::int64_t at = 0; at < batch.num_rows(); at += per) {
    std::int64_t n = std::min(per, batch.num_rows() - at);
    CatalogArgs args;
    if (auto st = append_row_arguments(args, batch, at, n, conn.tenant()); !st)
      return std::unexpected(std::move(st.error()));
    auto done = conn.execute(dialect.insert(table, columns, static_cast<std::size_t>(n)), args);
    if (!done) return std::unexpected(std::move(done.error()));
    total += *done;
  }
  return total;
}

BResult<std::uint64_t> write_batch(CatalogConn& conn, const MutableTableDialect& dialect,
                                   const MutableTableDefinition& definition,
                                   const arrow::RecordBatch& batch,
                                   const std::optional<arrow::RecordBatch>& keys) {
  if (keys && keys->num_rows() > 0) {
    std::int64_t per = rows_per_statement(dialect.max_bind_params(), keys->num_columns());
    for (std::int64_t at = 0; at < keys->num_rows(); at += per) {
      std::int64_t n = std::min(per, keys->num_rows() - at);
      std::string predicate = fmt::format("{} AND {}", key_in_predicate(definition.primary_key, n),
                                          owned_rows_filter(conn.tenant()));
      CatalogArgs args;
      if (auto st = append_row_arguments(args, *keys, at, n, std::nullopt); !st)
        return std::unexpected(std::move(st.error()));
      auto done = conn.execute(dialect.delete_rows(definition.id, predicate), args);
      if (!done) return std::unexpected(std::move(done.error()));
    }
  }
  return insert_batch(conn, dialect, definition.id, batch);
}

BResult<std::vector<arrow::Array>> read_mutable_rows(
    CatalogConn& conn, const MutableTableDialect& dialect, const MutableTableDefinition& definition,
    const std::vector<ColumnSpec>& extra, std::optional<std::string_view> where,
    const CatalogArgs& args, std::string_view suffix) {
  std::vector<ColumnSpec> specs;
  for (const auto& f : definition.schema->fields()) specs.push_back({f->name(), f->type()});
  for (const auto& s : extra) specs.push_back(s);
  std::vector<std::string> names;
  for (const auto& s : specs) names.push_back(s.name);
  auto set = conn.query(
      dialect.select(definition.id, names, where, std::nullopt) + std::string(suffix), args);
  if (!set) return std::unexpected(std::move(set.error()));
  // A row of a type the reader cannot read fails when it is met; a type
  // that cannot be built fails whether or not a row was read.
  if (!set->rows.empty()) {
    for (const auto& s : specs) {
      if (!readable(*s.type))
        return std::unexpected(
            execution(fmt::format("mutable-table scan: column {} has unsupported Arrow type {}",
                                  s.name, s.type->to_string())));
    }
  }
  for (const auto& s : specs) {
    if (!buildable(*s.type))
      return std::unexpected(execution(
          fmt::format("Invalid argument error: mutable-table scan cannot materialise Arrow type {}",
                      s.type->to_string())));
  }
  std::vector<arrow::Array> out;
  for (std::size_t c = 0; c < specs.size(); ++c) {
    auto a = build_column(*set, c, specs[c]);
    if (!a) return std::unexpected(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

arrow::RecordBatch count_batch(std::uint64_t n) {
  auto a = arrow::make_array<std::uint64_t>(arrow::uint64(), {n});
  return *arrow::RecordBatch::make(count_schema(), {std::move(*a)});
}

std::string_view to_string(RewriteKind kind) {
  return kind == RewriteKind::Delete ? "Delete" : "Update";
}

std::string render_key_text(const arrow::RecordBatch& key) {
  std::string out = "(";
  for (std::size_t c = 0; c < key.num_columns(); ++c) {
    if (c) out += ", ";
    out += key.column(c).value_to_string(0);
  }
  return out + ")";
}

// Rows are told apart by their whole content rather than by key: a
// tenant's row and a row of no tenant may share a key.
Result<std::pair<arrow::RecordBatch, std::optional<arrow::RecordBatch>>> dedupe_rewrite_rows(
    const MutableTableDefinition& definition, const arrow::RecordBatch& selected,
    const std::optional<arrow::RecordBatch>& replacement) {
  auto lifted = [](BackendError e) { return fail(TavroError::backend(std::move(e))); };
  auto rows = encoded(selected);
  if (!rows) return lifted(std::move(rows.error()));
  auto values = replacement ? encoded(*replacement) : rows;
  if (!values) return lifted(std::move(values.error()));
  std::unordered_map<std::string_view, std::int64_t> first;
  std::vector<std::int64_t> kept;
  for (std::int64_t i = 0; i < selected.num_rows(); ++i) {
    auto [it, fresh] = first.emplace(rows->row(i), i);
    if (fresh) {
      kept.push_back(i);
    } else if (values->row(it->second) != values->row(i)) {
      auto keys = project_columns(definition.primary_key, selected.slice(i, 1));
      if (!keys) return lifted(std::move(keys.error()));
      return fail(
          mutable_error(MutableTableError::AmbiguousUpdate{definition.id, render_key_text(*keys)}));
    }
  }
  if (kept.size() == static_cast<std::size_t>(selected.num_rows()))
    return std::pair{selected, replacement};
  std::vector<std::optional<std::int64_t>> idx(kept.begin(), kept.end());
  auto indices = arrow::make_array<std::int64_t>(arrow::int64(), idx);
  if (!indices) return fail(indices.error());
  auto s = arrow::take_batch(selected, *indices);
  if (!s) return fail(s.error());
  std::optional<arrow::RecordBatch> r;
  if (replacement) {
    auto taken = arrow::take_batch(*replacement, *indices);
    if (!taken) return fail(taken.error());
    r = std::move(*taken);
  }
  return std::pair{std::move(*s), std::move(r)};
}

BResult<RewriteOutcome> apply_row_rewrite(CatalogConn& conn,
                                          const MutableTableDefinition& definition,
                                          const MutableTableDialect& dialect,
                                          const std::optional<TenantId>& tenant,
                                          const arrow::RecordBatch& selected,
                                          const std::optional<arrow::RecordBatch>& replacement) {
  conn.set_tenant(tenant);
  auto keys = project_columns(definition.primary_key, selected);
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::string filter = visible_rows_filter(tenant);

  // The current rows of the selected keys, with whether the caller owns each.
  std::vector<arrow::RecordBatch> current;
  std::vector<bool> owned;
  std::int64_t per = rows_per_statement(dialect.max_bind_params(), definition.primary_key.size());
  for (std::int64_t at = 0; at < keys->num_rows(); at += per) {
    std::int64_t n = std::min(per, keys->num_rows() - at);
    CatalogArgs args;
    if (auto st = append_row_arguments(args, *keys, at, n, std::nullopt); !st)
      return std::unexpected(std::move(st.error()));
    std::string where =
        fmt::format("{} AND {}", key_in_predicate(definition.primary_key, n), filter);
    auto arrays =
        read_mutable_rows(conn, dialect, definition, {{"tenant_id", arrow::utf8()}}, where, args);
    if (!arrays) return std::unexpected(std::move(arrays.error()));
    arrow::Array tenants = arrays->back();
    arrays->pop_back();
    for (std::int64_t r = 0; r < tenants.length(); ++r)
      owned.push_back(tenants.is_null(r) != tenant.has_value());
    auto batch = arrow_result(
        arrow::RecordBatch::make(definition.schema, std::move(*arrays), tenants.length()));
    if (!batch) return std::unexpected(std::move(batch.error()));
    current.push_back(std::move(*batch));
  }
  auto all = arrow_result(arrow::concatenate_batches(definition.schema, current));
  if (!all) return std::unexpected(std::move(all.error()));

  // Compare: a selected row is current when a row of the same content
  // still stands; it is the caller's to change only when the caller owns it.
  auto now = encoded(*all);
  if (!now) return std::unexpected(std::move(now.error()));
  auto was = encoded(selected);
  if (!was) return std::unexpected(std::move(was.error()));
  std::unordered_map<std::string_view, std::uint8_t> standing;  // row -> bit 1 owned, bit 2 shared
  standing.reserve(static_cast<std::size_t>(all->num_rows()));
  for (std::int64_t r = 0; r < all->num_rows(); ++r)
    standing[now->row(r)] |= owned[static_cast<std::size_t>(r)] ? 1 : 2;
  std::uint64_t changed = 0;
  std::vector<std::optional<bool>> mine;
  mine.reserve(static_cast<std::size_t>(selected.num_rows()));
  for (std::int64_t i = 0; i < selected.num_rows(); ++i) {
    auto it = standing.find(was->row(i));
    if (it == standing.end()) ++changed;
    mine.push_back(it != standing.end() && (it->second & 1));
  }
  if (changed > 0) return RewriteOutcome{true, changed};

  auto mask = arrow::make_bool_array(mine);
  if (!mask) return std::unexpected(execution(mask.error().display()));
  auto doomed = arrow_result(arrow::filter_batch(*keys, *mask));
  if (!doomed) return std::unexpected(std::move(doomed.error()));
  arrow::RecordBatch fresh;
  if (replacement) {
    auto kept = arrow_result(arrow::filter_batch(*replacement, *mask));
    if (!kept) return std::unexpected(std::move(kept.error()));
    fresh = std::move(*kept);
  } else {
    auto empty = arrow_result(arrow::concatenate_batches(definition.schema, {}));
    if (!empty) return std::unexpected(std::move(empty.error()));
    fresh = std::move(*empty);
  }
  auto written = write_batch(conn, dialect, definition, fresh, *doomed);
  if (!written) return std::unexpected(std::move(written.error()));
  return RewriteOutcome{false, static_cast<std::uint64_t>(doomed->num_rows())};
}

namespace {

// After the backend refused a write for its unique key: the first key the
// written rows give twice, or that a row the tenant already owns holds
// (`freed`: keys the write removed before inserting, which no longer
// count). Read apart from the failed transaction, which the backend may
// have left unusable; nullopt when no such key is found.
std::optional<std::string> first_taken_key(const MutableTableDialect& dialect,
                                           const MutableTableDefinition& definition,
                                           const std::optional<TenantId>& tenant,
                                           const std::vector<arrow::RecordBatch>& batches,
                                           const std::optional<arrow::RecordBatch>& freed) {
  std::vector<arrow::RecordBatch> keys;
  for (const auto& batch : batches) {
    auto k = project_columns(definition.primary_key, batch);
    if (!k) return std::nullopt;
    keys.push_back(std::move(*k));
  }
  std::vector<arrow::RowKeys> encodings;
  std::unordered_set<std::string> seen;
  for (const auto& k : keys) {
    auto e = encoded(k);
    if (!e) return std::nullopt;
    for (std::int64_t r = 0; r < k.num_rows(); ++r) {
      if (!seen.emplace(e->row(static_cast<std::size_t>(r))).second)
        return render_key_text(k.slice(r, 1));
    }
    encodings.push_back(std::move(*e));
  }
  std::unordered_set<std::string> released;
  if (freed) {
    auto e = encoded(*freed);
    if (!e) return std::nullopt;
    for (std::int64_t r = 0; r < freed->num_rows(); ++r)
      released.emplace(e->row(static_cast<std::size_t>(r)));
  }
  auto found = dialect.catalog().transaction(
      true, catalog::CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::optional<std::string>> {
        conn.set_tenant(tenant);
        const std::int64_t per =
            rows_per_statement(dialect.max_bind_params(), definition.primary_key.size());
        for (const auto& k : keys) {
          for (std::int64_t at = 0; at < k.num_rows(); at += per) {
            const std::int64_t n = std::min(per, k.num_rows() - at);
            CatalogArgs args;
            if (auto st = append_row_arguments(args, k, at, n, std::nullopt); !st)
              return std::unexpected(std::move(st.error()));
            const std::string where =
                fmt::format("{} AND {}", key_in_predicate(definition.primary_key, n),
                            owned_rows_filter(tenant));
            auto arrays = read_mutable_rows(conn, dialect, definition, {}, where, args);
            if (!arrays) return std::unexpected(std::move(arrays.error()));
            const std::int64_t rows = arrays->empty() ? 0 : arrays->front().length();
            auto stored =
                arrow_result(arrow::RecordBatch::make(definition.schema, std::move(*arrays), rows));
            if (!stored) return std::unexpected(std::move(stored.error()));
            auto held = project_columns(definition.primary_key, *stored);
            if (!held) return std::unexpected(std::move(held.error()));
            auto e = encoded(*held);
            if (!e) return std::unexpected(std::move(e.error()));
            for (std::int64_t r = 0; r < held->num_rows(); ++r) {
              if (!released.contains(std::string(e->row(static_cast<std::size_t>(r)))))
                return std::optional<std::string>(render_key_text(held->slice(r, 1)));
            }
          }
        }
        return std::optional<std::string>();
      });
  if (!found) return std::nullopt;
  return *found;
}

// A unique-key refusal of the backend, in the table's terms.
TavroError write_refusal(BackendError error, const MutableTableDialect& dialect,
                         const MutableTableDefinition& definition,
                         const std::optional<TenantId>& tenant,
                         const std::vector<arrow::RecordBatch>& batches,
                         const std::optional<arrow::RecordBatch>& freed) {
  if (!error.is<BackendError::Constraint>()) return TavroError::backend(std::move(error));
  auto key = first_taken_key(dialect, definition, tenant, batches, freed);
  return mutable_error(MutableTableError::DuplicateKey{definition.id, key.value_or("")});
}

}  // namespace

Result<arrow::RecordBatch> MutableTableProvider::scan(const db::MutableScanTenancy& tenancy) const {
  std::optional<std::string> filter;
  if (!tenancy.unscoped) filter = visible_rows_filter(tenancy.tenant);
  auto arrays = dialect_->catalog().transaction(
      true, catalog::CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
        return read_mutable_rows(conn, *dialect_, *definition_, {},
                                 filter ? std::optional<std::string_view>(*filter) : std::nullopt,
                                 {});
      });
  if (!arrays) return fail(TavroError::backend(std::move(arrays.error())));
  std::int64_t rows = arrays->empty() ? 0 : arrays->front().length();
  return arrow::RecordBatch::make(definition_->schema, std::move(*arrays), rows);
}

Result<std::uint64_t> MutableTableProvider::write(const std::vector<arrow::RecordBatch>& batches,
                                                  bool replace,
                                                  const std::optional<TenantId>& tenant) const {
  auto total = dialect_->catalog().transaction(
      false, catalog::CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::uint64_t> {
        conn.set_tenant(tenant);
        std::uint64_t sum = 0;
        for (const auto& batch : batches) {
          std::optional<arrow::RecordBatch> keys;
          if (replace) {
            auto k = project_columns(definition_->primary_key, batch);
            if (!k) return std::unexpected(std::move(k.error()));
            keys = std::move(*k);
          }
          auto n = write_batch(conn, *dialect_, *definition_, batch, keys);
          if (!n) return std::unexpected(std::move(n.error()));
          sum += *n;
        }
        return sum;
      });
  if (!total) {
    // A REPLACE frees the keys it writes; only a key given twice collides.
    std::optional<arrow::RecordBatch> freed;
    if (replace) {
      std::vector<arrow::RecordBatch> keys;
      for (const auto& batch : batches) {
        auto k = project_columns(definition_->primary_key, batch);
        if (k) keys.push_back(std::move(*k));
      }
      if (!keys.empty()) {
        auto all = arrow::concatenate_batches(keys.front().schema(), keys);
        if (all) freed = std::move(*all);
      }
    }
    return fail(
        write_refusal(std::move(total.error()), *dialect_, *definition_, tenant, batches, freed));
  }
  return *total;
}

Result<std::uint64_t> MutableTableProvider::truncate(const std::optional<TenantId>& tenant) const {
  auto n = dialect_->catalog().transaction(
      false, catalog::CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
        conn.set_tenant(tenant);
        return conn.execute(dialect_->delete_rows(definition_->id, owned_rows_filter(tenant)));
      });
  if (!n) return fail(TavroError::backend(std::move(n.error())));
  return *n;
}

// The retry of a serialization failure is the catalog's own retrying
// transaction; a changed selected row is never retried, the statement is.
Result<std::uint64_t> MutableTableProvider::rewrite(
    const arrow::RecordBatch& selected, const std::optional<arrow::RecordBatch>& replacement,
    const std::optional<TenantId>& tenant) const {
  auto rows = dedupe_rewrite_rows(*definition_, selected, replacement);
  if (!rows) return fail(std::move(rows.error()));
  auto outcome = dialect_->catalog().transaction_with_retry([&](CatalogConn& conn) {
    return apply_row_rewrite(conn, *definition_, *dialect_, tenant, rows->first, rows->second);
  });
  if (!outcome) {
    // An UPDATE that moves a row onto a key: the selected rows' own keys
    // are freed by the rewrite.
    if (!rows->second) return fail(TavroError::backend(std::move(outcome.error())));
    auto freed = project_columns(definition_->primary_key, rows->first);
    return fail(
        write_refusal(std::move(outcome.error()), *dialect_, *definition_, tenant, {*rows->second},
                      freed ? std::optional<arrow::RecordBatch>(std::move(*freed)) : std::nullopt));
  }
  if (outcome->conflict)
    return fail(mutable_error(MutableTableError::WriteConflict{definition_->id, outcome->rows}));
  return outcome->rows;
}

std::shared_ptr<MutableTableStore> MutableTableStore::of(const db::Session& session) {
  return std::dynamic_pointer_cast<MutableTableStore>(session.mutable_tables()->store());
}

Result<std::shared_ptr<MutableTableStore>> MutableTableStore::open(db::Session& session,
                                                                   catalog::Catalog catalog) {
  auto dialect = mutable_dialect_for(catalog);
  auto store = std::make_shared<MutableTableStore>(std::move(catalog), std::move(dialect));
  auto definitions = store->load_all();
  if (!definitions) return fail(std::move(definitions.error()));
  for (auto& d : *definitions) {
    if (auto st = session.register_mutable_table(store->provider(std::move(d))); !st)
      return fail(std::move(st.error()));
  }
  session.mutable_tables()->set_store(store);
  return store;
}

Result<MutableDefinitionPtr> decode_mutable_definition(
    const catalog::MutableTableRow& row, const std::vector<catalog::MutableIndexRow>& index_rows) {
  if (auto st = check_mutable_table_id(row.id); !st) return fail(std::move(st.error()));
  auto definition = std::make_shared<MutableTableDefinition>();
  definition->id = row.id;
  for (const auto& ir : index_rows) {
    MutableIndex index{ir.index_name, {}, ir.is_unique != 0};
    auto parsed = nlohmann::json::parse(ir.columns, nullptr, false);
    bool ok = parsed.is_array();
    if (ok) {
      for (const auto& c : parsed) {
        if (!c.is_string()) {
          ok = false;
          break;
        }
        index.columns.push_back(c.get<std::string>());
      }
    }
    if (!ok)
      return fail(mutable_error(MutableTableError::Schema{
          fmt::format("index columns JSON: not a JSON array of strings: {}", ir.columns)}));
    definition->indexes.push_back(std::move(index));
  }
  auto schema = decode_table_schema(row.schema_json);
  if (!schema) return fail(mutable_error(MutableTableError::Schema{schema.error().display()}));
  definition->schema = std::move(*schema);
  auto pk = nlohmann::json::parse(row.primary_key, nullptr, false);
  if (!pk.is_array())
    return fail(mutable_error(MutableTableError::Schema{"primary_key: not a JSON array"}));
  for (const auto& k : pk) {
    if (!k.is_string())
      return fail(mutable_error(MutableTableError::Schema{"primary_key: not a JSON array"}));
    definition->primary_key.push_back(k.get<std::string>());
  }
  if (row.tenant_id) {
    auto t = parse_tenant_id(*row.tenant_id);
    if (!t) return fail(mutable_error(MutableTableError::Schema{"tenant_id: not a tenant id"}));
    definition->tenant = *t;
  }
  definition->user_metadata = row.user_metadata;
  definition->order_column = row.order_column;
  return MutableDefinitionPtr(std::move(definition));
}

Result<std::vector<MutableDefinitionPtr>> MutableTableStore::load_all() const {
  auto backend = [](BackendError e) {
    return fail(mutable_error(MutableTableError::Backend{e.display()}));
  };
  auto rows = catalog_.transaction(
      true, catalog::CatalogIsolation::ReadCommitted,
      [](CatalogConn& conn) { return catalog::MutableRepo::list_all_tables(conn); });
  if (!rows) return backend(std::move(rows.error()));
  std::vector<MutableDefinitionPtr> out;
  for (const auto& row : *rows) {
    if (auto st = check_mutable_table_id(row.id); !st) return fail(std::move(st.error()));
    auto index_rows = catalog_.transaction(
        true, catalog::CatalogIsolation::ReadCommitted,
        [&](CatalogConn& conn) { return catalog::MutableRepo::load_index_rows(conn, row.id); });
    if (!index_rows) return backend(std::move(index_rows.error()));
    auto definition = decode_mutable_definition(row, *index_rows);
    if (!definition) return fail(std::move(definition.error()));
    out.push_back(std::move(*definition));
  }
  return out;
}

Result<std::string> MutableTableStore::create_table(db::Session& session,
                                                    MutableTableDefinition definition,
                                                    bool system_table) const {
  if (!system_table && is_reserved_table_name(definition.id)) {
    return fail(
        mutable_error(MutableTableError::Schema{reserved_table_name_refusal(definition.id)}));
  }
  if (auto st = validate_mutable_definition(definition); !st) return fail(std::move(st.error()));
  if (auto json = catalog::encode_table_schema_json(*definition.schema); !json)
    return fail(mutable_error(MutableTableError::Schema{json.error()}));
  auto shared = std::make_shared<const MutableTableDefinition>(std::move(definition));
  const auto& d = *shared;
  bool exists = false;
  auto created = catalog_.transaction(
      false, catalog::CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<void> {
        CatalogArgs id;
        id.push(CatalogValue::text(d.id));
        auto found = conn.query("SELECT id FROM mutable_tables WHERE id = $1", id);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!found->rows.empty()) {
          exists = true;
          return {};
        }
        return create_mutable_table_steps(conn, *dialect_, d);
      });
  // A creation that lost a race to another creator of the same id meets
  // the definitions' primary key.
  if (!created && created.error().is<BackendError::Constraint>()) exists = true;
  if (!created && !exists)
    return fail(mutable_error(MutableTableError::Backend{created.error().display()}));
  if (exists) return fail(mutable_error(MutableTableError::AlreadyExists{d.id}));
  if (auto st = session.register_mutable_table(provider(shared)); !st)
    return fail(std::move(st.error()));
  return d.id;
}

Status MutableTableStore::drop_table(db::Session& session, std::string_view id,
                                     const std::optional<TenantId>& tenant) const {
  auto dropped = catalog_.transaction(
      false, catalog::CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) { return drop_mutable_table_steps(conn, *dialect_, id, tenant); });
  if (!dropped) return fail(mutable_error(MutableTableError::Backend{dropped.error().display()}));
  // Nothing of the caller's own was there: whatever the caller could see
  // (a shared table) stays mapped for everyone.
  if (!*dropped) return fail(mutable_error(MutableTableError::NotFound{std::string(id)}));
  return session.unregister_mutable_table(id);
}

}  // namespace tavro::store
