#include "db/session/client_gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <duckdb/common/enum_util.hpp>
#include <duckdb/parser/constraints/check_constraint.hpp>
#include <duckdb/parser/expression/function_expression.hpp>
#include <duckdb/parser/expression/subquery_expression.hpp>
#include <duckdb/parser/expression/window_expression.hpp>
#include <duckdb/parser/parsed_data/create_table_info.hpp>
#include <duckdb/parser/parsed_data/drop_info.hpp>
#include <duckdb/parser/parsed_expression_iterator.hpp>
#include <duckdb/parser/parser.hpp>
#include <duckdb/parser/query_node/cte_node.hpp>
#include <duckdb/parser/query_node/recursive_cte_node.hpp>
#include <duckdb/parser/query_node/select_node.hpp>
#include <duckdb/parser/query_node/set_operation_node.hpp>
#include <duckdb/parser/result_modifier.hpp>
#include <duckdb/parser/statement/create_statement.hpp>
#include <duckdb/parser/statement/delete_statement.hpp>
#include <duckdb/parser/statement/drop_statement.hpp>
#include <duckdb/parser/statement/explain_statement.hpp>
#include <duckdb/parser/statement/insert_statement.hpp>
#include <duckdb/parser/statement/select_statement.hpp>
#include <duckdb/parser/statement/update_statement.hpp>
#include <duckdb/parser/tableref/basetableref.hpp>
#include <duckdb/parser/tableref/expressionlistref.hpp>
#include <duckdb/parser/tableref/joinref.hpp>
#include <duckdb/parser/tableref/pivotref.hpp>
#include <duckdb/parser/tableref/showref.hpp>
#include <duckdb/parser/tableref/subqueryref.hpp>
#include <duckdb/parser/tableref/table_function_ref.hpp>

#include "base/engine_bridge.h"
#include "db/session/client_functions.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::db {
namespace {

using duckdb::ParsedExpression;
using duckdb::QueryNode;
using duckdb::SQLStatement;
using duckdb::StatementType;
using duckdb::TableRef;

// A refusal found deep in the walk; caught where the walk starts, in this
// file.
struct Refused {
  TavroError error;
};

}  // namespace

// The engine's own error types, so that the Flight layer answers a refusal
// as PERMISSION_DENIED and a statement the road will run as a client fault;
// the text is ours, shown without the engine's name.
TavroError client_sql_refusal(std::string text, const char* type) {
  return TavroError::QueryEngine{own_engine_error(type, std::move(text))};
}

