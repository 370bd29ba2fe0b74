// Subscribe predicates through the query engine: parsed and bound against
// the topic's schema once, checked form by form, then evaluated in memory
// over each batch by the engine's expression executor. The text never
// becomes part of a statement.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "db/trigger/trigger.h"
#include "platform/engine/duckdb_access.h"

#include <duckdb/catalog/catalog.hpp>
#include <duckdb/catalog/catalog_entry/aggregate_function_catalog_entry.hpp>
#include <duckdb/execution/expression_executor.hpp>
#include <duckdb/parser/expression/list.hpp>
#include <duckdb/parser/parsed_expression_iterator.hpp>
#include <duckdb/parser/parser.hpp>
#include <duckdb/planner/binder.hpp>
#include <duckdb/planner/expression/list.hpp>
#include <duckdb/planner/expression_binder/where_binder.hpp>
#include <duckdb/planner/expression_iterator.hpp>

namespace tavro::trigger {
namespace {

TriggerError parse_error(std::string text) {
  return TriggerError::PredicateParse{std::move(text)};
}
TriggerError unsupported(std::string text) {
  return TriggerError::PredicateUnsupported{std::move(text)};
}
TriggerError eval_error(std::string text) {
  return TriggerError::PredicateEval{std::move(text)};
}

std::string engine_message(const std::exception& e) {
  return duckdb::ErrorData(e).Message();
}

// Unicode white space at either end.
std::string_view trim(std::string_view s) {
  auto is_space_at = [](std::string_view t, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    len = 1;
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
    // U+0085, U+00A0
    if (c == 0xc2 && i + 1 < t.size()) {
      unsigned char d = static_cast<unsigned char>(t[i + 1]);
      len = 2;
      return d == 0x85 || d == 0xa0;
    }
    // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    if ((c == 0xe1 || c == 0xe2 || c == 0xe3) && i + 2 < t.size()) {
      unsigned char d = static_cast<unsigned char>(t[i + 1]);
      unsigned char f = static_cast<unsigned char>(t[i + 2]);
      len = 3;
      if (c == 0xe1) return d == 0x9a && f == 0x80;
      if (c == 0xe3) return d == 0x80 && f == 0x80;
      if (d == 0x80) return f <= 0x8a || f == 0xa8 || f == 0xa9 || f == 0xaf;
      if (d == 0x81) return f == 0x9f;
    }
    return false;
  };
  std::size_t len = 0;
  while (!s.empty() && is_space_at(s, 0, len)) s.remove_prefix(len);
  for (;;) {
    bool found = false;
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      std::size_t at = s.size() - back;
      if (is_space_at(s, at, len) && at + len == s.size()) {
        s.remove_suffix(len);
        found = true;
        break;
      }
    }
    if (!found) break;
  }
  return s;
}

