#pragma once

// The two readers of batches keyed by `_context_key` (the source's key as
// text): the keys a split scan let through, and hydrated rows put into the
// order of a context's keys. A batch whose `_context_key` is missing or is
// not a 32-bit-offset UTF-8 column adds nothing to either; a null key reads
// as the empty text.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/arrow/arrow.h"

namespace tavro::pipeline::context {

std::unordered_set<std::string> collect_key_set(const std::vector<arrow::RecordBatch>& batches,
                                                std::string_view column);

// One-row batches without `_context_key`: for each key in order every row
// of that key in arrival order (a repeated key gets its rows again); rows
// of keys not listed are dropped.
std::vector<arrow::RecordBatch> order_rows_by_keys(const std::vector<arrow::RecordBatch>& batches,
                                                   const std::vector<std::string>& keys);

}  // namespace tavro::pipeline::context
