#include "db/session/engine_hooks.h"

#include <fmt/format.h>

#include <duckdb/catalog/catalog_entry/table_catalog_entry.hpp>
#include <duckdb/main/client_context_state.hpp>
#include <duckdb/main/extension/extension_loader.hpp>
#include <duckdb/main/prepared_statement_data.hpp>
#include <duckdb/optimizer/optimizer_extension.hpp>
#include <duckdb/planner/expression/bound_aggregate_expression.hpp>
#include <duckdb/planner/expression/bound_cast_expression.hpp>
#include <duckdb/planner/expression/bound_columnref_expression.hpp>
#include <duckdb/planner/expression/bound_comparison_expression.hpp>
#include <duckdb/planner/expression/bound_conjunction_expression.hpp>
#include <duckdb/planner/expression/bound_constant_expression.hpp>
#include <duckdb/planner/expression/bound_function_expression.hpp>
#include <duckdb/planner/expression/bound_operator_expression.hpp>
#include <duckdb/planner/expression/bound_window_expression.hpp>
#include <duckdb/planner/expression_iterator.hpp>
#include <duckdb/planner/extension_callback.hpp>
#include <duckdb/planner/logical_operator_visitor.hpp>
#include <duckdb/planner/operator/logical_execute.hpp>
#include <duckdb/planner/operator/logical_filter.hpp>
#include <duckdb/planner/operator/logical_get.hpp>

#include "base/quoting.h"
#include "db/session/client_functions.h"
#include "db/session/client_gate.h"
#include "db/session/query_function.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::db {
namespace {

using duckdb::unique_ptr;

constexpr const char* kStateKey = engine::kConnectionTenancyKey;
constexpr std::string_view kTenantColumn = "tenant_id";

// The tenancy of one connection: its own binding, and whether the tenant
// rule saw the statement being prepared.
class TenancyState final : public engine::ConnectionTenancy {
 public:
  std::shared_ptr<TenantBinding> binding;

  std::optional<TenantId> bound_tenant() const override {
    return binding ? binding->get() : std::nullopt;
  }
  bool seen = false;
  // A connection that runs client SQL: only queries are prepared on it.
  bool client = false;

  void QueryBegin(duckdb::ClientContext&) override { seen = false; }
  bool CanRequestRebind() override { return true; }

  duckdb::RebindQueryInfo OnPlanningError(duckdb::ClientContext&, duckdb::SQLStatement&,
                                          duckdb::ErrorData&) override {
    seen = false;
    return duckdb::RebindQueryInfo::DO_NOT_REBIND;
  }

  duckdb::RebindQueryInfo OnFinalizePrepare(duckdb::ClientContext&,
                                            duckdb::PreparedStatementData& prepared,
                                            duckdb::PreparedStatementMode) override {
    bool was_seen = seen;
    seen = false;
    if (client && prepared.statement_type != duckdb::StatementType::SELECT_STATEMENT &&
        prepared.statement_type != duckdb::StatementType::EXPLAIN_STATEMENT) {
      engine::throw_tavro_error(client_sql_refusal("client SQL may only run queries"));
    }
    // A statement with unbound parameters has no plan yet; it is planned
    // again, through here, when it runs.
    if (!was_seen && prepared.physical_plan) {
      engine::throw_tavro_error(
          TavroError::tenant("the statement was planned without the tenant rule (is the optimizer "
                             "disabled?) and is refused"));
    }
    return duckdb::RebindQueryInfo::DO_NOT_REBIND;
  }