// The deepest nesting of parentheses outside quotes: the parser recurses
// on it before any bound check could look.
std::size_t paren_depth(std::string_view s) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  char quote = 0;
  for (char c : s) {
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

duckdb::LogicalType engine_type(const arrow::DataType& t) {
  using duckdb::LogicalType;
  switch (t.id()) {
    case arrow::TypeId::Boolean: return LogicalType::BOOLEAN;
    case arrow::TypeId::Int8: return LogicalType::TINYINT;
    case arrow::TypeId::Int16: return LogicalType::SMALLINT;
    case arrow::TypeId::Int32: return LogicalType::INTEGER;
    case arrow::TypeId::Int64: return LogicalType::BIGINT;
    case arrow::TypeId::UInt8: return LogicalType::UTINYINT;
    case arrow::TypeId::UInt16: return LogicalType::USMALLINT;
    case arrow::TypeId::UInt32: return LogicalType::UINTEGER;
    case arrow::TypeId::UInt64: return LogicalType::UBIGINT;
    case arrow::TypeId::Float32: return LogicalType::FLOAT;
    case arrow::TypeId::Float64: return LogicalType::DOUBLE;
    case arrow::TypeId::Utf8: return LogicalType::VARCHAR;
    case arrow::TypeId::Binary: return LogicalType::BLOB;
    default: return LogicalType::INVALID;
  }
}

// The names the engine reports for the planned calls of the five allowed
// functions, and the operators the engine binds as functions.
bool allowed_function(const std::string& lower) {
  static constexpr std::array<std::string_view, 7> kAllowed = {
      "lower", "upper", "length", "ends_with", "starts_with", "suffix", "prefix"};
  for (auto n : kAllowed)
    if (lower == n) return true;
  return false;
}
bool operator_function(const std::string& name) {
  // Arithmetic and string concatenation, bound as functions.
  static constexpr std::array<std::string_view, 13> kOps = {"+", "-",  "*", "/", "//", "%", "**",
                                                            "^", "||", "&", "|", "<<", ">>"};
  for (auto n : kOps)
    if (name == n) return true;
  return false;
}
bool like_function(const std::string& name) {
  // LIKE, ILIKE and their negations (also with ESCAPE); SIMILAR TO.
  static constexpr std::array<std::string_view, 9> kLike = {"~~",
                                                            "!~~",
                                                            "~~*",
                                                            "!~~*",
                                                            "like_escape",
                                                            "not_like_escape",
                                                            "ilike_escape",
                                                            "not_ilike_escape",
                                                            "regexp_full_match"};
  for (auto n : kLike)
    if (name == n) return true;
  return false;
}

std::optional<TriggerError> validate(const duckdb::Expression& e, std::size_t depth) {
  using duckdb::ExpressionClass;
  if (depth > kMaxPredicateDepth)
    return unsupported(fmt::format("predicate nests deeper than {} levels", kMaxPredicateDepth));
  auto children = [&]() -> std::optional<TriggerError> {
    std::optional<TriggerError> first;
    duckdb::ExpressionIterator::EnumerateChildren(e, [&](const duckdb::Expression& child) {
      if (!first) first = validate(child, depth + 1);
    });
    return first;
  };
  switch (e.GetExpressionClass()) {
    case ExpressionClass::BOUND_COLUMN_REF:
    case ExpressionClass::BOUND_REF:
    case ExpressionClass::BOUND_CONSTANT:
    case ExpressionClass::BOUND_PARAMETER: return std::nullopt;
    case ExpressionClass::BOUND_COMPARISON:
    case ExpressionClass::BOUND_CONJUNCTION:
    case ExpressionClass::BOUND_OPERATOR:
    case ExpressionClass::BOUND_BETWEEN:
    case ExpressionClass::BOUND_CAST: return children();
    case ExpressionClass::BOUND_FUNCTION: {
      const auto& f = e.Cast<duckdb::BoundFunctionExpression>();
      const std::string& name = f.function.name;
      if (!operator_function(name) && !like_function(name)) {
        std::string lower = duckdb::StringUtil::Lower(name);
        if (!allowed_function(lower))
          return unsupported(
              fmt::format("function `{}` is not in the subscribe-predicate whitelist", lower));
      }
      return children();
    }
    case ExpressionClass::BOUND_CASE:
      return unsupported("CASE expressions are not allowed in subscribe predicates");
    case ExpressionClass::BOUND_AGGREGATE:
      return unsupported("aggregate functions are not allowed in subscribe predicates");
    case ExpressionClass::BOUND_WINDOW:
      return unsupported("window functions are not allowed in subscribe predicates");
    case ExpressionClass::BOUND_SUBQUERY:
      return unsupported("subqueries are not allowed in subscribe predicates");
    default:
      return unsupported(
          fmt::format("expression form is not allowed in subscribe predicates: {}", e.ToString()));
  }
}

// The predicate's parse, checked before anything binds it: the binder runs
// parts of what it binds (a subquery's AT clause, a setting a function
// reads) and its errors name what it looked up elsewhere ("Did you mean"
// another tenant's table), so only the topic's own columns, the allowed
// functions and the plain forms of a row condition ever reach it.
class ParsedCheck {
 public:
  ParsedCheck(duckdb::ClientContext& context, const duckdb::vector<std::string>& names)
      : context_(context) {
    for (const auto& n : names) columns_.push_back(duckdb::StringUtil::Lower(n));
  }

  std::optional<TriggerError> check(const duckdb::ParsedExpression& e) {
    using E = duckdb::ExpressionClass;
    switch (e.GetExpressionClass()) {
      case E::CONSTANT: return std::nullopt;
      case E::COLUMN_REF: return column(e.Cast<duckdb::ColumnRefExpression>());
      case E::FUNCTION: {
        const auto& f = e.Cast<duckdb::FunctionExpression>();
        if (auto bad = function(f)) return bad;
        break;
      }
      case E::COMPARISON:
      case E::CONJUNCTION:
      case E::OPERATOR:
      case E::BETWEEN:
      case E::CAST: break;
      case E::CASE: return unsupported("CASE expressions are not allowed in subscribe predicates");
      case E::WINDOW:
        return unsupported("window functions are not allowed in subscribe predicates");
      case E::SUBQUERY: return unsupported("subqueries are not allowed in subscribe predicates");
      default:
        return unsupported(fmt::format("expression form is not allowed in subscribe predicates: {}",
                                       e.ToString()));
    }
    std::optional<TriggerError> first;
    duckdb::ParsedExpressionIterator::EnumerateChildren(e,
                                                        [&](const duckdb::ParsedExpression& child) {
                                                          if (!first) first = check(child);
                                                        });
    return first;
  }

 private:
  // A topic column, bare or as `topic.column`; a struct field after it is
  // the column's own.
  std::optional<TriggerError> column(const duckdb::ColumnRefExpression& c) {
    const auto& parts = c.column_names;
    auto known = [&](const std::string& name) {
      return std::find(columns_.begin(), columns_.end(), duckdb::StringUtil::Lower(name)) !=
             columns_.end();
    };
    if (!parts.empty() && known(parts[0])) return std::nullopt;
    if (parts.size() >= 2 && duckdb::StringUtil::Lower(parts[0]) == "topic" && known(parts[1]))
      return std::nullopt;
    return parse_error(fmt::format("`{}` is not a column of the topic", c.ToString()));
  }

  std::optional<TriggerError> function(const duckdb::FunctionExpression& f) {
    const std::string lower = duckdb::StringUtil::Lower(f.function_name);
    const bool qualified = !f.catalog.empty() || !f.schema.empty();
    if (!qualified && (operator_function(f.function_name) || like_function(f.function_name) ||
                       allowed_function(lower)))
      return std::nullopt;
    if (!qualified && aggregate(lower))
      return unsupported("aggregate functions are not allowed in subscribe predicates");
    return unsupported(
        fmt::format("function `{}` is not in the subscribe-predicate whitelist", lower));
  }

  // Whether the engine's own functions hold an aggregate of the name; it is
  // looked up there only, never in a way that suggests a name.
  bool aggregate(const std::string& lower) {
    try {
      return duckdb::Catalog::GetEntry<duckdb::AggregateFunctionCatalogEntry>(
                 context_, SYSTEM_CATALOG, DEFAULT_SCHEMA, lower,
                 duckdb::OnEntryNotFound::RETURN_NULL) != nullptr;
    } catch (const std::exception&) {
      return false;  // a function of another kind
    }
  }

  duckdb::ClientContext& context_;
  std::vector<std::string> columns_;
};

// Column references become positions in the chunk the executor is given.
void to_references(duckdb::unique_ptr<duckdb::Expression>& e) {
  if (e->GetExpressionClass() == duckdb::ExpressionClass::BOUND_COLUMN_REF) {
    auto& ref = e->Cast<duckdb::BoundColumnRefExpression>();
    e = duckdb::make_uniq<duckdb::BoundReferenceExpression>(ref.return_type,
                                                            ref.binding.column_index);
    return;
  }
  duckdb::ExpressionIterator::EnumerateChildren(
      *e, [](duckdb::unique_ptr<duckdb::Expression>& child) { to_references(child); });
}

// Rows [offset, offset + count) of one Arrow column into an engine vector.
void fill_vector(duckdb::Vector& v, const arrow::Array& a, std::int64_t offset,
                 std::int64_t count) {
  auto& validity = duckdb::FlatVector::Validity(v);
  auto put = [&]<typename T>(T) {
    auto* out = duckdb::FlatVector::GetData<T>(v);
    for (std::int64_t i = 0; i < count; ++i) out[i] = a.value<T>(offset + i);
  };
  switch (a.type()->id()) {
    case arrow::TypeId::Boolean: {
      auto* out = duckdb::FlatVector::GetData<bool>(v);
      for (std::int64_t i = 0; i < count; ++i) out[i] = a.bool_value(offset + i);
      break;
    }
    case arrow::TypeId::Int8: put(std::int8_t{}); break;
    case arrow::TypeId::Int16: put(std::int16_t{}); break;
    case arrow::TypeId::Int32: put(std::int32_t{}); break;
    case arrow::TypeId::Int64: put(std::int64_t{}); break;
    case arrow::TypeId::UInt8: put(std::uint8_t{}); break;
    case arrow::TypeId::UInt16: put(std::uint16_t{}); break;
    case arrow::TypeId::UInt32: put(std::uint32_t{}); break;
    case arrow::TypeId::UInt64: put(std::uint64_t{}); break;
    case arrow::TypeId::Float32: put(float{}); break;
    case arrow::TypeId::Float64: put(double{}); break;
    default: {
      auto* out = duckdb::FlatVector::GetData<duckdb::string_t>(v);
      for (std::int64_t i = 0; i < count; ++i) {
        if (a.is_null(offset + i)) continue;
        auto bytes = a.bytes(offset + i);
        out[i] = duckdb::StringVector::AddStringOrBlob(v, bytes.data(), bytes.size());
      }
      break;
    }
  }
  if (a.null_count() > 0) {
    for (std::int64_t i = 0; i < count; ++i)
      if (a.is_null(offset + i)) validity.SetInvalid(static_cast<duckdb::idx_t>(i));
  }
}

class EnginePredicate final : public CompiledPredicate {
 public:
  EnginePredicate(std::string sql, std::unique_ptr<engine::Connection> conn,
                  duckdb::unique_ptr<duckdb::Expression> expression,
                  duckdb::vector<duckdb::LogicalType> types)
      : sql_(std::move(sql)),
        conn_(std::move(conn)),
        expression_(std::move(expression)),
        types_(std::move(types)) {}

  const std::string& sql() const override { return sql_; }

  TriggerResult<std::optional<arrow::RecordBatch>> apply(
      const arrow::RecordBatch& batch) const override {
    // The executor runs in the predicate's own engine context, which serves
    // one caller at a time.
    std::lock_guard lock(mu_);
    try {
      auto& context = *engine::duckdb_of(*conn_).context;
      if (expression_->IsFoldable()) {
        duckdb::Value value = duckdb::ExpressionExecutor::EvaluateScalar(context, *expression_);
        if (value.type().id() != duckdb::LogicalTypeId::BOOLEAN &&
            value.type().id() != duckdb::LogicalTypeId::SQLNULL) {
          return std::unexpected(eval_error(
              fmt::format("predicate produced non-boolean scalar {}", value.ToString())));
        }
        if (value.IsNull() || !value.GetValue<bool>()) return std::optional<arrow::RecordBatch>{};
        return std::optional<arrow::RecordBatch>{batch};
      }
      if (expression_->return_type.id() != duckdb::LogicalTypeId::BOOLEAN)
        return std::unexpected(eval_error("predicate did not produce Boolean array"));
      arrow::BooleanBuilder mask;
      duckdb::ExpressionExecutor executor(context, *expression_);
      duckdb::DataChunk chunk;
      chunk.Initialize(duckdb::Allocator::Get(context), types_);
      const std::int64_t n = batch.num_rows();
      for (std::int64_t at = 0; at < n; at += STANDARD_VECTOR_SIZE) {
        const std::int64_t count = std::min<std::int64_t>(STANDARD_VECTOR_SIZE, n - at);
        chunk.Reset();
        for (std::size_t c = 0; c < batch.num_columns(); ++c)
          fill_vector(chunk.data[c], batch.column(c), at, count);
        chunk.SetCardinality(static_cast<duckdb::idx_t>(count));
        duckdb::Vector result(duckdb::LogicalType::BOOLEAN);
        executor.ExecuteExpression(chunk, result);
        duckdb::UnifiedVectorFormat format;
        result.ToUnifiedFormat(static_cast<duckdb::idx_t>(count), format);
        auto* values = duckdb::UnifiedVectorFormat::GetData<bool>(format);
        for (std::int64_t i = 0; i < count; ++i) {
          auto k = format.sel->get_index(static_cast<duckdb::idx_t>(i));
          if (!format.validity.RowIsValid(k))
            mask.append_null();
          else
            mask.append(values[k]);
        }
      }
      auto mask_array = mask.finish();
      if (!mask_array) return std::unexpected(eval_error(mask_array.error().display()));
      auto kept = arrow::filter_batch(batch, *mask_array);
      if (!kept) return std::unexpected(eval_error(kept.error().display()));
      if (kept->num_rows() == 0) return std::optional<arrow::RecordBatch>{};
      return std::optional<arrow::RecordBatch>{std::move(*kept)};
    } catch (const std::exception& e) {
      return std::unexpected(eval_error(engine_message(e)));
    }
  }

 private:
  std::string sql_;
  std::unique_ptr<engine::Connection> conn_;
  duckdb::unique_ptr<duckdb::Expression> expression_;
  duckdb::vector<duckdb::LogicalType> types_;
  mutable std::mutex mu_;
};

}  // namespace

