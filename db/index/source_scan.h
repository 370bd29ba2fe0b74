#pragma once

// Internal to db/index: the rows of a search's source table as an engine
// relation. A source table is a view of the source's catalog, which the
// engine's table relation does not open, so it is read through a query
// whose names are quoted identifiers.

#include <fmt/format.h>

#include "base/quoting.h"
#include "db/index/admitted_keys.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::index {

inline std::string source_table_text(const SourceTable& s) {
  return fmt::format("{}.{}.{}", quote_ident(s.catalog), quote_ident(s.schema),
                     quote_ident(s.table));
}

// Throws what the engine throws.
inline duckdb::shared_ptr<duckdb::Relation> source_relation(duckdb::Connection& conn,
                                                            const SourceTable& source) {
  return conn.RelationFromQuery("SELECT * FROM " + source_table_text(source));
}

}  // namespace tavro::index
