#include "platform/engine/statement_shape.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/expression/parameter_expression.hpp"
#include "duckdb/parser/expression/star_expression.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/query_node/cte_node.hpp"
#include "duckdb/parser/query_node/recursive_cte_node.hpp"
#include "duckdb/parser/query_node/select_node.hpp"
#include "duckdb/parser/query_node/set_operation_node.hpp"
#include "duckdb/parser/statement/create_statement.hpp"
#include "duckdb/parser/statement/delete_statement.hpp"
#include "duckdb/parser/statement/drop_statement.hpp"
#include "duckdb/parser/statement/explain_statement.hpp"
#include "duckdb/parser/statement/insert_statement.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/statement/update_statement.hpp"
#include "duckdb/parser/tableref/basetableref.hpp"
#include "duckdb/parser/tableref/emptytableref.hpp"
#include "duckdb/parser/tableref/expressionlistref.hpp"
#include "duckdb/parser/tableref/joinref.hpp"
#include "duckdb/parser/tableref/subqueryref.hpp"
#include "platform/engine/duckdb_access.h"

namespace tavro::engine {
namespace {

using duckdb::QueryNode;
using duckdb::StatementType;
using duckdb::TableRef;

TableName name_of(const std::string& catalog, const std::string& schema, const std::string& name) {
  return TableName{catalog, schema, name};
}

// The tables a query reads through its FROM clauses, in pre-order. Common
// table expressions in scope are followed where they are referenced, as
// the plan inlines them.
class SourceWalk {
 public:
  std::vector<std::string> out;

  void node(const QueryNode& n) {
    scopes_.emplace_back();
    for (const auto& [name, cte] : n.cte_map.map) scopes_.back()[name] = cte->query->node.get();
    switch (n.type) {
      case duckdb::QueryNodeType::SELECT_NODE: {
        const auto& s = n.Cast<duckdb::SelectNode>();
        if (s.from_table) ref(*s.from_table);
        break;
      }
      case duckdb::QueryNodeType::SET_OPERATION_NODE: {
        const auto& s = n.Cast<duckdb::SetOperationNode>();
        node(*s.left);
        node(*s.right);
        break;
      }
      case duckdb::QueryNodeType::RECURSIVE_CTE_NODE: {
        const auto& r = n.Cast<duckdb::RecursiveCTENode>();
        node(*r.left);
        node(*r.right);
        break;
      }
      case duckdb::QueryNodeType::CTE_NODE: {
        const auto& c = n.Cast<duckdb::CTENode>();
        scopes_.back()[c.ctename] = c.query.get();
        node(*c.child);
        break;
      }
      default: break;
    }
    scopes_.pop_back();
  }

 private:
  void ref(const TableRef& r) {
    switch (r.type) {
      case duckdb::TableReferenceType::BASE_TABLE: {
        const auto& b = r.Cast<duckdb::BaseTableRef>();
        if (b.catalog_name.empty() && b.schema_name.empty()) {
          if (const QueryNode* cte = find_cte(b.table_name)) {
            // A reference inside the expression's own query names the
            // table of that name, not the expression again.
            if (std::find(active_.begin(), active_.end(), cte) == active_.end()) {
              active_.push_back(cte);
              node(*cte);
              active_.pop_back();
              return;
            }
          }
        }
        out.push_back(name_of(b.catalog_name, b.schema_name, b.table_name).display());
        break;
      }
      case duckdb::TableReferenceType::JOIN: {
        const auto& j = r.Cast<duckdb::JoinRef>();
        ref(*j.left);
        ref(*j.right);
        break;
      }
      case duckdb::TableReferenceType::SUBQUERY:
        node(*r.Cast<duckdb::SubqueryRef>().subquery->node);
        break;
      default: break;
    }
  }

  const QueryNode* find_cte(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto found = it->find(name);
      if (found != it->end()) return found->second;
    }
    return nullptr;
  }

