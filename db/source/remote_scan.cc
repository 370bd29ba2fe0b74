// The remote scan function and the pushdown of projections, filters and
// limits into the remote's own SQL. Includes DuckDB.

#include "db/source/remote_scan.h"

#include <fmt/format.h>

#include <cmath>
#include <duckdb/common/exception.hpp>
#include <duckdb/function/table_function.hpp>
#include <duckdb/main/config.hpp>
#include <duckdb/main/extension/extension_loader.hpp>
#include <duckdb/optimizer/optimizer_extension.hpp>
#include <duckdb/planner/expression/bound_between_expression.hpp>
#include <duckdb/planner/expression/bound_cast_expression.hpp>
#include <duckdb/planner/expression/bound_columnref_expression.hpp>
#include <duckdb/planner/expression/bound_comparison_expression.hpp>
#include <duckdb/planner/expression/bound_conjunction_expression.hpp>
#include <duckdb/planner/expression/bound_constant_expression.hpp>
#include <duckdb/planner/expression/bound_operator_expression.hpp>
#include <duckdb/planner/operator/logical_get.hpp>
#include <duckdb/planner/operator/logical_limit.hpp>

#include "base/quoting.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::source {
namespace {

using duckdb::Expression;
using duckdb::ExpressionClass;
using duckdb::ExpressionType;
using duckdb::LogicalTypeId;

struct ScanInfo final : public duckdb::TableFunctionInfo {
  std::shared_ptr<LentTables> tables;
};

struct BindData final : public duckdb::FunctionData {
  std::shared_ptr<const RemoteTable> table;
  // Conditions in the remote's SQL, joined by AND.
  std::vector<std::string> conditions;
  // Postgres: the values of $1, $2, ...
  std::vector<std::string> params;
  std::optional<std::uint64_t> limit;

  duckdb::unique_ptr<duckdb::FunctionData> Copy() const override {
    auto copy = duckdb::make_uniq<BindData>();
    copy->table = table;
    copy->conditions = conditions;
    copy->params = params;
    copy->limit = limit;
    return copy;
  }
  bool Equals(const duckdb::FunctionData& other) const override { return this == &other; }
};

bool is_postgres(const RemoteTable& t) {
  return t.pool->dialect() == RemoteDialect::Postgres;
}

std::string quote_name(const RemoteTable& t, std::string_view name) {
  return is_postgres(t) ? quote_ident(name) : quote_mysql_ident(name);
}

// The query for the columns (positions in the table; none: rows only).
RemoteQuery render_query(const BindData& bind, const std::vector<duckdb::column_t>& columns) {
  const auto& t = *bind.table;
  std::string select;
  for (auto c : columns) {
    select += select.empty() ? "" : ", ";
    select += quote_name(t, t.columns[c].name);
  }
  RemoteQuery q;
  q.sql = fmt::format("SELECT {} FROM {}.{}", select.empty() ? "1" : select,
                      quote_name(t, t.schema), quote_name(t, t.table));
  for (std::size_t i = 0; i < bind.conditions.size(); ++i)
    q.sql += (i == 0 ? " WHERE " : " AND ") + bind.conditions[i];
  if (bind.limit) q.sql += fmt::format(" LIMIT {}", *bind.limit);
  q.params = bind.params;
  return q;
}

// Renders filter expressions the remote answers as the engine does; a part
// that cannot be rendered leaves the whole expression to the engine.
class FilterRenderer {
 public:
  FilterRenderer(const BindData& bind, const duckdb::LogicalGet& get)
      : bind_(bind), get_(get), params_(bind.params) {}

