#pragma once

// Small steps the derivation verbs and the replay of derived tables share:
// the row keys of a batch as texts, a list without repeats, a count map in
// byte order, and a recorded propagation readout back in request form.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/job/graph_requests.h"
#include "base/tavro_error.h"
#include "db/store/manifest/descriptor.h"
#include "platform/arrow/arrow.h"

namespace tavro::pipeline {

// Every row's `_row_id` as text, in row order, whatever type casts to text
// (an Int64 key reads as its decimal digits); a null reads as "". Other
// "table '{}' has no _row_id column", "cast _row_id of '{}' to Utf8: {}",
// "_row_id of '{}' is not a string column".
[[nodiscard]] Result<std::vector<std::string>> read_row_id_texts(const arrow::RecordBatch& batch,
                                                                 std::string_view table_name);

// The texts in order, each only the first time it occurs.
std::vector<std::string> dedup_keep_first(const std::vector<std::string>& texts);

// The entries sorted by key, byte by byte (a prefix first).
std::vector<std::pair<std::string, std::uint64_t>> sorted_map_entries(
    const std::unordered_map<std::string, std::uint64_t>& map);

// The readout a propagation recorded; a weighted sum's weights are its
// recorded bit patterns, read back bit for bit.
job::PropagationOutput propagation_output_from_recorded(const store::PropagationOutput& recorded);

}  // namespace tavro::pipeline