namespace {

[[noreturn]] void refuse(std::string text) {
  throw Refused{client_sql_refusal(std::move(text))};
}

// The statements a client may not run, by the name a refusal gives them;
// nothing for the kinds the gate classifies itself and for kinds it does not
// know (refused all the same, see classify).
std::optional<std::string_view> refused_statement_name(StatementType type) {
  switch (type) {
    case StatementType::ALTER_STATEMENT: return "ALTER";
    case StatementType::COPY_STATEMENT: return "COPY";
    case StatementType::COPY_DATABASE_STATEMENT: return "COPY FROM DATABASE";
    case StatementType::EXPORT_STATEMENT: return "EXPORT";
    case StatementType::ATTACH_STATEMENT: return "ATTACH";
    case StatementType::DETACH_STATEMENT: return "DETACH";
    case StatementType::SET_STATEMENT:
    case StatementType::VARIABLE_SET_STATEMENT: return "SET, RESET or USE";
    case StatementType::PRAGMA_STATEMENT: return "PRAGMA (or IMPORT DATABASE)";
    case StatementType::CALL_STATEMENT: return "CALL";
    case StatementType::LOAD_STATEMENT: return "LOAD or INSTALL";
    case StatementType::UPDATE_EXTENSIONS_STATEMENT: return "UPDATE EXTENSIONS";
    case StatementType::VACUUM_STATEMENT: return "VACUUM";
    case StatementType::ANALYZE_STATEMENT: return "ANALYZE";
    case StatementType::TRANSACTION_STATEMENT: return "transaction";
    case StatementType::PREPARE_STATEMENT: return "PREPARE";
    case StatementType::EXECUTE_STATEMENT: return "EXECUTE";
    case StatementType::MERGE_INTO_STATEMENT: return "MERGE INTO";
    case StatementType::CREATE_FUNC_STATEMENT: return "CREATE FUNCTION";
    case StatementType::MULTI_STATEMENT: return "multi-part (PIVOT without IN)";
    // Never the parser's output for a client text.
    case StatementType::INVALID_STATEMENT:
    case StatementType::RELATION_STATEMENT:
    case StatementType::EXTENSION_STATEMENT:
    case StatementType::LOGICAL_PLAN_STATEMENT: return "this kind of";
    default: return std::nullopt;
  }
}

bool statement_kind_known(StatementType type) {
  switch (type) {
    case StatementType::SELECT_STATEMENT:
    case StatementType::EXPLAIN_STATEMENT:
    case StatementType::CREATE_STATEMENT:
    case StatementType::DROP_STATEMENT:
    case StatementType::INSERT_STATEMENT:
    case StatementType::UPDATE_STATEMENT:
    case StatementType::DELETE_STATEMENT: return true;
    default: return refused_statement_name(type).has_value();
  }
}

// What the walk does with a node kind. Every kind the engine's parser has is
// named in one of the switches below; a kind a later engine adds falls to
// `default`, Unknown, and is refused: the walk cannot vouch for slots it has
// never seen (check_parser_node_kinds lists such kinds for a test).
enum class Handling { Walked, Refused, Unknown };

Handling expression_handling(duckdb::ExpressionClass c) {
  using E = duckdb::ExpressionClass;
  switch (c) {
    // The engine's iterator reaches every child of these.
    case E::CASE:
    case E::CAST:
    case E::COLUMN_REF:
    case E::COMPARISON:
    case E::CONJUNCTION:
    case E::CONSTANT:
    case E::DEFAULT:
    case E::OPERATOR:
    case E::STAR:
    case E::PARAMETER:
    case E::COLLATE:
    case E::LAMBDA:
    case E::POSITIONAL_REFERENCE:
    case E::BETWEEN:
    case E::LAMBDA_REF:
    // Named calls, checked by name, and subqueries, walked whole.
    case E::FUNCTION:
    case E::WINDOW:
    case E::SUBQUERY: return Handling::Walked;
    // Bound forms exist only after binding; the parser never makes them.
    case E::INVALID:
    case E::AGGREGATE:
    case E::BOUND_AGGREGATE:
    case E::BOUND_CASE:
    case E::BOUND_CAST:
    case E::BOUND_COLUMN_REF:
    case E::BOUND_COMPARISON:
    case E::BOUND_CONJUNCTION:
    case E::BOUND_CONSTANT:
    case E::BOUND_DEFAULT:
    case E::BOUND_FUNCTION:
    case E::BOUND_OPERATOR:
    case E::BOUND_PARAMETER:
    case E::BOUND_REF:
    case E::BOUND_SUBQUERY:
    case E::BOUND_WINDOW:
    case E::BOUND_BETWEEN:
    case E::BOUND_UNNEST:
    case E::BOUND_LAMBDA:
    case E::BOUND_LAMBDA_REF:
    case E::BOUND_EXPRESSION:
    case E::BOUND_EXPANDED: return Handling::Refused;
    default: return Handling::Unknown;
  }
}

Handling table_ref_handling(duckdb::TableReferenceType t) {
  using T = duckdb::TableReferenceType;
  switch (t) {
    case T::BASE_TABLE:
    case T::SUBQUERY:
    case T::JOIN:
    case T::TABLE_FUNCTION:
    case T::EXPRESSION_LIST:
    case T::EMPTY_FROM:
    case T::PIVOT:
    case T::SHOW_REF: return Handling::Walked;
    // The binder's own forms.
    case T::INVALID:
    case T::CTE:
    case T::COLUMN_DATA:
    case T::DELIM_GET:
    case T::BOUND_TABLE_REF: return Handling::Refused;
    default: return Handling::Unknown;
  }
}

Handling query_node_handling(duckdb::QueryNodeType t) {
  using Q = duckdb::QueryNodeType;
  switch (t) {
    case Q::SELECT_NODE:
    case Q::SET_OPERATION_NODE:
    case Q::RECURSIVE_CTE_NODE:
    case Q::CTE_NODE: return Handling::Walked;
    case Q::BOUND_SUBQUERY_NODE: return Handling::Refused;
    default: return Handling::Unknown;
  }
}

Handling modifier_handling(duckdb::ResultModifierType t) {
  using M = duckdb::ResultModifierType;
  switch (t) {
    case M::LIMIT_MODIFIER:
    case M::ORDER_MODIFIER:
    case M::DISTINCT_MODIFIER:
    case M::LIMIT_PERCENT_MODIFIER: return Handling::Walked;
    default: return Handling::Unknown;
  }
}

// Walks every expression slot of a parse tree and refuses any function call
// clients may not make, and any node kind it does not know.
class FunctionWalk {
 public:
  explicit FunctionWalk(const LocalFunctionSet* registered) : registered_(registered) {}