  std::optional<std::string> render(const Expression& e) {
    switch (e.GetExpressionClass()) {
      case ExpressionClass::BOUND_CONJUNCTION: {
        auto& c = e.Cast<duckdb::BoundConjunctionExpression>();
        const char* op =
            e.GetExpressionType() == ExpressionType::CONJUNCTION_AND ? " AND " : " OR ";
        std::string out;
        for (const auto& child : c.children) {
          auto part = render(*child);
          if (!part) return std::nullopt;
          out += (out.empty() ? "" : op) + *part;
        }
        return "(" + out + ")";
      }
      case ExpressionClass::BOUND_OPERATOR: {
        auto& o = e.Cast<duckdb::BoundOperatorExpression>();
        if (o.children.size() != 1) return std::nullopt;
        const char* test = e.GetExpressionType() == ExpressionType::OPERATOR_IS_NULL ? " IS NULL"
                           : e.GetExpressionType() == ExpressionType::OPERATOR_IS_NOT_NULL
                               ? " IS NOT NULL"
                               : nullptr;
        if (!test) return std::nullopt;
        auto column = operand(*o.children[0], PushKind::None);
        if (!column) return std::nullopt;
        return "(" + column->sql + test + ")";
      }
      case ExpressionClass::BOUND_COMPARISON: {
        auto& c = e.Cast<duckdb::BoundComparisonExpression>();
        return comparison(c.GetExpressionType(), *c.left, *c.right);
      }
      case ExpressionClass::BOUND_BETWEEN: {
        auto& b = e.Cast<duckdb::BoundBetweenExpression>();
        auto low = comparison(b.lower_inclusive ? ExpressionType::COMPARE_GREATERTHANOREQUALTO
                                                : ExpressionType::COMPARE_GREATERTHAN,
                              *b.input, *b.lower);
        if (!low) return std::nullopt;
        auto high = comparison(b.upper_inclusive ? ExpressionType::COMPARE_LESSTHANOREQUALTO
                                                 : ExpressionType::COMPARE_LESSTHAN,
                               *b.input, *b.upper);
        if (!high) return std::nullopt;
        return "(" + *low + " AND " + *high + ")";
      }
      default: return std::nullopt;
    }
  }

  std::vector<std::string> params() && { return std::move(params_); }

 private:
  struct Operand {
    std::string sql;
    PushKind push;
  };

  // A column of the table, or on Postgres a text cast of one whose text
  // the remote writes as the engine does; `needed` is the least the column
  // must allow.
  std::optional<Operand> operand(const Expression& e, PushKind needed) const {
    const Expression* inner = &e;
    bool cast = false;
    if (e.GetExpressionClass() == ExpressionClass::BOUND_CAST) {
      auto& c = e.Cast<duckdb::BoundCastExpression>();
      if (c.try_cast || e.return_type.id() != LogicalTypeId::VARCHAR) return std::nullopt;
      inner = c.child.get();
      cast = true;
    }
    if (inner->GetExpressionClass() != ExpressionClass::BOUND_COLUMN_REF) return std::nullopt;
    auto& ref = inner->Cast<duckdb::BoundColumnRefExpression>();
    if (ref.binding.table_index != get_.table_index) return std::nullopt;
    const auto& ids = get_.GetColumnIds();
    if (ref.binding.column_index >= ids.size()) return std::nullopt;
    const auto& index = ids[ref.binding.column_index];
    if (index.IsVirtualColumn()) return std::nullopt;
    auto position = index.GetPrimaryIndex();
    const auto& t = *bind_.table;
    if (position >= t.columns.size()) return std::nullopt;
    const auto& column = t.columns[position];
    std::string sql = quote_name(t, column.name);
    PushKind push = column.push;
    if (cast) {
      if (!is_postgres(t) || !column.text_cast_pushable) return std::nullopt;
      sql = "CAST(" + sql + " AS text)";
      push = PushKind::Equality;
    }
    if (needed == PushKind::Order && push != PushKind::Order) return std::nullopt;
    if (needed == PushKind::Equality && push == PushKind::None) return std::nullopt;
    return Operand{std::move(sql), push};
  }

