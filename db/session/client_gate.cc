#include "db/session/client_gate.h"

#include <fmt/format.h>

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

// The engine's own error types, so that the Flight layer answers a refusal
// as PERMISSION_DENIED and a statement the road will run as a client fault.
TavroError refusal(std::string text, const char* type = "Permission") {
  return TavroError::QueryEngine{std::make_shared<EngineError>(type, std::move(text))};
}

[[noreturn]] void refuse(std::string text) {
  throw Refused{refusal(std::move(text))};
}

std::string_view statement_name(StatementType type) {
  switch (type) {
    case StatementType::CREATE_STATEMENT: return "CREATE";
    case StatementType::ALTER_STATEMENT: return "ALTER";
    case StatementType::DROP_STATEMENT: return "DROP";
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
    default: return "this kind of";
  }
}

// Walks a parse tree and refuses any function call clients may not make.
class FunctionWalk {
 public:
  explicit FunctionWalk(const LocalFunctionSet* registered) : registered_(registered) {}

  void ctes(duckdb::CommonTableExpressionMap& map) {
    for (auto& [name, cte] : map.map) node(*cte->query->node);
  }

  void node(QueryNode& n) {
    ctes(n.cte_map);
    switch (n.type) {
      case duckdb::QueryNodeType::SELECT_NODE: {
        auto& s = n.Cast<duckdb::SelectNode>();
        for (auto& e : s.select_list) expr(e);
        if (s.from_table) ref(*s.from_table);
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
    duckdb::ParsedExpressionIterator::EnumerateQueryNodeModifiers(
        n, [&](duckdb::unique_ptr<ParsedExpression>& e) { expr(e); });
  }

  void ref(TableRef& r) {
    switch (r.type) {
      // A name the catalog does not know never becomes a file read: the
      // engine's replacement scans are removed (see engine_hooks.cc).
      case duckdb::TableReferenceType::BASE_TABLE:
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
        for (auto& e : f.children) expr(e);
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

  void store_statement(SQLStatement& statement) {
    switch (statement.type) {
      case StatementType::CREATE_STATEMENT: {
        auto& info =
            statement.Cast<duckdb::CreateStatement>().info->Cast<duckdb::CreateTableInfo>();
        node(*info.query->node);
        break;
      }
      case StatementType::INSERT_STATEMENT: {
        auto& s = statement.Cast<duckdb::InsertStatement>();
        ctes(s.cte_map);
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
        expr(s.condition);
        for (auto& u : s.using_clauses) ref(*u);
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
        return {ClientStatementKind::CreateTableAs, false,
                table_name(info.catalog, info.schema, info.Cast<duckdb::CreateTableInfo>().table)};
      }
      refuse(fmt::format(
          "client SQL may not create engine objects ({}); only CREATE TABLE AS of a result "
          "table is allowed",
          duckdb::CatalogTypeToString(info.type)));
    }
    case StatementType::DROP_STATEMENT: {
      auto& info = *statement.Cast<duckdb::DropStatement>().info;
      if (info.type == duckdb::CatalogType::TABLE_ENTRY) {
        return {ClientStatementKind::DropTable, false,
                table_name(info.catalog, info.schema, info.name)};
      }
      refuse(fmt::format(
          "client SQL may not drop engine objects ({}); only DROP TABLE of a result table "
          "is allowed",
          duckdb::CatalogTypeToString(info.type)));
    }
    case StatementType::INSERT_STATEMENT: {
      auto& s = statement.Cast<duckdb::InsertStatement>();
      walk.store_statement(statement);
      return {ClientStatementKind::Insert, false, table_name(s.catalog, s.schema, s.table)};
    }
    case StatementType::UPDATE_STATEMENT:
      walk.store_statement(statement);
      return {ClientStatementKind::Update, false,
              table_name(*statement.Cast<duckdb::UpdateStatement>().table)};
    case StatementType::DELETE_STATEMENT:
      walk.store_statement(statement);
      return {ClientStatementKind::Delete, false,
              table_name(*statement.Cast<duckdb::DeleteStatement>().table)};
    default:
      refuse(fmt::format(
          "client SQL may not run {} statements; only queries (SELECT, EXPLAIN) and result-table "
          "statements are allowed",
          statement_name(statement.type)));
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

}  // namespace

Result<std::vector<ClientStatement>> classify_client_statements(
    std::string_view sql, const LocalFunctionSet* registered) {
  try {
    // The parser's default options are those of every connection: a client
    // cannot change them (SET is refused), so the engine parses the text the
    // same way when it runs.
    duckdb::Parser parser;
    parser.ParseQuery(std::string(sql));
    FunctionWalk walk(registered);
    std::vector<ClientStatement> out;
    for (auto& statement : parser.statements) out.push_back(classify(*statement, walk));
    return out;
  } catch (Refused& r) {
    return fail(std::move(r.error));
  } catch (const std::exception& e) {
    return fail(engine::from_duckdb_exception(e));
  }
}

Status check_client_statement(std::string_view sql, const LocalFunctionSet* registered,
                              bool store_road) {
  auto statements = classify_client_statements(sql, registered);
  if (!statements) return fail(statements.error());
  for (const auto& s : *statements) {
    if (s.kind != ClientStatementKind::Query && !store_road) {
      return fail(refusal(
          fmt::format("this session carries no result store: {}{} of a result table needs one "
                      "installed",
                      s.explain ? "EXPLAIN of " : "", store_statement_name(s.kind)),
          "Not implemented"));
    }
  }
  return {};
}

}  // namespace tavro::db