  // Binding and planning cost memory by the node; a text within the byte
  // bound can still spell a tree that takes the engine gigabytes (a long IN
  // list), so the walk counts what it visits.
  void visit() {
    if (++visited_ <= kMaxClientParseNodes) return;
    throw Refused{client_sql_refusal(
        fmt::format("the statement has more than {} parse nodes (query parts, table references "
                    "and expressions); send bulk data through ingest (Flight SQL bulk ingest) "
                    "rather than in the SQL text",
                    kMaxClientParseNodes),
        "Invalid Input")};
  }

  // The catalogs named by the table references walked so far, each once.
  std::vector<std::string> take_catalogs() { return std::exchange(catalogs_, {}); }

  void ctes(duckdb::CommonTableExpressionMap& map) {
    for (auto& [name, cte] : map.map) {
      for (auto& e : cte->key_targets) expr(e);
      node(*cte->query->node);
    }
  }

  void node(QueryNode& n) {
    visit();
    if (query_node_handling(n.type) != Handling::Walked)
      refuse("client SQL may not use this kind of query");
    ctes(n.cte_map);
    switch (n.type) {
      case duckdb::QueryNodeType::SELECT_NODE: {
        auto& s = n.Cast<duckdb::SelectNode>();
        // The FROM clause first: an AT clause in it is evaluated while the
        // statement binds.
        if (s.from_table) ref(*s.from_table);
        for (auto& e : s.select_list) expr(e);
        expr(s.where_clause);
        for (auto& e : s.groups.group_expressions) expr(e);
        expr(s.having);
        expr(s.qualify);
        break;
      }
      case duckdb::QueryNodeType::SET_OPERATION_NODE: {
        auto& s = n.Cast<duckdb::SetOperationNode>();
        node(*s.left);
        node(*s.right);
        break;
      }
      case duckdb::QueryNodeType::RECURSIVE_CTE_NODE: {
        auto& r = n.Cast<duckdb::RecursiveCTENode>();
        node(*r.left);
        node(*r.right);
        for (auto& e : r.key_targets) expr(e);
        break;
      }
      case duckdb::QueryNodeType::CTE_NODE: {
        auto& c = n.Cast<duckdb::CTENode>();
        node(*c.query);
        node(*c.child);
        break;
      }
      default: refuse("client SQL may not use this kind of query");
    }
    for (auto& m : n.modifiers) modifier(*m);
  }

