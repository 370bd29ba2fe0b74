#pragma once

// A client's search filter turned into the rows it admits: the key column
// of the embedding table's source, read from the source rows that satisfy
// the filter, as the set of `_row_id` values a search may return.
//
// The filter is client text. It passes the client gate's filter check (one
// expression, no subquery, no table, only functions clients may call), is
// parsed as one expression, and the query is built from the parsed form
// through the engine's relational interface: the text is never pasted into
// SQL. The set is bounded ([embedding.ann] max_admitted_rows): a filter
// that admits more rows is refused with a clear error instead of being
// held in memory and sent to every owner.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/tavro_error.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/index/admitted_set.h"

namespace tavro::db {
class Session;
}
namespace tavro::engine {
class Connection;
}

namespace tavro::index {

// One column of a source table as the source was built: its name and the
// engine's type name ("VARCHAR", "BIGINT", ...).
struct SourceColumnType {
  std::string name;
  std::string type;
};

// The table the embedding table's rows came from, as the engine names it.
struct SourceTable {
  std::string catalog;
  std::string schema = "public";
  std::string table;
  // The table's columns in order, when the resolver knows them; empty: the
  // engine describes the table when its columns are needed.
  std::vector<SourceColumnType> columns{};
};

// None without a filter (every row admitted); an empty set when the filter
// matches no row (nothing admitted). Null keys are skipped. The query runs
// on `conn`, a connection of the system's own bound to the request's tenant
// (a client connection takes client statements only), so it reads only
// what that tenant may read.
[[nodiscard]] Result<AdmittedSet> resolve_admitted_keys(
    const db::Session& session, engine::Connection& conn, const catalog::ResultTableRow& row,
    const SourceTable& source, const std::optional<std::string>& filter, std::uint64_t max_rows);

}  // namespace tavro::index
