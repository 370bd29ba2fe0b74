#pragma once

// Internal to db/session: installing the "mutable" catalog in the engine and
// showing one table in it.

#include <memory>
#include <string>
#include <string_view>

#include "base/tavro_error.h"
#include "db/session/mutable_tables.h"

namespace tavro::engine {
class Engine;
class Connection;
}  // namespace tavro::engine

namespace tavro::db {

// Registers the scan function over the map and creates the empty catalog
// "mutable" with its schema "public". Before external access is switched off.
[[nodiscard]] Status install_mutable_catalog(engine::Engine& engine, engine::Connection& conn,
                                             std::shared_ptr<MutableTables> tables);

// Names the table's scan as mutable.public."<name>" (replacing an earlier one).
[[nodiscard]] Status expose_mutable_table(engine::Connection& conn, std::string_view name);

// Takes the table's name out of the catalog (no error when it is absent).
[[nodiscard]] Status hide_mutable_table(engine::Connection& conn, std::string_view name);

// The scan function's name: client SQL reaches it through the catalog.
std::string_view mutable_scan_function_name();

}  // namespace tavro::db
