#pragma once

// The one lookup that answers "does a table equivalent to the one I am
// about to produce already exist?": a ready table visible to the caller's
// tenant, produced by the same definition (equal hash) from the same inputs
// (equal anchor set, any order) whose Parquet object is still in the result
// root. Recompute, the pipelines, the job executor and the training-set
// derivation all ask it. A result that depends on an unpinned input is
// never matched (no catalog read at all).
//
// Tie order, settled once for every caller: newest first by created_at,
// equal stamps by table_name, both descending as byte strings (catalog
// stamps are fixed-width, so byte order is time order), independent of the
// catalog's collation. The first candidate whose object exists wins; at
// most one existence probe is made per candidate and none after the hit.
//
// Only reads: catalog rows in one read-only transaction and object metadata.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/repo/result_table_row.h"
#include "db/catalog/tenant_catalog.h"
#include "db/storage/storage.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::store {

// A stored input_anchors_json text as anchors; the Json error otherwise.
[[nodiscard]] Result<std::vector<InputAnchor>> parse_input_anchor_list(std::string_view text);

// Ready rows of the definition whose recorded anchors are the same set as
// `anchors`, in the tie order above. Rows without recorded anchors never
// match; one unreadable anchor list fails the whole call (Json).
[[nodiscard]] Result<std::vector<catalog::ResultTableRow>> matching_ready_tables(
    const catalog::TenantCatalog& catalog, std::string_view definition_hash,
    const std::vector<InputAnchor>& anchors);

// The first matching row whose Parquet object exists; none when none has.
// A row whose path does not parse, or a probe that fails otherwise than
// "not found", ends the lookup with the Storage error.
[[nodiscard]] Result<std::optional<catalog::ResultTableRow>> find_reusable_table(
    const catalog::TenantCatalog& catalog, storage::StorageRegistry& registry,
    std::string_view definition_hash, const std::vector<InputAnchor>& anchors);

// As find_reusable_table, over an already matched list (callers that filter
// the candidates further first).
[[nodiscard]] Result<std::optional<catalog::ResultTableRow>> first_present_table(
    storage::StorageRegistry& registry, const std::vector<catalog::ResultTableRow>& candidates);

}  // namespace tavro::store
