#pragma once

// Conversions of the catalog service's records: evidence channels, mutable
// table definitions and a result table's recorded input anchors. Refusals
// are InvalidArgument statuses without details, checked in the order the
// fields are listed; the mutable-table texts are the inner texts of the
// table's own checks ("invalid mutable table id: ...", "schema validation:
// ..."), without the error kind's prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "base/channel_id.h"
#include "base/tenant_id.h"
#include "db/catalog/repo/channel_repo.h"
#include "db/mutable/mutable_table.h"
#include "db/store/manifest/manifest_records.h"
#include "tavro/v1/catalog.pb.h"
#include "wire/convert/conversions.h"

namespace tavro::wire {

// The rows a mutable table reads and writes at a time; every table has it.
inline constexpr std::uint64_t kMutableChunkSize = 8192;

// "channel_id is required", then the channel catalog's invalid-id text.
WireResult<ChannelId> channel_id_from_wire(std::string_view text);
// In request order: "column name is required", "column data_type must be
// specified" (a type outside 1..6).
WireResult<std::vector<catalog::ChannelColumnDecl>> channel_columns_from_wire(
    const google::protobuf::RepeatedPtrField<v1::catalog::ChannelColumn>& columns);
v1::catalog::ChannelInfo channel_info_to_wire(const catalog::EvidenceChannel& channel);

// "mutable_table_id is required", then the id rule's text.
WireResult<std::string> mutable_table_id_from_wire(std::string_view id);
// The definition stamped with the caller's tenant: the id, "schema is
// required" / "schema decode: {}", "user_metadata is not JSON: {}", then the
// definition's own checks.
WireResult<store::MutableTableDefinition> mutable_definition_from_wire(
    const v1::catalog::MutableTableDefinition& wire, std::optional<TenantId> tenant);
// The schema as a stream without batches, the indexes by name, user
// metadata as compact JSON. Internal "batch encode: {}" when the schema
// cannot be written.
WireResult<v1::catalog::MutableTableDefinition> mutable_definition_to_wire(
    const store::MutableTableDefinition& definition);

// The anchor kind's position in result_digest, mutable_version,
// source_version, unpinned_at_instant, plus one (0 is the unset value).
v1::catalog::AnchorKind anchor_kind_to_wire(store::AnchorKind kind);
// One recorded input: its source, its anchor text and its kind.
v1::catalog::InputAnchor input_anchor_to_wire(const store::InputAnchor& anchor);
// Every recorded input, in recorded order.
void input_anchors_to_wire(const std::vector<store::InputAnchor>& anchors,
                           google::protobuf::RepeatedPtrField<v1::catalog::InputAnchor>& out);

}  // namespace tavro::wire