  std::vector<std::map<std::string, const QueryNode*>> scopes_;
  std::vector<const QueryNode*> active_;
};

// The rendering must read back: a replay parses it again.
std::string replay_failure(const std::string& rendered) {
  try {
    duckdb::Parser parser;
    parser.ParseQuery(rendered);
    if (parser.statements.size() != 1 ||
        parser.statements[0]->type != StatementType::SELECT_STATEMENT) {
      return "query rendered as more than one statement";
    }
    return "";
  } catch (const std::exception& e) {
    return from_duckdb_exception(e).display();
  }
}

std::string first_subquery(const duckdb::unique_ptr<duckdb::ParsedExpression>& e) {
  return e && e->HasSubquery() ? e->ToString() : std::string();
}

std::string returning(const duckdb::vector<duckdb::unique_ptr<duckdb::ParsedExpression>>& list) {
  return list.empty() ? std::string() : std::string("RETURNING");
}

// Whether the SET list of an UPDATE's text assigns a parenthesised column
// list: an assignment (the first after SET, or one after a comma at the
// list's own depth) that opens with '('. Quoted text and comments are
// skipped; the list ends at FROM, WHERE or RETURNING.
bool sets_a_tuple(std::string_view text) {
  enum class At : std::uint8_t { BeforeSet, AssignmentStart, InAssignment };
  At at = At::BeforeSet;
  int depth = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      const auto end = text.find(c, i + 1);
      if (end == std::string_view::npos) return false;
      i = end + 1;
      if (at == At::AssignmentStart) at = At::InAssignment;
      continue;
    }
    if (text.substr(i, 2) == "--") {
      const auto end = text.find('\n', i);
      if (end == std::string_view::npos) return false;
      i = end + 1;
      continue;
    }
    if (text.substr(i, 2) == "/*") {
      const auto end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t end = i;
      while (end < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
        ++end;
      std::string word(text.substr(i, end - i));
      for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (depth == 0) {
        if (at == At::BeforeSet && word == "SET") {
          at = At::AssignmentStart;
        } else if (at != At::BeforeSet &&
                   (word == "FROM" || word == "WHERE" || word == "RETURNING")) {
          return false;
        } else if (at == At::AssignmentStart) {
          at = At::InAssignment;
        }
      }
      i = end;
      continue;
    }
    if (c == '(') {
      if (at == At::AssignmentStart && depth == 0) return true;
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0 && at == At::InAssignment) {
      at = At::AssignmentStart;
      ++i;
      continue;
    }
    if (at == At::AssignmentStart) at = At::InAssignment;
    ++i;
  }
  return false;
}

StatementShape shape_of(duckdb::SQLStatement& statement) {
  StatementShape s;
  switch (statement.type) {
    case StatementType::EXPLAIN_STATEMENT: {
      auto& e = statement.Cast<duckdb::ExplainStatement>();
      s = shape_of(*e.stmt);
      s.explain = true;
      s.explain_analyze = e.explain_type == duckdb::ExplainType::EXPLAIN_ANALYZE;
      return s;
    }
    case StatementType::CREATE_STATEMENT: {
      auto& info = *statement.Cast<duckdb::CreateStatement>().info;
      if (info.type != duckdb::CatalogType::TABLE_ENTRY) return s;
      auto& table = info.Cast<duckdb::CreateTableInfo>();
      s.target = name_of(info.catalog, info.schema, table.table);
      s.temporary = info.temporary;
      s.if_not_exists = info.on_conflict == duckdb::OnCreateConflict::IGNORE_ON_CONFLICT;
      s.or_replace = info.on_conflict == duckdb::OnCreateConflict::REPLACE_ON_CONFLICT;
      if (!table.query) {
        s.kind = StatementKind::CreateTable;
        return s;
      }
      s.kind = StatementKind::CreateTableAs;
      s.query = table.query->ToString();
      s.not_replayable = replay_failure(s.query);
      SourceWalk walk;
      walk.node(*table.query->node);
      s.sources = std::move(walk.out);
      return s;
    }
    case StatementType::DROP_STATEMENT: {
      auto& info = *statement.Cast<duckdb::DropStatement>().info;
      if (info.type != duckdb::CatalogType::TABLE_ENTRY) return s;
      s.kind = StatementKind::DropTable;
      s.target = name_of(info.catalog, info.schema, info.name);
      s.if_exists = info.if_not_found == duckdb::OnEntryNotFound::RETURN_NULL;
      return s;
    }
    case StatementType::INSERT_STATEMENT: {
      auto& i = statement.Cast<duckdb::InsertStatement>();
      s.kind = StatementKind::Insert;
      s.target = name_of(i.catalog, i.schema, i.table);
      s.columns.assign(i.columns.begin(), i.columns.end());
      if (i.select_statement) s.rows_query = i.select_statement->ToString();
      s.returning = !i.returning_list.empty();
      s.with_clause = !i.cte_map.map.empty();
      s.default_values = i.default_values;
      s.no_rows_query = !i.select_statement;
      s.insert_by_name = i.column_order == duckdb::InsertColumnOrder::INSERT_BY_NAME;
      if (i.on_conflict_info) {
        const auto& c = *i.on_conflict_info;
        s.conflict_replace = c.action_type == duckdb::OnConflictAction::REPLACE &&
                             c.indexed_columns.empty() && !c.set_info && !c.condition;
        s.conflict_other = !s.conflict_replace;
      }
      if (i.on_conflict_info) {
        s.unsupported = "INSERT OR REPLACE / ON CONFLICT";
      } else if (i.default_values) {
        s.unsupported = "DEFAULT VALUES";
      } else if (i.column_order == duckdb::InsertColumnOrder::INSERT_BY_NAME) {
        s.unsupported = "INSERT BY NAME";
      } else if (!i.cte_map.map.empty()) {
        s.unsupported = "WITH before INSERT";
      } else {
        s.unsupported = returning(i.returning_list);
      }
      return s;
    }
    case StatementType::UPDATE_STATEMENT: {
      auto& u = statement.Cast<duckdb::UpdateStatement>();
      s.kind = StatementKind::Update;
      if (u.table->type == duckdb::TableReferenceType::BASE_TABLE) {
        auto& b = u.table->Cast<duckdb::BaseTableRef>();
        s.target = name_of(b.catalog_name, b.schema_name, b.table_name);
        s.target_alias = b.alias;
      } else {
        s.beyond_target = u.table->ToString();
        s.target_text = s.beyond_target;
      }
      if (u.set_info) {
        for (std::size_t k = 0; k < u.set_info->columns.size(); ++k) {
          s.assignments.emplace_back(u.set_info->columns[k],
                                     u.set_info->expressions[k]->ToString());
          if (s.beyond_target.empty()) s.beyond_target = first_subquery(u.set_info->expressions[k]);
        }
        if (u.set_info->condition) s.condition = u.set_info->condition->ToString();
        if (s.beyond_target.empty()) s.beyond_target = first_subquery(u.set_info->condition);
      }
      s.returning = !u.returning_list.empty();
      s.with_clause = !u.cte_map.map.empty();
      s.reads_other_tables = u.from_table != nullptr;
      if (u.from_table) {
        s.from_list = u.from_table->ToString();
        s.tuple_assignment = sets_a_tuple(statement.query);
      }
      s.unsupported = !u.cte_map.map.empty() ? "WITH before UPDATE" : returning(u.returning_list);
      return s;
    }
    case StatementType::DELETE_STATEMENT: {
      auto& d = statement.Cast<duckdb::DeleteStatement>();
      s.kind = StatementKind::Delete;
      if (d.table->type == duckdb::TableReferenceType::BASE_TABLE) {
        auto& b = d.table->Cast<duckdb::BaseTableRef>();
        s.target = name_of(b.catalog_name, b.schema_name, b.table_name);
        s.target_alias = b.alias;
      } else {
        s.beyond_target = d.table->ToString();
      }
      if (d.condition) s.condition = d.condition->ToString();
      if (s.beyond_target.empty() && !d.using_clauses.empty())
        s.beyond_target = d.using_clauses.front()->ToString();
      if (s.beyond_target.empty()) s.beyond_target = first_subquery(d.condition);
      s.returning = !d.returning_list.empty();
      s.with_clause = !d.cte_map.map.empty();
      s.reads_other_tables = !d.using_clauses.empty();
      s.unsupported = !d.cte_map.map.empty() ? "WITH before DELETE" : returning(d.returning_list);
      return s;
    }
    default: return s;
  }
}

}  // namespace