  void ref(TableRef& r) {
    visit();
    if (table_ref_handling(r.type) != Handling::Walked)
      refuse("client SQL may not use this kind of table reference");
    switch (r.type) {
      // A name the catalog does not know never becomes a file read: the
      // engine's replacement scans are removed (see engine_hooks.cc).
      case duckdb::TableReferenceType::BASE_TABLE: {
        auto& b = r.Cast<duckdb::BaseTableRef>();
        if (b.at_clause) expr(b.at_clause->ExpressionMutable());
        if (!b.catalog_name.empty() &&
            std::find(catalogs_.begin(), catalogs_.end(), b.catalog_name) == catalogs_.end())
          catalogs_.push_back(b.catalog_name);
        break;
      }
      case duckdb::TableReferenceType::EMPTY_FROM: break;
      case duckdb::TableReferenceType::EXPRESSION_LIST:
        for (auto& row : r.Cast<duckdb::ExpressionListRef>().values) {
          for (auto& e : row) expr(e);
        }
        break;
      case duckdb::TableReferenceType::JOIN: {
        auto& j = r.Cast<duckdb::JoinRef>();
        ref(*j.left);
        ref(*j.right);
        expr(j.condition);
        for (auto& e : j.duplicate_eliminated_columns) expr(e);
        break;
      }
      case duckdb::TableReferenceType::SUBQUERY:
        node(*r.Cast<duckdb::SubqueryRef>().subquery->node);
        break;
      case duckdb::TableReferenceType::TABLE_FUNCTION: {
        auto& t = r.Cast<duckdb::TableFunctionRef>();
        if (!t.function || t.function->GetExpressionClass() != duckdb::ExpressionClass::FUNCTION) {
          refuse("client SQL may not use this kind of table function call");
        }
        auto& f = t.function->Cast<duckdb::FunctionExpression>();
        if (!client_may_call_table_function(f.function_name) && !registered(f.function_name)) {
          refuse(fmt::format("client SQL may not call the table function {}", f.function_name));
        }
        // The call's arguments, its FILTER and ORDER BY, as any call's.
        duckdb::ParsedExpressionIterator::EnumerateChildren(
            f, [&](duckdb::unique_ptr<ParsedExpression>& child) { expr(child); });
        if (t.subquery) node(*t.subquery->node);
        break;
      }
      case duckdb::TableReferenceType::PIVOT: {
        auto& p = r.Cast<duckdb::PivotRef>();
        ref(*p.source);
        for (auto& e : p.aggregates) expr(e);
        for (auto& column : p.pivots) {
          for (auto& e : column.pivot_expressions) expr(e);
          for (auto& entry : column.entries) expr(entry.expr);
          if (column.subquery) node(*column.subquery);
        }
        break;
      }
      case duckdb::TableReferenceType::SHOW_REF: {
        auto& s = r.Cast<duckdb::ShowRef>();
        if (s.query) node(*s.query);
        break;
      }
      default: refuse("client SQL may not use this kind of table reference");
    }
  }

  void expr(duckdb::unique_ptr<ParsedExpression>& e) {
    if (e) expr(*e);
  }

  void expr(ParsedExpression& e) {
    visit();
    if (expression_handling(e.GetExpressionClass()) != Handling::Walked)
      refuse("client SQL may not use this kind of expression");
    switch (e.GetExpressionClass()) {
      case duckdb::ExpressionClass::FUNCTION:
        function(e.Cast<duckdb::FunctionExpression>().function_name);
        break;
      case duckdb::ExpressionClass::WINDOW: {
        auto& w = e.Cast<duckdb::WindowExpression>();
        // The other window kinds are the engine's fixed ranking and offset
        // functions; an aggregate over a window is named like any call.
        if (w.GetExpressionType() == duckdb::ExpressionType::WINDOW_AGGREGATE)
          function(w.function_name);
        break;
      }
      case duckdb::ExpressionClass::SUBQUERY:
        node(*e.Cast<duckdb::SubqueryExpression>().subquery->node);
        break;
      default: break;
    }
    duckdb::ParsedExpressionIterator::EnumerateChildren(
        e, [&](duckdb::unique_ptr<ParsedExpression>& child) { expr(child); });
  }

  void modifier(duckdb::ResultModifier& m) {
    if (modifier_handling(m.type) != Handling::Walked)
      refuse("client SQL may not use this kind of result modifier");
    switch (m.type) {
      case duckdb::ResultModifierType::LIMIT_MODIFIER: {
        auto& l = m.Cast<duckdb::LimitModifier>();
        expr(l.limit);
        expr(l.offset);
        break;
      }
      case duckdb::ResultModifierType::LIMIT_PERCENT_MODIFIER: {
        auto& l = m.Cast<duckdb::LimitPercentModifier>();
        expr(l.limit);
        expr(l.offset);
        break;
      }
      case duckdb::ResultModifierType::ORDER_MODIFIER:
        for (auto& o : m.Cast<duckdb::OrderModifier>().orders) expr(o.expression);
        break;
      case duckdb::ResultModifierType::DISTINCT_MODIFIER:
        for (auto& e : m.Cast<duckdb::DistinctModifier>().distinct_on_targets) expr(e);
        break;
      default: refuse("client SQL may not use this kind of result modifier");
    }
  }