TriggerResult<std::shared_ptr<const CompiledPredicate>> compile_predicate(
    engine::Engine& engine, const arrow::Schema& schema, std::string_view text) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::shared_ptr<const CompiledPredicate>{};
  if (trimmed.size() > kMaxPredicateBytes)
    return std::unexpected(
        unsupported(fmt::format("predicate is longer than {} bytes", kMaxPredicateBytes)));
  if (paren_depth(trimmed) > kMaxPredicateDepth)
    return std::unexpected(
        unsupported(fmt::format("predicate nests deeper than {} levels", kMaxPredicateDepth)));
  duckdb::vector<std::string> names;
  duckdb::vector<duckdb::LogicalType> types;
  for (const auto& f : schema.fields()) {
    auto t = engine_type(*f->type());
    if (t.id() == duckdb::LogicalTypeId::INVALID)
      return std::unexpected(parse_error(fmt::format("column '{}' of type {} cannot be filtered",
                                                     f->name(), f->type()->to_string())));
    names.push_back(f->name());
    types.push_back(t);
  }
  auto conn = engine.connect();
  if (!conn) return std::unexpected(parse_error(conn.error().display()));
  std::string sql(trimmed);
  duckdb::unique_ptr<duckdb::Expression> bound;
  std::optional<TriggerError> refusal;
  try {
    auto parsed = duckdb::Parser::ParseExpressionList(sql);
    if (parsed.size() != 1)
      return std::unexpected(parse_error("a predicate is exactly one expression"));
    auto& context = *engine::duckdb_of(**conn).context;
    context.RunFunctionInTransaction([&] {
      if (auto bad = ParsedCheck(context, names).check(*parsed[0])) {
        refusal = std::move(*bad);
        return;
      }
      auto binder = duckdb::Binder::CreateBinder(context);
      binder->bind_context.AddGenericBinding(0, "topic", names, types);
      duckdb::WhereBinder where(*binder, context);
      // The result type is the predicate's own: a non-Boolean expression
      // compiles and fails when applied, rather than being cast.
      where.target_type = duckdb::LogicalType();
      try {
        bound = where.Bind(parsed[0]);
      } catch (const std::exception& e) {
        std::string message = engine_message(e);
        std::string lower = duckdb::StringUtil::Lower(message);
        if (lower.find("aggregate") != std::string::npos)
          refusal = unsupported("aggregate functions are not allowed in subscribe predicates");
        else if (lower.find("window") != std::string::npos)
          refusal = unsupported("window functions are not allowed in subscribe predicates");
        else
          refusal = parse_error(message);
      }
    });
  } catch (const std::exception& e) {
    return std::unexpected(parse_error(engine_message(e)));
  }
  if (refusal) return std::unexpected(std::move(*refusal));
  if (auto bad = validate(*bound, 1)) return std::unexpected(std::move(*bad));
  to_references(bound);
  return std::shared_ptr<const CompiledPredicate>(std::make_shared<EnginePredicate>(
      std::move(sql), std::move(*conn), std::move(bound), std::move(types)));
}

TriggerResult<std::optional<arrow::RecordBatch>> apply_predicate(const CompiledPredicate* predicate,
                                                                 const arrow::RecordBatch& batch) {
  if (!predicate) return std::optional<arrow::RecordBatch>{batch};
  return predicate->apply(batch);
}

}  // namespace tavro::trigger