std::string TableName::display() const {
  std::string out;
  for (const auto* part : {&catalog, &schema}) {
    if (!part->empty()) out += *part + ".";
  }
  return out + name;
}

namespace {

TavroError parameter_refusal(std::string text) {
  return TavroError::QueryEngine{std::make_shared<EngineError>("Not implemented", std::move(text))};
}

// Replaces every parameter under `e` by its column; false on a subquery.
bool parameters_to_columns(duckdb::unique_ptr<duckdb::ParsedExpression>& e) {
  if (e->GetExpressionClass() == duckdb::ExpressionClass::PARAMETER) {
    auto& p = e->Cast<duckdb::ParameterExpression>();
    e = duckdb::make_uniq<duckdb::ColumnRefExpression>("_p" + p.identifier);
    return true;
  }
  if (e->GetExpressionClass() == duckdb::ExpressionClass::SUBQUERY) return false;
  bool ok = true;
  duckdb::ParsedExpressionIterator::EnumerateChildren(
      *e, [&](duckdb::unique_ptr<duckdb::ParsedExpression>& child) {
        ok = ok && parameters_to_columns(child);
      });
  return ok;
}

}  // namespace

Result<std::string> parameters_as_columns(std::string_view rows_query, std::string_view relation) {
  try {
    duckdb::Parser parser;
    parser.ParseQuery(std::string(rows_query));
    const auto refuse = [] {
      return fail(parameter_refusal(
          "an INSERT with parameters takes one VALUES row of expressions over its parameters "
          "(INSERT INTO t VALUES ($1, $2)); send each row's values as one row of parameters"));
    };
    if (parser.statements.size() != 1 ||
        parser.statements[0]->type != StatementType::SELECT_STATEMENT)
      return refuse();
    auto& node = *parser.statements[0]->Cast<duckdb::SelectStatement>().node;
    if (node.type != duckdb::QueryNodeType::SELECT_NODE || !node.cte_map.map.empty())
      return refuse();
    auto* outer = &node.Cast<duckdb::SelectNode>();
    const auto plain_star = [](const duckdb::SelectNode& n) {
      return n.select_list.size() == 1 &&
             n.select_list[0]->GetExpressionClass() == duckdb::ExpressionClass::STAR &&
             !n.where_clause && !n.having && !n.qualify && n.groups.group_expressions.empty() &&
             n.modifiers.empty() && n.cte_map.map.empty();
    };
    // A VALUES list comes back rendered as SELECT * FROM (VALUES ...) AS alias.
    while (plain_star(*outer) && outer->from_table &&
           outer->from_table->type == duckdb::TableReferenceType::SUBQUERY) {
      auto& inner = *outer->from_table->Cast<duckdb::SubqueryRef>().subquery->node;
      if (inner.type != duckdb::QueryNodeType::SELECT_NODE) return refuse();
      outer = &inner.Cast<duckdb::SelectNode>();
    }
    auto& select = *outer;
    duckdb::vector<duckdb::unique_ptr<duckdb::ParsedExpression>> values;
    if (select.from_table &&
        select.from_table->type == duckdb::TableReferenceType::EXPRESSION_LIST) {
      // VALUES (...) comes as SELECT * FROM (VALUES (...)).
      auto& list = select.from_table->Cast<duckdb::ExpressionListRef>();
      if (list.values.size() != 1 || select.select_list.size() != 1 ||
          select.select_list[0]->GetExpressionClass() != duckdb::ExpressionClass::STAR)
        return refuse();
      values = std::move(list.values[0]);
    } else if (!select.from_table ||
               select.from_table->type == duckdb::TableReferenceType::EMPTY_FROM) {
      values = std::move(select.select_list);
    } else {
      return refuse();
    }
    if (select.where_clause || select.having || select.qualify ||
        !select.groups.group_expressions.empty() || !select.modifiers.empty())
      return refuse();
    duckdb::vector<std::string> rendered;
    for (auto& v : values) {
      if (!parameters_to_columns(v)) return refuse();
      rendered.push_back(v->ToString());
    }
    return fmt::format("SELECT {} FROM {}", fmt::join(rendered, ", "),
                       duckdb::KeywordHelper::WriteQuoted(std::string(relation), '"'));
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

Result<std::vector<StatementShape>> parse_statement_shapes(std::string_view sql) {
  try {
    duckdb::Parser parser;
    parser.ParseQuery(std::string(sql));
    std::vector<StatementShape> out;
    for (auto& statement : parser.statements) out.push_back(shape_of(*statement));
    return out;
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

namespace {

// The first keyword of the statement proper (after EXPLAIN and ANALYZE),
// upper case, and where it starts; "" for a text the tokenizer cannot read
// (the parser refuses it).
std::pair<std::string, std::size_t> first_keyword(const std::string& sql) {
  try {
    for (const auto& token : duckdb::Parser::Tokenize(sql)) {
      std::size_t end = token.start;
      while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
      std::string word = sql.substr(token.start, end - token.start);
      for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (word != "EXPLAIN" && word != "ANALYZE") return {word, token.start};
    }
  } catch (const std::exception&) {
  }
  return {"", 0};
}

}  // namespace

ParsedText::ParsedText(std::string text, std::unique_ptr<Tree> tree,
                       std::vector<StatementShape> shapes, std::string keyword, bool replace_into)
    : text_(std::move(text)),
      tree_(std::move(tree)),
      shapes_(std::move(shapes)),
      keyword_(std::move(keyword)),
      replace_into_(replace_into) {}
ParsedText::ParsedText(ParsedText&&) noexcept = default;
ParsedText& ParsedText::operator=(ParsedText&&) noexcept = default;
ParsedText::~ParsedText() = default;

Result<ParsedText> parse_text(std::string_view sql) {
  std::string read(sql);
  auto [keyword, at] = first_keyword(read);
  const bool replace_into = keyword == "REPLACE";
  if (replace_into) {
    read.replace(at, 7, "INSERT OR REPLACE");
    keyword = "INSERT";
  }
  try {
    auto tree = std::make_unique<ParsedText::Tree>();
    duckdb::Parser parser;
    parser.ParseQuery(read);
    std::vector<StatementShape> shapes;
    for (auto& statement : parser.statements) shapes.push_back(shape_of(*statement));
    tree->statements = std::move(parser.statements);
    return ParsedText(std::string(sql), std::move(tree), std::move(shapes), std::move(keyword),
                      replace_into);
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

}  // namespace tavro::engine
