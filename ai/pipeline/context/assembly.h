#pragma once

// The assembly of one context set for one target: pool candidates (nearest
// rows, rows reached over declared edges, or both), drop the target's own
// row, keep those the split admits, cut an Ann pool to k, aggregate their
// vectors with the engine's vector aggregate and hydrate the asked value
// columns from the source. It only reads, under the tenant current when it
// runs: nothing is written, so a failure leaves nothing behind.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/pipeline/context/context_env.h"
#include "ai/pipeline/context/context_set.h"
#include "base/tavro_error.h"
#include "db/store/result_store.h"

namespace tavro::pipeline::context {

// `embedding` is the request's embedding table with its current state (the
// caller resolved it: ResultRepo::find_embedding_table, then
// ResultStore::load_current_manifest).
[[nodiscard]] Result<AssembledContext> assemble_context_set(const ContextEnv& env,
                                                            const ContextSetRequest& request,
                                                            const store::CurrentTable& embedding);

// Succeeds when the source's table has a column of exactly that name
// (case-sensitive); else a Schema error listing the columns it has.
[[nodiscard]] Status check_key_column(const ContextEnv& env, std::string_view source_id,
                                      std::string_view column);

// The aggregate's value: the first row of the first batch that has rows;
// none for no such row or a null there. Schema "context_vector" for a
// column that is not a FixedSizeList<Float32>.
[[nodiscard]] Result<std::optional<std::vector<float>>> read_context_vector(
    const std::vector<arrow::RecordBatch>& batches, std::string_view table);

// A context predictor's integer setting: a JSON number holding a
// non-negative integer; anything else is Model "config missing '<key>'".
[[nodiscard]] Result<std::uint64_t> model_config_u64(const nlohmann::json& config,
                                                     std::string_view model_id,
                                                     std::string_view key);

}  // namespace tavro::pipeline::context