  // A prepared statement runs for the tenant current when it runs: replan.
  duckdb::RebindQueryInfo OnExecutePrepared(duckdb::ClientContext&,
                                            duckdb::PreparedStatementCallbackInfo&,
                                            duckdb::RebindQueryInfo) override {
    return duckdb::RebindQueryInfo::ATTEMPT_TO_REBIND;
  }
  duckdb::RebindQueryInfo OnRebindPreparedStatement(duckdb::ClientContext&,
                                                    duckdb::BindPreparedStatementCallbackInfo&,
                                                    duckdb::RebindQueryInfo) override {
    return duckdb::RebindQueryInfo::ATTEMPT_TO_REBIND;
  }
};

class TenancyCallback final : public duckdb::ExtensionCallback {
 public:
  void OnConnectionOpened(duckdb::ClientContext& context) override {
    context.registered_state->GetOrCreate<TenancyState>(kStateKey);
  }
};

struct HookInfo final : public duckdb::OptimizerExtensionInfo {
  std::shared_ptr<SourceTenantColumns> source_columns;
  std::shared_ptr<LocalFunctionSet> functions;
  std::shared_ptr<LocalFunctionSet> client_functions;
  std::shared_ptr<LocalFunctionSet> plan_functions;
  std::shared_ptr<MutableTables> mutable_tables;
  std::shared_ptr<SourceCatalogSlot> sources;
};

// A source's tenant column as the engine reads a column name (the last
// part of a dotted name); a name that does not parse is taken whole.
std::string column_of(const std::string& name) {
  auto parts = parse_dotted_name(name);
  return parts ? parts->back() : name;
}

// The column of the get's table that holds the tenant, if any.
std::optional<duckdb::idx_t> tenant_column(const duckdb::LogicalGet& get,
                                           const SourceTenantColumns& sources) {
  for (duckdb::idx_t i = 0; i < get.names.size(); ++i) {
    if (get.names[i] == kTenantColumn) return i;
  }
  auto table = get.GetTable();
  if (!table) return std::nullopt;
  auto registered = sources.get(table->name);
  if (!registered) registered = sources.get(table->ParentCatalog().GetName());
  if (!registered) return std::nullopt;
  std::string column = column_of(*registered);
  for (duckdb::idx_t i = 0; i < get.names.size(); ++i) {
    if (get.names[i] == column) return i;
  }
  throw duckdb::BinderException("Referenced tenant column \"%s\" not found in \"%s\"", column,
                                table->name);
}

unique_ptr<duckdb::Expression> tenant_filter(duckdb::ClientContext& context,
                                             duckdb::LogicalType type,
                                             duckdb::ColumnBinding binding,
                                             const std::optional<TenantId>& tenant) {
  auto column_text = [&] {
    auto ref = duckdb::make_uniq<duckdb::BoundColumnRefExpression>(type, binding);
    return duckdb::BoundCastExpression::AddCastToType(context, std::move(ref),
                                                      duckdb::LogicalType::VARCHAR);
  };
  auto is_null = duckdb::make_uniq<duckdb::BoundOperatorExpression>(
      duckdb::ExpressionType::OPERATOR_IS_NULL, duckdb::LogicalType::BOOLEAN);
  is_null->children.push_back(column_text());
  if (!tenant) return is_null;
  auto equal = duckdb::make_uniq<duckdb::BoundComparisonExpression>(
      duckdb::ExpressionType::COMPARE_EQUAL, column_text(),
      duckdb::make_uniq<duckdb::BoundConstantExpression>(duckdb::Value(tenant->to_string())));
  return duckdb::make_uniq<duckdb::BoundConjunctionExpression>(
      duckdb::ExpressionType::CONJUNCTION_OR, std::move(equal), std::move(is_null));
}

// One column of a get's table as a filter above the get reads it.
struct FilterColumn {
  duckdb::LogicalType type;
  duckdb::ColumnBinding binding;
};

// Puts a filter above the get in slot, built by `make` over the given
// columns of the get's table; the filter's output is the get's output as it
// was, even when a column had to be added for the filter.
void filter_get(
    unique_ptr<duckdb::LogicalOperator>& slot, const std::vector<duckdb::idx_t>& columns,
    const std::function<unique_ptr<duckdb::Expression>(const std::vector<FilterColumn>&)>& make) {
  auto& get = slot->Cast<duckdb::LogicalGet>();
  const duckdb::idx_t outputs =
      get.projection_ids.empty() ? get.GetColumnIds().size() : get.projection_ids.size();

  std::vector<FilterColumn> bound;
  for (duckdb::idx_t column : columns) {
    const auto& ids = get.GetColumnIds();
    duckdb::idx_t position = ids.size();
    for (duckdb::idx_t i = 0; i < ids.size(); ++i) {
      if (!ids[i].IsVirtualColumn() && ids[i].GetPrimaryIndex() == column) position = i;
    }
    if (position == ids.size()) get.AddColumnId(column);
    // A get binds each output by its index into the column ids, projected
    // or not; a projection only has to carry the column too.
    auto& proj = get.projection_ids;
    if (!proj.empty() && std::find(proj.begin(), proj.end(), position) == proj.end())
      proj.push_back(position);
    bound.push_back({get.returned_types[column], duckdb::ColumnBinding(get.table_index, position)});
  }
  const auto& proj = get.projection_ids;
  bool widened = (proj.empty() ? get.GetColumnIds().size() : proj.size()) != outputs;

  auto filter = duckdb::make_uniq<duckdb::LogicalFilter>(make(bound));
  if (widened) {
    for (duckdb::idx_t i = 0; i < outputs; ++i) filter->projection_map.push_back(i);
  }
  filter->children.push_back(std::move(slot));
  filter->ResolveOperatorTypes();
  slot = std::move(filter);
}

// The engine's catalog listings that name the "mutable" catalog's entries,
// with the column holding the entry's name.
std::optional<std::string_view> listing_name_column(const std::string& function) {
  if (function == "duckdb_views") return "view_name";
  if (function == "duckdb_tables") return "table_name";
  return std::nullopt;
}

// Keeps, of a listing's rows about the "mutable" catalog, those of the
// tables visible to the tenancy: another tenant's mutable tables are not
// listed (their names, their view text), as the result catalog lists only
// the tables a tenant may see. Rows about a source catalog the tenancy may
// not see (`hidden`) are left out of every listing.
void filter_listing(unique_ptr<duckdb::LogicalOperator>& slot, const MutableTables& tables,
                    const MutableScanTenancy& tenancy, const std::vector<std::string>& hidden) {
  auto& get = slot->Cast<duckdb::LogicalGet>();
  if (!client_may_scan_catalog_listing(get.function.name)) return;
  auto name_column = listing_name_column(get.function.name);
  if (!name_column && hidden.empty()) return;
  std::optional<duckdb::idx_t> database, name;
  for (duckdb::idx_t i = 0; i < get.names.size(); ++i) {
    if (get.names[i] == "database_name") database = i;
    if (name_column && get.names[i] == *name_column) name = i;
  }
  // A listing of another shape (a later engine's) is refused, not shown whole.
  if (!database || (name_column && !name)) {
    engine::throw_tavro_error(TavroError::other(
        fmt::format("the catalog listing {} has no {} column", get.function.name,
                    database ? *name_column : std::string_view("database_name"))));
  }
  std::vector<duckdb::idx_t> columns{*database};
  if (name) columns.push_back(*name);
  auto visible = name ? tables.visible_names(tenancy) : std::vector<std::string>{};
  filter_get(slot, columns, [&](const std::vector<FilterColumn>& c) {
    auto column = [&](std::size_t i) {
      return duckdb::make_uniq<duckdb::BoundColumnRefExpression>(c[i].type, c[i].binding);
    };
    auto constant = [](const std::string& v) {
      return duckdb::make_uniq<duckdb::BoundConstantExpression>(duckdb::Value(v));
    };
    auto both = [](unique_ptr<duckdb::Expression> a, unique_ptr<duckdb::Expression> b) {
      if (!a) return b;
      return unique_ptr<duckdb::Expression>(duckdb::make_uniq<duckdb::BoundConjunctionExpression>(
          duckdb::ExpressionType::CONJUNCTION_AND, std::move(a), std::move(b)));
    };
    unique_ptr<duckdb::Expression> keep;
    if (!hidden.empty()) {
      auto out = duckdb::make_uniq<duckdb::BoundOperatorExpression>(
          duckdb::ExpressionType::COMPARE_NOT_IN, duckdb::LogicalType::BOOLEAN);
      out->children.push_back(column(0));
      for (const auto& h : hidden) out->children.push_back(constant(h));
      keep = std::move(out);
    }
    if (name) {
      unique_ptr<duckdb::Expression> mutable_rows =
          duckdb::make_uniq<duckdb::BoundComparisonExpression>(
              duckdb::ExpressionType::COMPARE_NOTEQUAL, column(0),
              constant(std::string(kMutableCatalogName)));
      if (!visible.empty()) {
        auto in = duckdb::make_uniq<duckdb::BoundOperatorExpression>(
            duckdb::ExpressionType::COMPARE_IN, duckdb::LogicalType::BOOLEAN);
        in->children.push_back(column(1));
        for (const auto& v : visible) in->children.push_back(constant(v));
        mutable_rows = duckdb::make_uniq<duckdb::BoundConjunctionExpression>(
            duckdb::ExpressionType::CONJUNCTION_OR, std::move(mutable_rows), std::move(in));
      }
      keep = both(std::move(keep), std::move(mutable_rows));
    }
    return keep;
  });
}

void inject_tenant_predicates(duckdb::ClientContext& context,
                              unique_ptr<duckdb::LogicalOperator>& plan,
                              const SourceTenantColumns& sources,
                              const MutableTables& mutable_tables,
                              const std::optional<TenantId>& tenant,
                              const std::vector<std::string>& hidden_catalogs) {
  // An explicit stack: a plan of any depth is walked without deep recursion.
  bool builds_index = false;
  std::vector<unique_ptr<duckdb::LogicalOperator>*> gets;
  std::vector<unique_ptr<duckdb::LogicalOperator>*> pending{&plan};
  while (!pending.empty()) {
    auto* slot = pending.back();
    pending.pop_back();
    auto& op = **slot;
    if (op.type == duckdb::LogicalOperatorType::LOGICAL_EXECUTE && op.children.empty()) {
      // A plan prepared earlier, for whatever tenant was current then.
      engine::throw_tavro_error(
          TavroError::tenant("a prepared plan must be planned again for the current tenant"));
    }
    // Subqueries are planned into joins before this point; one left as an
    // expression would hide scans from the rule.
    duckdb::LogicalOperatorVisitor::EnumerateExpressions(
        op, [&](unique_ptr<duckdb::Expression>* expr) {
          duckdb::ExpressionIterator::EnumerateExpression(*expr, [&](duckdb::Expression& e) {
            if (e.GetExpressionClass() == duckdb::ExpressionClass::BOUND_SUBQUERY) {
              engine::throw_tavro_error(
                  TavroError::tenant("a subquery reached the tenant rule unplanned"));
            }
          });
        });
    if (op.type == duckdb::LogicalOperatorType::LOGICAL_GET) gets.push_back(slot);
    if (op.type == duckdb::LogicalOperatorType::LOGICAL_CREATE_INDEX) builds_index = true;
    for (auto& child : op.children) pending.push_back(&child);
  }
  std::vector<std::pair<unique_ptr<duckdb::LogicalOperator>*, duckdb::idx_t>> filtered;
  for (auto it = gets.rbegin(); it != gets.rend(); ++it) {
    auto column = tenant_column((**it)->Cast<duckdb::LogicalGet>(), sources);
    if (column) filtered.emplace_back(*it, *column);
  }
  // An index build reads its table directly and cannot take a filter: the
  // engine would fail with an internal error that invalidates the database
  // for every connection. An index over a tenant's rows only is no index.
  if (builds_index && !filtered.empty()) {
    engine::throw_tavro_error(TavroError::tenant(
        "an index on a table with tenant rows cannot be built under the tenant rule"));
  }
  for (auto& [slot, column] : filtered) {
    auto& get = (*slot)->Cast<duckdb::LogicalGet>();
    auto type = get.returned_types[column];
    filter_get(*slot, {column}, [&](const std::vector<FilterColumn>& c) {
      return tenant_filter(context, type, c[0].binding, tenant);
    });
  }
  for (auto* slot : gets) {
    if ((*slot)->type == duckdb::LogicalOperatorType::LOGICAL_GET)
      filter_listing(*slot, mutable_tables, MutableScanTenancy{false, tenant}, hidden_catalogs);
  }
}

// The gate checks the functions a client text names; a view or macro of
// the engine's own (duckdb_logs, information_schema, ...) can still
// expand into a table function the text never named. Every scan of a
// client's plan is a table's, one of the table functions clients may call
// or a catalog listing, or the plan is refused before anything runs.
void check_client_scans(duckdb::LogicalOperator& plan, const LocalFunctionSet& registered,
                        const LocalFunctionSet& plan_only, const SourceCatalogs* sources) {
  std::vector<duckdb::LogicalOperator*> pending{&plan};
  while (!pending.empty()) {
    auto* op = pending.back();
    pending.pop_back();
    if (op->type == duckdb::LogicalOperatorType::LOGICAL_GET) {
      auto& get = op->Cast<duckdb::LogicalGet>();
      const auto& name = get.function.name;
      if (!get.GetTable() && !client_may_call_table_function(name) &&
          !client_may_scan_catalog_listing(name) && !registered.contains(name) &&
          !plan_only.contains(name) && !(sources && sources->expands_into(name))) {
        engine::throw_tavro_error(
            client_sql_refusal(fmt::format("client SQL may not call the table function {}", name)));
      }
    }
    for (auto& child : op->children) pending.push_back(child.get());
  }
}

void tenant_rule(duckdb::OptimizerExtensionInput& input,
                 unique_ptr<duckdb::LogicalOperator>& plan) {
  auto state = input.context.registered_state->Get<TenancyState>(kStateKey);
  if (state) state->seen = true;
  if (is_unscoped()) return;
  // The task's scope first, then the connection's own binding; a connection
  // without either runs for no tenant.
  auto task = TaskTenancy::current();
  std::optional<TenantId> tenant;
  if (task.scope) {
    tenant = *task.scope;
  } else if (state && state->binding) {
    tenant = state->binding->get();
  }
  auto& info = static_cast<HookInfo&>(*input.info);
  auto sources = info.sources ? info.sources->get() : nullptr;
  if (state && state->client)
    check_client_scans(*plan, *info.client_functions, *info.plan_functions, sources.get());
  auto hidden = sources ? sources->hidden_from(MutableScanTenancy{false, tenant})
                        : std::vector<std::string>{};
  inject_tenant_predicates(input.context, plan, *info.source_columns, *info.mutable_tables, tenant,
                           hidden);
}

bool expression_calls(const duckdb::Expression& expr, const LocalFunctionSet& functions) {
  bool found = false;
  std::vector<const duckdb::Expression*> pending{&expr};
  while (!pending.empty() && !found) {
    const auto* e = pending.back();
    pending.pop_back();
    switch (e->GetExpressionClass()) {
      case duckdb::ExpressionClass::BOUND_FUNCTION:
        found = functions.contains(e->Cast<duckdb::BoundFunctionExpression>().function.name);
        break;
      case duckdb::ExpressionClass::BOUND_AGGREGATE:
        found = functions.contains(e->Cast<duckdb::BoundAggregateExpression>().function.name);
        break;
      case duckdb::ExpressionClass::BOUND_WINDOW: {
        const auto& w = e->Cast<duckdb::BoundWindowExpression>();
        found = w.aggregate && functions.contains(w.aggregate->name);
        break;
      }
      default: break;
    }
    if (found) break;
    duckdb::ExpressionIterator::EnumerateChildren(
        *e, [&](const duckdb::Expression& child) { pending.push_back(&child); });
  }
  return found;
}

bool plan_uses_local_function(duckdb::LogicalOperator& plan, const LocalFunctionSet& functions) {
  std::vector<duckdb::LogicalOperator*> pending{&plan};
  while (!pending.empty()) {
    auto* op = pending.back();
    pending.pop_back();
    bool found = false;
    duckdb::LogicalOperatorVisitor::EnumerateExpressions(
        *op, [&](unique_ptr<duckdb::Expression>* expr) {
          if (!found && *expr) found = expression_calls(**expr, functions);
        });
    if (found) return true;
    for (auto& child : op->children) pending.push_back(child.get());
  }
  return false;
}

}  // namespace

