#pragma once

// A client's INSERT, REPLACE INTO, UPDATE, DELETE or TRUNCATE on a mutable
// table, carried out on the client's own connection (so every query it runs
// passes the client gate and the tenant rule):
// - INSERT / REPLACE INTO run their source query and write its rows in one
//   transaction (REPLACE first deletes the caller's rows of the same keys);
// - UPDATE / DELETE select the rows (and the new values) with a query, then
//   the row rewrite applies them with its compare-and-set;
// - TRUNCATE deletes the caller's rows when it runs. EXPLAIN of any of them
//   describes the work and changes nothing.
// Tables whose names begin with "_tavro_" are the system's own: clients may
// read them, never change them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/session/session.h"
#include "platform/engine/engine.h"
#include "platform/engine/statement_shape.h"

namespace tavro::store {

// The statement forms a client may aim at a mutable table, read from the
// text's parse. The texts are the engine's own rendering of the client's
// expressions, to be run as queries on the client's connection.
struct MutableStatementParts {
  enum class Kind { Insert, Replace, Update, Delete, Truncate };
  Kind kind = Kind::Insert;
  bool explain = false;
  // The target as written (quoted), and its parts.
  std::string target;
  std::string catalog_name;
  std::string schema_name;
  std::string table;
  // Insert/Replace: the query producing the rows, and the columns named
  // (empty: all, in table order).
  std::string source_query;
  std::vector<std::string> insert_columns;
  // Update: the assignments (column, expression text).
  std::vector<std::pair<std::string, std::string>> assignments;
  // Update/Delete: the WHERE text, if any.
  std::optional<std::string> condition;
};

// The one statement of a parsed text as a mutable-table statement; a form
// this road does not carry (a RETURNING list, ON CONFLICT other than
// REPLACE, UPDATE ... FROM, DELETE ... USING, several statements) is
// refused.
[[nodiscard]] Result<MutableStatementParts> mutable_parts_of(const engine::ParsedText& text);

struct MutableStatementOutcome {
  // The rows written or deleted; 0 for EXPLAIN.
  std::uint64_t count = 0;
  // EXPLAIN's lines; empty otherwise.
  std::vector<std::string> explain;
};

// Whether the statement (INSERT, REPLACE INTO, UPDATE, DELETE, TRUNCATE or
// EXPLAIN of one) names a table of the catalog "mutable".
bool targets_mutable_table(const engine::ParsedText& text);

[[nodiscard]] Result<MutableStatementOutcome> run_mutable_statement(db::Session& session,
                                                                    db::QueryConnection& conn,
                                                                    std::string_view sql);
// The same on an engine connection, writing for `tenant` (the caller has
// resolved it: a task's scope, else the connection's binding).
[[nodiscard]] Result<MutableStatementOutcome> run_mutable_statement(
    const db::MutableTables& tables, engine::Connection& conn,
    const std::optional<TenantId>& tenant, std::string_view sql);
[[nodiscard]] Result<MutableStatementOutcome> run_mutable_statement(
    const db::MutableTables& tables, engine::Connection& conn,
    const std::optional<TenantId>& tenant, const engine::ParsedText& text);

// The outcome as the statement road hands it on: the count changed, or
// EXPLAIN's lines as (plan_type, plan) rows; and what it will return.
engine::RoadOutcome mutable_road_outcome(const MutableStatementOutcome& outcome);
[[nodiscard]] Result<engine::StatementDescription> describe_mutable_statement(
    const engine::ParsedText& text);

}  // namespace tavro::store