  // The constant as the remote receives it: a parameter on Postgres, a
  // number the engine wrote on MySQL.
  std::optional<std::string> constant(const Expression& e, const duckdb::LogicalType& type) {
    if (e.GetExpressionClass() != ExpressionClass::BOUND_CONSTANT) return std::nullopt;
    const auto& v = e.Cast<duckdb::BoundConstantExpression>().value;
    if (v.IsNull() || v.type() != type) return std::nullopt;
    const auto id = type.id();
    if (id == LogicalTypeId::DOUBLE || id == LogicalTypeId::FLOAT) {
      double d = id == LogicalTypeId::DOUBLE ? v.GetValue<double>() : v.GetValue<float>();
      if (!std::isfinite(d)) return std::nullopt;
    }
    if (is_postgres(*bind_.table)) {
      params_.push_back(v.ToString());
      return fmt::format("${}", params_.size());
    }
    switch (id) {
      case LogicalTypeId::TINYINT:
      case LogicalTypeId::SMALLINT:
      case LogicalTypeId::INTEGER:
      case LogicalTypeId::BIGINT:
      case LogicalTypeId::UTINYINT:
      case LogicalTypeId::USMALLINT:
      case LogicalTypeId::UINTEGER:
      case LogicalTypeId::UBIGINT:
      case LogicalTypeId::DECIMAL: return v.ToString();
      // An exponent makes MySQL read a double, not a decimal.
      case LogicalTypeId::DOUBLE: return fmt::format("{:.17e}", v.GetValue<double>());
      default: return std::nullopt;
    }
  }

  std::optional<std::string> comparison(ExpressionType type, const Expression& left,
                                        const Expression& right) {
    const char* op = nullptr;
    const char* flipped = nullptr;
    PushKind needed = PushKind::Order;
    switch (type) {
      case ExpressionType::COMPARE_EQUAL:
        op = flipped = "=";
        needed = PushKind::Equality;
        break;
      case ExpressionType::COMPARE_NOTEQUAL:
        op = flipped = "<>";
        needed = PushKind::Equality;
        break;
      case ExpressionType::COMPARE_LESSTHAN: op = "<", flipped = ">"; break;
      case ExpressionType::COMPARE_GREATERTHAN: op = ">", flipped = "<"; break;
      case ExpressionType::COMPARE_LESSTHANOREQUALTO: op = "<=", flipped = ">="; break;
      case ExpressionType::COMPARE_GREATERTHANOREQUALTO: op = ">=", flipped = "<="; break;
      default: return std::nullopt;
    }
    const Expression* col = &left;
    const Expression* value = &right;
    if (col->GetExpressionClass() == ExpressionClass::BOUND_CONSTANT) {
      std::swap(col, value);
      op = flipped;
    }
    auto column = operand(*col, needed);
    if (!column) return std::nullopt;
    auto saved = params_.size();
    auto rendered = constant(*value, col->return_type);
    if (!rendered) {
      params_.resize(saved);
      return std::nullopt;
    }
    return fmt::format("({} {} {})", column->sql, op, *rendered);
  }

  const BindData& bind_;
  const duckdb::LogicalGet& get_;
  std::vector<std::string> params_;
};

void pushdown_filters(duckdb::ClientContext&, duckdb::LogicalGet& get,
                      duckdb::FunctionData* bind_data,
                      duckdb::vector<duckdb::unique_ptr<Expression>>& filters) {
  auto& bind = bind_data->Cast<BindData>();
  for (auto it = filters.begin(); it != filters.end();) {
    FilterRenderer renderer(bind, get);
    auto sql = renderer.render(**it);
    if (!sql) {
      ++it;
      continue;
    }
    bind.conditions.push_back(std::move(*sql));
    bind.params = std::move(renderer).params();
    it = filters.erase(it);
  }
}

duckdb::unique_ptr<duckdb::FunctionData> bind(duckdb::ClientContext&,
                                              duckdb::TableFunctionBindInput& input,
                                              duckdb::vector<duckdb::LogicalType>& types,
                                              duckdb::vector<std::string>& names) {
  auto& info = input.info->Cast<ScanInfo>();
  auto table = info.tables->find(input.inputs.at(0).ToString());
  if (!table) {
    engine::throw_tavro_error(
        TavroError::other("the remote table was dropped by its source; run the statement again"));
  }
  for (const auto& c : table->columns) {
    names.push_back(c.name);
    types.push_back(duckdb::TransformStringToLogicalType(c.type));
  }
  auto out = duckdb::make_uniq<BindData>();
  out->table = std::move(table);
  return out;
}

struct ScanState final : public duckdb::GlobalTableFunctionState {
  std::shared_ptr<const RemoteTable> table;
  std::unique_ptr<RemoteConnection> connection;
  std::unique_ptr<RemoteRows> rows;
  // Per output column: its position in the remote result; none for a
  // virtual column.
  std::vector<std::optional<std::size_t>> result_index;
  std::vector<const RemoteColumn*> columns;
  bool done = false;

