#pragma once

// `vector_mean`, `vector_sum` and `vector_max` for SQL: element-wise
// reductions of a group of FLOAT[N] vectors into one FLOAT[N], accumulated
// in 64-bit floats and narrowed once at the end. Null vectors are skipped;
// a group without a vector gives null. The width comes from the argument's
// type, never from the data.
//
// The engine keeps a group's partial state opaque and merges partial
// states itself, so the state is the lanes and the count of vectors folded
// in, merged lane by lane; a merged state gives what one pass over all the
// rows gives, up to the order of additions.

#include <string_view>
#include <vector>

#include "db/session/query_function.h"

namespace tavro::index {

enum class VectorReduce { Mean, Sum, Max };

std::string_view sql_name(VectorReduce reduce);

// The three functions in registration order: mean, sum, max.
std::vector<db::QueryFunction> vector_aggregate_functions();

}  // namespace tavro::index