  void store_statement(SQLStatement& statement) {
    switch (statement.type) {
      case StatementType::CREATE_STATEMENT: {
        auto& info =
            statement.Cast<duckdb::CreateStatement>().info->Cast<duckdb::CreateTableInfo>();
        for (duckdb::idx_t i = 0; i < info.columns.LogicalColumnCount(); ++i) {
          auto& column = info.columns.GetColumnMutable(duckdb::LogicalIndex(i));
          // The walk only reads; the engine offers no mutable default.
          if (column.HasDefaultValue()) expr(const_cast<ParsedExpression&>(column.DefaultValue()));
          if (column.Generated()) expr(column.GeneratedExpressionMutable());
        }
        for (auto& constraint : info.constraints) {
          if (constraint->type == duckdb::ConstraintType::CHECK)
            expr(constraint->Cast<duckdb::CheckConstraint>().expression);
        }
        node(*info.query->node);
        break;
      }
      case StatementType::INSERT_STATEMENT: {
        auto& s = statement.Cast<duckdb::InsertStatement>();
        ctes(s.cte_map);
        if (s.table_ref) ref(*s.table_ref);
        if (s.select_statement) node(*s.select_statement->node);
        for (auto& e : s.returning_list) expr(e);
        if (s.on_conflict_info) {
          expr(s.on_conflict_info->condition);
          if (auto& set = s.on_conflict_info->set_info) {
            expr(set->condition);
            for (auto& e : set->expressions) expr(e);
          }
        }
        break;
      }
      case StatementType::UPDATE_STATEMENT: {
        auto& s = statement.Cast<duckdb::UpdateStatement>();
        ctes(s.cte_map);
        if (s.table) ref(*s.table);
        if (s.from_table) ref(*s.from_table);
        for (auto& e : s.returning_list) expr(e);
        if (s.set_info) {
          expr(s.set_info->condition);
          for (auto& e : s.set_info->expressions) expr(e);
        }
        break;
      }
      case StatementType::DELETE_STATEMENT: {
        auto& s = statement.Cast<duckdb::DeleteStatement>();
        ctes(s.cte_map);
        if (s.table) ref(*s.table);
        for (auto& u : s.using_clauses) ref(*u);
        expr(s.condition);
        for (auto& e : s.returning_list) expr(e);
        break;
      }
      default: break;
    }
  }

 private:
  bool registered(const std::string& name) const {
    return registered_ && registered_->contains(name);
  }

  void function(const std::string& name) {
    if (!client_may_call_function(name) && !registered(name)) {
      refuse(fmt::format("client SQL may not call the function {}", name));
    }
  }

