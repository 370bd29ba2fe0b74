#pragma once

// Internal to db/session: the engine's own functions client SQL may call.
// Names are compared as the engine looks them up, ignoring letter case.

#include <string_view>

namespace tavro::db {

// A scalar, aggregate or macro function (including operators such as "+").
bool client_may_call_function(std::string_view name);
// A table function in a FROM clause.
bool client_may_call_table_function(std::string_view name);
// A table function a client's plan may scan although the client may not
// name it: the catalog listings (databases, schemas, tables, views) that
// the Flight layer's metadata commands run on the client's connection and
// show every client anyway, and that the engine's information_schema views
// expand into.
bool client_may_scan_catalog_listing(std::string_view name);

}  // namespace tavro::db
