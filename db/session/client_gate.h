#pragma once

// The gate in front of the query engine for SQL a client sends.
//
// The tenant rule filters the rows a scan returns; it does not decide which
// statements a client may run. This gate does, on the engine's own parse
// tree, before anything is bound or planned: every statement of the text
// (a text may hold several) must be a query (SELECT, EXPLAIN, EXPLAIN
// ANALYZE of a query) or a store statement (CREATE TABLE AS, DROP TABLE,
// INSERT, UPDATE, DELETE, TRUNCATE, REPLACE INTO), and every function it
// names, at any depth (subqueries, CTEs, lateral joins, arguments of table
// functions), must be one clients may call. Everything else is refused with
// the reason: DDL of engine-native objects, COPY, EXPORT, IMPORT, ATTACH,
// SET, PRAGMA, CALL, LOAD, INSTALL, ..., functions that read files or
// reveal settings, logs, statistics or the host.
//
// Store statements are the result store's to carry out: they pass only on a
// connection whose statement road takes them to the store (the road claims
// them before the engine sees anything); elsewhere they are refused.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/session/local_functions.h"
#include "platform/engine/statement_shape.h"

namespace tavro::db {

// What one statement of a client text is.
enum class ClientStatementKind {
  Query,
  CreateTableAs,
  DropTable,
  Insert,
  Update,
  Delete,
};

struct ClientStatement {
  ClientStatementKind kind = ClientStatementKind::Query;
  // EXPLAIN (or EXPLAIN ANALYZE) of the statement rather than the statement.
  bool explain = false;
  // The table a store statement names, as written ("", "schema.table", ...).
  std::string table;
  // The catalogs its table references name explicitly (the first part of a
  // three-part name), at any depth, each once: the outside sources it may
  // read.
  std::vector<std::string> catalogs;
};

// The most parse nodes (query nodes, table references, expressions) a client
// text may hold, all its statements together; a larger one is refused
// before anything is bound.
inline constexpr std::size_t kMaxClientParseNodes = 50'000;

// Classifies each statement of the parsed text; a statement or function
// the gate refuses fails the whole text. Functions the system registered
// with the engine (`registered`) may be called as well.
[[nodiscard]] Result<std::vector<ClientStatement>> classify_client_statements(
    engine::ParsedText& text, const LocalFunctionSet* registered = nullptr);
// The same, parsing the text first.
[[nodiscard]] Result<std::vector<ClientStatement>> classify_client_statements(
    std::string_view sql, const LocalFunctionSet* registered = nullptr);

// One node kind of the engine's parser (a statement type, query node type,
// table reference type, expression class or result modifier type) and
// whether the gate's walk knows it. A kind it does not know is refused
// wherever it appears, so an engine that adds one closes a door until the
// walk is taught its slots.
struct ParserNodeKind {
  std::string family;
  std::string name;
  bool known = false;
};
std::vector<ParserNodeKind> parser_node_kinds();

// A refusal of client SQL in the gate's form: the engine's error type
// `type` (the Flight layer chooses the status by it) and our own text.
TavroError client_sql_refusal(std::string text, const char* type = "Permission");

// The gate: the text may run only if every statement in it is a query, or,
// with `store_road`, a store statement the road carries out.
[[nodiscard]] Status check_client_statement(std::string_view sql,
                                            const LocalFunctionSet* registered = nullptr,
                                            bool store_road = false);
// As check_client_statement on the parsed text, giving back the statements
// it let pass.
[[nodiscard]] Result<std::vector<ClientStatement>> pass_client_statement(
    engine::ParsedText& text, const LocalFunctionSet* registered, bool store_road);

// A row condition a client sends with a search (its filter): exactly one
// expression, with no subquery, no table, no second statement and no
// function clients may not call. The caller parses the same text as one
// expression and builds its query from the parsed form, never by pasting
// the text into SQL.
[[nodiscard]] Status check_client_filter(std::string_view filter,
                                         const LocalFunctionSet* registered = nullptr);

}  // namespace tavro::db
