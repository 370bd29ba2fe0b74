#pragma once

// The SQLite side of a lexical index (internal to db/index/lexical): one
// in-memory database (SQLite's memdb VFS) per index, which any number of
// connections of this process open by its name, each with our tokenizers
// and rank function registered on it.
//
// The database holds an FTS5 table "docs" without content (only the index
// and each document's length in words are kept; document i has rowid i + 1)
// and "doc_keys", the row id of each document.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/tavro_error.h"
#include "db/store/manifest/descriptor.h"

namespace tavro::index::detail {

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;

struct SqliteFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

// The rank function every connection gets, as SQL calls it.
inline constexpr std::string_view kRankFunction = "tavro_bm25";

// The library's message for the connection's last failure, or for `rc`
// when the connection has none.
std::string sqlite_message(sqlite3* db, int rc);

// The library's own message when something fails.
template <typename T>
using SqliteResult = std::expected<T, std::string>;

// Whether this SQLite library was built with FTS5 (checked once).
[[nodiscard]] Status require_fts5();

// A fresh name for a new index database.
std::string new_database_name();

// Opens a connection to the named in-memory database (created by the first
// connection, freed with the last) and registers the tokenizers and the
// rank function on it.
[[nodiscard]] SqliteResult<SqliteDb> open_index_connection(std::string_view name);

[[nodiscard]] SqliteResult<SqliteStmt> prepare(sqlite3* db, std::string_view sql);
// Runs statements without results.
[[nodiscard]] SqliteResult<void> exec(sqlite3* db, const std::string& sql);

// The "tokenize" argument of the docs table for an analyzer.
std::string tokenize_clause(store::LexicalAnalyzer analyzer);

}  // namespace tavro::index::detail