  const LocalFunctionSet* registered_;
  std::vector<std::string> catalogs_;
  std::size_t visited_ = 0;
};

std::string table_name(const std::string& catalog, const std::string& schema,
                       const std::string& table) {
  std::string out;
  for (const auto* part : {&catalog, &schema}) {
    if (!part->empty()) out += *part + ".";
  }
  return out + table;
}

std::string table_name(const TableRef& ref) {
  if (ref.type != duckdb::TableReferenceType::BASE_TABLE) return "";
  const auto& b = ref.Cast<duckdb::BaseTableRef>();
  return table_name(b.catalog_name, b.schema_name, b.table_name);
}

// The kind of one statement; refuses what is neither a query nor a store
// statement.
ClientStatement classify(SQLStatement& statement, FunctionWalk& walk) {
  switch (statement.type) {
    case StatementType::SELECT_STATEMENT:
      walk.node(*statement.Cast<duckdb::SelectStatement>().node);
      return {};
    case StatementType::EXPLAIN_STATEMENT: {
      auto& inner = *statement.Cast<duckdb::ExplainStatement>().stmt;
      auto explained = classify(inner, walk);
      explained.explain = true;
      return explained;
    }
    case StatementType::CREATE_STATEMENT: {
      auto& info = *statement.Cast<duckdb::CreateStatement>().info;
      if (info.type == duckdb::CatalogType::TABLE_ENTRY && !info.temporary &&
          info.Cast<duckdb::CreateTableInfo>().query) {
        walk.store_statement(statement);
        return {ClientStatementKind::CreateTableAs,
                false,
                table_name(info.catalog, info.schema, info.Cast<duckdb::CreateTableInfo>().table),
                {}};
      }
      refuse(fmt::format(
          "client SQL may not create engine objects ({}); only CREATE TABLE AS of a result "
          "table is allowed",
          duckdb::CatalogTypeToString(info.type)));
    }
    case StatementType::DROP_STATEMENT: {
      auto& info = *statement.Cast<duckdb::DropStatement>().info;
      if (info.type == duckdb::CatalogType::TABLE_ENTRY) {
        return {ClientStatementKind::DropTable,
                false,
                table_name(info.catalog, info.schema, info.name),
                {}};
      }
      refuse(fmt::format(
          "client SQL may not drop engine objects ({}); only DROP TABLE of a result table "
          "is allowed",
          duckdb::CatalogTypeToString(info.type)));
    }
    case StatementType::INSERT_STATEMENT: {
      auto& s = statement.Cast<duckdb::InsertStatement>();
      walk.store_statement(statement);
      return {ClientStatementKind::Insert, false, table_name(s.catalog, s.schema, s.table), {}};
    }
    case StatementType::UPDATE_STATEMENT:
      walk.store_statement(statement);
      return {ClientStatementKind::Update,
              false,
              table_name(*statement.Cast<duckdb::UpdateStatement>().table),
              {}};
    case StatementType::DELETE_STATEMENT:
      walk.store_statement(statement);
      return {ClientStatementKind::Delete,
              false,
              table_name(*statement.Cast<duckdb::DeleteStatement>().table),
              {}};
    default:
      refuse(fmt::format(
          "client SQL may not run {} statements; only queries (SELECT, EXPLAIN) and result-table "
          "statements are allowed",
          refused_statement_name(statement.type).value_or("this kind of")));
  }
}

std::string_view store_statement_name(ClientStatementKind kind) {
  switch (kind) {
    case ClientStatementKind::CreateTableAs: return "CREATE TABLE AS";
    case ClientStatementKind::DropTable: return "DROP TABLE";
    case ClientStatementKind::Insert: return "INSERT";
    case ClientStatementKind::Update: return "UPDATE";
    case ClientStatementKind::Delete: return "DELETE";
    case ClientStatementKind::Query: break;
  }
  return "query";
}

// Every value the engine names for an enum of its parser, with whether the
// walk knows it.
template <typename T, typename Known>
void add_kinds(std::string_view family, Known known, std::vector<ParserNodeKind>& out) {
  for (unsigned v = 0; v <= 0xff; ++v) {
    const auto kind = static_cast<T>(v);
    try {
      out.push_back({std::string(family), duckdb::EnumUtil::ToChars<T>(kind), known(kind)});
    } catch (const std::exception&) {
      // Not a value of the enum.
    }
  }
}

}  // namespace

std::vector<ParserNodeKind> parser_node_kinds() {
  std::vector<ParserNodeKind> out;
  auto walked = [](Handling h) { return h != Handling::Unknown; };
  add_kinds<StatementType>("StatementType", statement_kind_known, out);
  add_kinds<duckdb::QueryNodeType>(
      "QueryNodeType", [&](auto k) { return walked(query_node_handling(k)); }, out);
  add_kinds<duckdb::TableReferenceType>(
      "TableReferenceType", [&](auto k) { return walked(table_ref_handling(k)); }, out);
  add_kinds<duckdb::ExpressionClass>(
      "ExpressionClass", [&](auto k) { return walked(expression_handling(k)); }, out);
  add_kinds<duckdb::ResultModifierType>(
      "ResultModifierType", [&](auto k) { return walked(modifier_handling(k)); }, out);
  return out;
}