  ~ScanState() override {
    bool reusable = rows && rows->finished();
    rows.reset();
    if (reusable && connection) table->pool->give_back(std::move(connection));
  }
  duckdb::idx_t MaxThreads() const override { return 1; }
};

[[noreturn]] void raise(duckdb::ClientContext& context, const RemoteTable& table,
                        const TavroError& error) {
  if (context.interrupted) throw duckdb::InterruptException();
  engine::throw_tavro_error(TavroError::Source{
      table.source_id, fmt::format("reading table `{}`: {}", table.table, error.display())});
}

Interrupted interrupt_of(duckdb::ClientContext& context) {
  return [&context] { return context.interrupted.load(); };
}

duckdb::unique_ptr<duckdb::GlobalTableFunctionState> init_scan(
    duckdb::ClientContext& context, duckdb::TableFunctionInitInput& input) {
  auto& bind = input.bind_data->Cast<BindData>();
  auto state = duckdb::make_uniq<ScanState>();
  state->table = bind.table;
  std::vector<duckdb::column_t> selected;
  for (auto id : input.column_ids) {
    if (duckdb::IsVirtualColumn(id) || id >= bind.table->columns.size()) {
      state->result_index.emplace_back();
      state->columns.push_back(nullptr);
      continue;
    }
    state->result_index.emplace_back(selected.size());
    state->columns.push_back(&bind.table->columns[id]);
    selected.push_back(id);
  }
  auto query = render_query(bind, selected);
  auto interrupted = interrupt_of(context);
  auto conn = bind.table->pool->connect(interrupted);
  if (!conn) raise(context, *bind.table, conn.error());
  state->connection = std::move(*conn);
  auto rows = state->connection->query(query, interrupted);
  if (!rows) raise(context, *bind.table, rows.error());
  state->rows = std::move(*rows);
  return state;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> from_postgres_hex(std::string_view text) {
  if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2 - 1);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

void scan(duckdb::ClientContext& context, duckdb::TableFunctionInput& input,
          duckdb::DataChunk& output) {
  auto& state = input.global_state->Cast<ScanState>();
  if (state.done) {
    output.SetCardinality(0);
    return;
  }
  const auto width = output.ColumnCount();
  // Columns read as text and then cast to their type.
  std::vector<duckdb::unique_ptr<duckdb::Vector>> staged(width);
  for (duckdb::idx_t j = 0; j < width; ++j) {
    const auto* column = state.columns[j];
    if (!column) {
      output.data[j].SetVectorType(duckdb::VectorType::CONSTANT_VECTOR);
      duckdb::ConstantVector::SetNull(output.data[j], true);
      continue;
    }
    auto id = output.data[j].GetType().id();
    if (column->form == ValueForm::Text && id != LogicalTypeId::VARCHAR)
      staged[j] = duckdb::make_uniq<duckdb::Vector>(duckdb::LogicalType::VARCHAR);
  }
  duckdb::idx_t count = 0;
  while (count < STANDARD_VECTOR_SIZE) {
    auto more = state.rows->next();
    if (!more) raise(context, *state.table, more.error());
    if (!*more) {
      state.done = true;
      break;
    }
    for (duckdb::idx_t j = 0; j < width; ++j) {
      if (!state.result_index[j]) continue;
      auto at = *state.result_index[j];
      auto& target = staged[j] ? *staged[j] : output.data[j];
      if (state.rows->is_null(at)) {
        duckdb::FlatVector::SetNull(target, count, true);
        continue;
      }
      auto text = state.rows->value(at);
      auto* data = duckdb::FlatVector::GetData<duckdb::string_t>(target);
      if (state.columns[j]->form == ValueForm::PostgresHex) {
        auto bytes = from_postgres_hex(text);
        if (!bytes)
          raise(context, *state.table, TavroError::other("a bytea value is not in hex form"));
        data[count] = duckdb::StringVector::AddStringOrBlob(target, *bytes);
      } else {
        data[count] = duckdb::StringVector::AddStringOrBlob(
            target, duckdb::string_t(text.data(), static_cast<uint32_t>(text.size())));
      }
    }
    ++count;
  }
  for (duckdb::idx_t j = 0; j < width; ++j) {
    if (!staged[j]) continue;
    std::string error;
    if (!duckdb::VectorOperations::TryCast(context, *staged[j], output.data[j], count, &error)) {
      raise(context, *state.table,
            TavroError::other(fmt::format("column `{}`: {}", state.columns[j]->name, error)));
    }
  }
  output.SetCardinality(count);
}

duckdb::InsertionOrderPreservingMap<std::string> describe_scan(
    duckdb::TableFunctionToStringInput& input) {
  duckdb::InsertionOrderPreservingMap<std::string> out;
  if (!input.bind_data) return out;
  const auto& bind = input.bind_data->Cast<BindData>();
  out["Remote Table"] = bind.table->schema + "." + bind.table->table;
  std::string pushed;
  for (const auto& c : bind.conditions) pushed += (pushed.empty() ? "" : " AND ") + c;
  if (!pushed.empty()) out["Remote Filters"] = pushed;
  if (bind.limit) out["Remote Limit"] = std::to_string(*bind.limit);
  return out;
}

// A limit right above the scan (through projections only, so no filter
// the engine still applies sits between) is sent to the remote too; the
// engine keeps its own.
void push_limits(duckdb::OptimizerExtensionInput&,
                 duckdb::unique_ptr<duckdb::LogicalOperator>& plan) {
  std::vector<duckdb::LogicalOperator*> pending{plan.get()};
  while (!pending.empty()) {
    auto* op = pending.back();
    pending.pop_back();
    for (auto& child : op->children) pending.push_back(child.get());
    if (op->type != duckdb::LogicalOperatorType::LOGICAL_LIMIT) continue;
    auto& limit = op->Cast<duckdb::LogicalLimit>();
    if (limit.limit_val.Type() != duckdb::LimitNodeType::CONSTANT_VALUE) continue;
    std::uint64_t n = limit.limit_val.GetConstantValue();
    if (limit.offset_val.Type() == duckdb::LimitNodeType::CONSTANT_VALUE) {
      n += limit.offset_val.GetConstantValue();
    } else if (limit.offset_val.Type() != duckdb::LimitNodeType::UNSET) {
      continue;
    }
    auto* below = op->children.empty() ? nullptr : op->children[0].get();
    while (below && below->type == duckdb::LogicalOperatorType::LOGICAL_PROJECTION &&
           below->children.size() == 1)
      below = below->children[0].get();
    if (!below || below->type != duckdb::LogicalOperatorType::LOGICAL_GET) continue;
    auto& get = below->Cast<duckdb::LogicalGet>();
    if (get.function.name != kRemoteScanName || !get.bind_data) continue;
    auto& bind = get.bind_data->Cast<BindData>();
    bind.limit = bind.limit ? std::min(*bind.limit, n) : n;
  }
}

}  // namespace

void LentTables::add(std::string key, std::weak_ptr<const RemoteTable> table) {
  std::lock_guard lock(mu_);
  std::erase_if(tables_, [](const auto& entry) { return entry.second.expired(); });
  tables_.emplace(std::move(key), std::move(table));
}

std::shared_ptr<const RemoteTable> LentTables::find(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = tables_.find(key);
  return it == tables_.end() ? nullptr : it->second.lock();
}

void install_remote_scan(duckdb::DatabaseInstance& instance, duckdb::ExtensionLoader& loader,
                         std::shared_ptr<LentTables> tables) {
  auto info = duckdb::make_shared_ptr<ScanInfo>();
  info->tables = std::move(tables);
  duckdb::TableFunction fn(kRemoteScanName, {duckdb::LogicalType::VARCHAR}, scan, bind, init_scan);
  fn.projection_pushdown = true;
  fn.pushdown_complex_filter = pushdown_filters;
  fn.to_string = describe_scan;
  fn.function_info = std::move(info);
  loader.RegisterFunction(std::move(fn));
  duckdb::OptimizerExtension limits;
  limits.optimize_function = push_limits;
  duckdb::DBConfig::GetConfig(instance).optimizer_extensions.push_back(std::move(limits));
}

}  // namespace tavro::source
