#pragma once

// Evidence on search results: every row of a search says which channels
// retrieved it (`retrieved_by`), which annotated it (`annotated_by`), and
// carries the typed columns each participating channel declared. Channels
// are catalog rows, read per tenant; a tenant may register its own.
//
// A result batch keeps its own columns (those no participating channel
// declares) and gains, in this order: `retrieved_by`, `annotated_by`, then
// every participating channel's declared columns, channels by ascending
// priority, columns in declared order. A channel that contributed nothing
// to a batch gets all-null columns there. The merge never reorders,
// filters or drops rows, and every batch of one search has one schema.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/catalog/repo/channel_repo.h"
#include "platform/arrow/arrow.h"

namespace tavro::index {

// What one channel supplies for one batch: arrays in the channel's
// declared column order, one value per row.
struct ChannelContribution {
  std::string channel;
  std::vector<arrow::Array> columns;
};

arrow::DataTypePtr channel_arrow_type(ChannelColumnType type);

// `retrieved_by`, `annotated_by`, then every channel's columns in list
// order.
std::vector<arrow::FieldPtr> evidence_output_fields(
    const std::vector<catalog::EvidenceChannel>& channels);

// Every row holding the whole name list.
[[nodiscard]] Result<arrow::Array> repeated_name_list_column(std::int64_t rows,
                                                             const std::vector<std::string>& names);

// The batch widened by the evidence columns, after checking its
// contributions (each channel once, participating, with its declared
// count, length and type of columns).
[[nodiscard]] Result<arrow::RecordBatch> merge_channel_batch(
    const arrow::RecordBatch& batch, const std::vector<catalog::EvidenceChannel>& channels,
    const std::vector<arrow::FieldPtr>& fields, const std::vector<std::string>& retrieved_by,
    const std::vector<std::string>& annotated_by,
    const std::vector<ChannelContribution>& contributions, std::size_t batch_index);

// How a search reads a channel's registration: the tenant's own before the
// global one; none when neither exists.
using ChannelLookup =
    std::function<Result<std::optional<catalog::EvidenceChannel>>(std::string_view channel)>;
// The channel repository of the current tenant.
ChannelLookup channel_lookup(const catalog::ChannelRepo& repo);

// The batches of a search's plan, reshaped into the search result: each
// batch's columns of the plan's channels are taken out as that channel's
// contribution, and the batch is merged with every participating channel
// (the plan's channels retrieve; `inference` annotates instead when
// `inference_annotation` is set). A channel the tenant's catalog does not
// hold fails the search before any batch is assembled.
[[nodiscard]] Result<std::vector<arrow::RecordBatch>> merge_search_evidence(
    std::vector<arrow::RecordBatch> batches, const std::vector<std::string>& channels,
    bool inference_annotation, const ChannelLookup& lookup);

}  // namespace tavro::index