Result<std::vector<ClientStatement>> classify_client_statements(
    engine::ParsedText& text, const LocalFunctionSet* registered) {
  try {
    // The parser's default options are those of every connection: a client
    // cannot change them (SET is refused), so the engine parses the text the
    // same way when it runs.
    FunctionWalk walk(registered);
    std::vector<ClientStatement> out;
    for (auto& statement : text.tree().statements) {
      out.push_back(classify(*statement, walk));
      out.back().catalogs = walk.take_catalogs();
    }
    return out;
  } catch (Refused& r) {
    return fail(std::move(r.error));
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
}

Result<std::vector<ClientStatement>> classify_client_statements(
    std::string_view sql, const LocalFunctionSet* registered) {
  auto text = engine::parse_text(sql);
  if (!text) return fail(std::move(text.error()));
  return classify_client_statements(*text, registered);
}

Result<std::vector<ClientStatement>> pass_client_statement(engine::ParsedText& text,
                                                           const LocalFunctionSet* registered,
                                                           bool store_road) {
  auto statements = classify_client_statements(text, registered);
  if (!statements) return fail(std::move(statements.error()));
  for (const auto& s : *statements) {
    if (s.kind != ClientStatementKind::Query && !store_road) {
      return fail(client_sql_refusal(
          fmt::format("this session carries no result store: {}{} of a result table needs one "
                      "installed",
                      s.explain ? "EXPLAIN of " : "", store_statement_name(s.kind)),
          "Not implemented"));
    }
  }
  return statements;
}

Status check_client_statement(std::string_view sql, const LocalFunctionSet* registered,
                              bool store_road) {
  auto text = engine::parse_text(sql);
  if (!text) return fail(std::move(text.error()));
  auto statements = pass_client_statement(*text, registered, store_road);
  if (!statements) return fail(std::move(statements.error()));
  return {};
}

namespace {

// The filter's expression tree, refusing what a row condition never needs
// before the gate's walk checks every function it names.
void walk_filter_expression(ParsedExpression& e) {
  using E = duckdb::ExpressionClass;
  switch (e.GetExpressionClass()) {
    case E::SUBQUERY: refuse("a search filter may not hold a subquery");
    case E::WINDOW: refuse("a search filter may not hold a window function");
    case E::STAR: refuse("a search filter may not hold *");
    case E::PARAMETER: refuse("a search filter may not hold a parameter");
    default: break;
  }
  duckdb::ParsedExpressionIterator::EnumerateChildren(
      e, [&](duckdb::unique_ptr<ParsedExpression>& child) {
        if (child) walk_filter_expression(*child);
      });
}

}  // namespace

Status check_client_filter(std::string_view filter, const LocalFunctionSet* registered) {
  constexpr std::string_view kOne =
      "a search filter is exactly one expression over the source's columns";
  try {
    duckdb::Parser parser;
    parser.ParseQuery("SELECT " + std::string(filter));
    if (parser.statements.size() != 1 ||
        parser.statements[0]->type != StatementType::SELECT_STATEMENT)
      refuse(fmt::format("{}: it may not hold a second statement", kOne));
    auto& node = *parser.statements[0]->Cast<duckdb::SelectStatement>().node;
    if (node.type != duckdb::QueryNodeType::SELECT_NODE)
      refuse(fmt::format("{}: it may not hold UNION, EXCEPT or INTERSECT", kOne));
    auto& select = node.Cast<duckdb::SelectNode>();
    const bool bare =
        select.select_list.size() == 1 &&
        (!select.from_table || select.from_table->type == duckdb::TableReferenceType::EMPTY_FROM) &&
        !select.where_clause && select.groups.group_expressions.empty() &&
        select.groups.grouping_sets.empty() && !select.having && !select.qualify &&
        !select.sample && select.modifiers.empty() && select.cte_map.map.empty();
    if (!bare)
      refuse(
          fmt::format("{}: it may not hold FROM, WHERE, GROUP BY, ORDER BY, LIMIT or a second "
                      "expression",
                      kOne));
    if (!select.select_list[0]->GetAlias().empty())
      refuse(fmt::format("{}: it may not hold an alias", kOne));
    walk_filter_expression(*select.select_list[0]);
    FunctionWalk walk(registered);
    walk.expr(select.select_list[0]);
    return {};
  } catch (Refused& r) {
    return fail(std::move(r.error));
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
}

}  // namespace tavro::db
