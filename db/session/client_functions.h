#pragma once

// Internal to db/session: the engine's own functions client SQL may call.
// Names are compared as the engine looks them up, ignoring letter case.

#include <string_view>

namespace tavro::db {

// A scalar, aggregate or macro function (including operators such as "+").
bool client_may_call_function(std::string_view name);
// A table function in a FROM clause.
bool client_may_call_table_function(std::string_view name);

}  // namespace tavro::db
