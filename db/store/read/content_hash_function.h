#pragma once

// `tavro_content_hash(expr [, expr ...])` for SQL: one Utf8 content hash
// per row over the arguments in order (content_hash.h), never null. The
// engine's vectors cross into the Arrow layer first and every non-text
// argument is rendered there, never by the engine's own VARCHAR cast, so
// the SQL function and every other caller of content_hash_column agree on
// what a timestamp, a decimal, a float or a list says.

#include "db/session/query_function.h"

namespace tavro::store {

// The function, for Session::register_function.
db::QueryFunction content_hash_function();

}  // namespace tavro::store
