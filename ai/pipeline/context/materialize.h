#pragma once

// A context set over every row of an embedding table, written as a new
// embedding-shaped result table: one row per target (the embedding table's
// `_row_id`) whose context has a vector, holding that aggregate. Its
// producing descriptor records the request, so the table can be produced
// again from it.
//
// Each target's context is what assemble_context_set gives for it (its
// vector as query, its key as the excluded key and gather anchor), but the
// parts that do not depend on the target are computed once: the gather's
// edges are loaded and its adjacency built once, the split's admitted keys
// scanned once, the hydration (whose rows a materialisation drops) runs
// once, for its refusal of a value column the source lacks, and every
// target's aggregate comes from one grouped query over the pooled keys.

#include <cstdint>
#include <optional>
#include <string>

#include "ai/pipeline/context/context_env.h"
#include "ai/pipeline/context/context_set.h"
#include "db/catalog/repo/result_table_row.h"

namespace tavro::pipeline::context {

// Refuses duplicate target keys among the kept rows ("materialize_context:
// duplicate target key in context rows") before anything is written.
[[nodiscard]] Result<catalog::ResultTableRow> materialize_context(
    const ContextEnv& env, const ContextSetRequest& request, std::uint64_t dimensions,
    std::optional<std::string> key_column);

// The same from a table's recorded context-set descriptor: its request and
// its recorded width.
[[nodiscard]] Result<catalog::ResultTableRow> materialize_recorded_context(
    const ContextEnv& env, const store::ProducingDescriptor::ContextSet& recorded,
    std::optional<std::string> key_column);

}  // namespace tavro::pipeline::context