Status guarded(const std::function<void()>& work) {
  try {
    work();
    return {};
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
}

Status install_session_hooks(engine::Engine& engine,
                             std::shared_ptr<SourceTenantColumns> source_columns,
                             std::shared_ptr<LocalFunctionSet> functions,
                             std::shared_ptr<LocalFunctionSet> client_functions,
                             std::shared_ptr<LocalFunctionSet> plan_functions,
                             std::shared_ptr<MutableTables> mutable_tables,
                             std::shared_ptr<SourceCatalogSlot> sources) {
  return guarded([&] {
    auto& config = duckdb::DBConfig::GetConfig(engine::instance_of(engine));
    auto info = duckdb::make_shared_ptr<HookInfo>();
    info->source_columns = std::move(source_columns);
    info->functions = std::move(functions);
    info->client_functions = std::move(client_functions);
    info->plan_functions = std::move(plan_functions);
    info->mutable_tables = std::move(mutable_tables);
    info->sources = std::move(sources);
    duckdb::OptimizerExtension tenant;
    tenant.pre_optimize_function = &tenant_rule;
    tenant.optimizer_info = info;
    config.optimizer_extensions.push_back(std::move(tenant));
    config.extension_callbacks.push_back(duckdb::make_uniq<TenancyCallback>());
    // A table name the catalog does not know would otherwise be read as a
    // file of that name ('segment.parquet'); nothing of ours relies on it.
    config.replacement_scans.clear();
  });
}

MutableScanTenancy statement_tenancy(duckdb::ClientContext& context) {
  if (is_unscoped()) return {true, std::nullopt};
  auto task = TaskTenancy::current();
  if (task.scope) return {false, *task.scope};
  auto state = context.registered_state->Get<TenancyState>(kStateKey);
  if (state && state->binding) return {false, state->binding->get()};
  return {false, std::nullopt};
}

Status bind_connection(engine::Connection& conn, std::shared_ptr<TenantBinding> binding) {
  return guarded([&] {
    auto& context = *engine::duckdb_of(conn).context;
    auto state = context.registered_state->GetOrCreate<TenancyState>(kStateKey);
    state->binding = std::move(binding);
  });
}

Status mark_client_connection(engine::Connection& conn) {
  return guarded([&] {
    auto& context = *engine::duckdb_of(conn).context;
    context.registered_state->GetOrCreate<TenancyState>(kStateKey)->client = true;
  });
}

Status lock_engine_configuration(engine::Connection& conn) {
  return guarded([&] {
    auto result = engine::duckdb_of(conn).Query("SET lock_configuration = true");
    if (result->HasError()) result->ThrowError();
  });
}

Status confine_local_files(engine::Connection& conn, const std::vector<std::string>& directories) {
  return guarded([&] {
    auto& db = engine::duckdb_of(conn);
    auto run = [&](const std::string& sql) {
      auto result = db.Query(sql);
      if (result->HasError()) result->ThrowError();
    };
    // The directories can be set only while external access is still on.
    if (auto statement = allowed_directories_statement(directories)) run(*statement);
    run("SET enable_external_access = false");
  });
}

std::optional<std::string> local_function_name(const QueryFunction& function) {
  if (const auto* f = std::get_if<QueryFunction::Scalar>(&function.value)) return f->function->name;
  if (const auto* f = std::get_if<QueryFunction::Aggregate>(&function.value))
    return f->function->name;
  return std::nullopt;
}

Status register_engine_function(engine::Engine& engine, const QueryFunction& function) {
  return guarded([&] {
    duckdb::ExtensionLoader loader(engine::instance_of(engine), "tavro");
    std::visit(
        [&](const auto& f) {
          using T = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<T, QueryFunction::Scalar>) {
            loader.RegisterFunction(*f.function);
            for (const auto& alias : f.aliases) {
              duckdb::ScalarFunction copy = *f.function;
              copy.name = alias;
              loader.RegisterFunction(std::move(copy));
            }
          } else if constexpr (std::is_same_v<T, QueryFunction::Aggregate>) {
            loader.RegisterFunction(*f.function);
            for (const auto& alias : f.aliases) {
              duckdb::AggregateFunction copy = *f.function;
              copy.name = alias;
              loader.RegisterFunction(std::move(copy));
            }
          } else {
            duckdb::TableFunction copy = *f.function;
            copy.name = f.name;
            loader.RegisterFunction(std::move(copy));
          }
        },
        function.value);
  });
}

Result<bool> statement_calls_local_function(engine::Connection& conn, std::string_view sql,
                                            const LocalFunctionSet& functions) {
  try {
    auto plan = engine::duckdb_of(conn).ExtractPlan(std::string(sql));
    return plan_uses_local_function(*plan, functions);
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
}

}  // namespace tavro::db
