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

#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/session/local_functions.h"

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
};

// Parses the text and classifies each statement; a statement or function
// the gate refuses fails the whole text. Functions the system registered
// with the engine (`registered`) may be called as well.
[[nodiscard]] Result<std::vector<ClientStatement>> classify_client_statements(
    std::string_view sql, const LocalFunctionSet* registered = nullptr);

// The gate: the text may run only if every statement in it is a query, or,
// with `store_road`, a store statement the road carries out.
[[nodiscard]] Status check_client_statement(std::string_view sql,
                                            const LocalFunctionSet* registered = nullptr,
                                            bool store_road = false);

}  // namespace tavro::db
