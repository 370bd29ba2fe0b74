#pragma once

// What a statement text says, as the engine's own parser reads it, for the
// client gate and the statement roads in front of the engine: which
// statement it is, the table it names and the pieces a road needs to carry
// it out itself (the query of a CREATE TABLE AS rendered back to SQL, the
// tables that query reads, the rows of an INSERT, the assignments and
// condition of an UPDATE or DELETE). A client's text is parsed once into a
// ParsedText, which the gate walks and the roads read. Nothing here binds,
// plans or runs anything.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/tavro_error.h"

namespace tavro::engine {

// A table as written: the parts the text gave, the others empty.
struct TableName {
  std::string catalog;
  std::string schema;
  std::string name;

  bool qualified() const { return !catalog.empty() || !schema.empty(); }
  // The written parts joined by '.', as a table reference is displayed.
  std::string display() const;
  bool operator==(const TableName&) const = default;
};

enum class StatementKind {
  // Anything the engine runs itself: queries, and everything else.
  Other,
  // CREATE TABLE ... AS query.
  CreateTableAs,
  // CREATE TABLE with a column list and no query.
  CreateTable,
  DropTable,
  Insert,
  Update,
  Delete,
};

struct StatementShape {
  StatementKind kind = StatementKind::Other;
  // EXPLAIN (or EXPLAIN ANALYZE) of the statement rather than the statement.
  bool explain = false;
  bool explain_analyze = false;
  TableName target;
  // The alias of an UPDATE or DELETE target ("" without one).
  std::string target_alias;

  // CREATE TABLE AS.
  bool if_not_exists = false;
  bool or_replace = false;
  bool temporary = false;
  // The defining query as the engine renders it back to SQL: what a replay
  // of the table runs.
  std::string query;
  // Every table the query reads through its FROM clauses, in pre-order (a
  // join before its left then its right side, a set operation's left side
  // before its right), one entry per reference; tables read only inside a
  // subquery expression are not listed. A common table expression is
  // followed into its own query at each reference.
  std::vector<std::string> sources;
  // The first part of the query whose rendering the parser cannot read back
  // ("" when the rendering replays).
  std::string not_replayable;

  // DROP TABLE.
  bool if_exists = false;

  // INSERT: the rows to insert as a query text, and the columns named
  // (empty: all of the table's, by position).
  std::string rows_query;
  std::vector<std::string> columns;

  // UPDATE: (column, value expression) in the order written.
  std::vector<std::pair<std::string, std::string>> assignments;
  // UPDATE and DELETE: the condition as SQL ("" for every row).
  std::string condition;
  // UPDATE and DELETE: the first thing that reads beyond the target table
  // (a FROM or USING list, a subquery in the condition or in a value),
  // displayed; "" when the statement reads only its target.
  std::string beyond_target;

  // A clause the store does not carry out (RETURNING, ON CONFLICT, DEFAULT
  // VALUES, INSERT BY NAME, ...); "" when there is none.
  std::string unsupported;

  // The clauses of an INSERT, UPDATE or DELETE as written, for a road that
  // refuses them in its own words.
  bool returning = false;
  bool with_clause = false;
  // INSERT: DEFAULT VALUES, no query of rows, BY NAME.
  bool default_values = false;
  bool no_rows_query = false;
  bool insert_by_name = false;
  // INSERT: ON CONFLICT DO REPLACE with no columns, assignments or
  // condition (INSERT OR REPLACE), or any other ON CONFLICT.
  bool conflict_replace = false;
  bool conflict_other = false;
  // UPDATE ... FROM, DELETE ... USING.
  bool reads_other_tables = false;
  // UPDATE ... FROM: the FROM list as SQL; the target as SQL when it is no
  // plain table name; whether an assignment sets a parenthesised list of
  // columns (the parser spreads such a tuple over one assignment per
  // column, so only the text tells).
  std::string from_list;
  std::string target_text;
  bool tuple_assignment = false;
};

// One parse of a statement text: the parser's statements, which the client
// gate walks (duckdb_access.h), and their shapes. A leading REPLACE (after
// EXPLAIN) is read as INSERT OR REPLACE, the engine's spelling of the same
// statement.
class ParsedText {
 public:
  struct Tree;

  ParsedText(std::string text, std::unique_ptr<Tree> tree, std::vector<StatementShape> shapes,
             std::string keyword, bool replace_into);
  ParsedText(ParsedText&&) noexcept;
  ParsedText& operator=(ParsedText&&) noexcept;
  ~ParsedText();

  // The text as the client sent it.
  const std::string& text() const { return text_; }
  const std::vector<StatementShape>& shapes() const { return shapes_; }
  // The first keyword of the first statement proper (after EXPLAIN and
  // ANALYZE), upper case: tells TRUNCATE from DELETE, which parse alike.
  const std::string& leading_keyword() const { return keyword_; }
  // Whether the text is a REPLACE (read as INSERT OR REPLACE).
  bool replace_into() const { return replace_into_; }
  Tree& tree() { return *tree_; }

 private:
  std::string text_;
  std::unique_ptr<Tree> tree_;
  std::vector<StatementShape> shapes_;
  std::string keyword_;
  bool replace_into_ = false;
};

// Parses a text once, or the parser's error.
[[nodiscard]] Result<ParsedText> parse_text(std::string_view sql);

// The statements of a text in order, or the parser's error (a REPLACE is
// not read as INSERT OR REPLACE here).
[[nodiscard]] Result<std::vector<StatementShape>> parse_statement_shapes(std::string_view sql);

// The rows of an INSERT whose values are parameters, as one query over a
// relation that holds the parameter values: parameter k becomes column
// "_p<k>" of `relation`, so the query gives one row per row of values. The
// rows must be one VALUES row (or a SELECT without FROM) of expressions
// over parameters and constants; a subquery is refused, since the query
// runs where the client's plan checks do not.
[[nodiscard]] Result<std::string> parameters_as_columns(std::string_view rows_query,
                                                        std::string_view relation);

}  // namespace tavro::engine
