#pragma once

// Conversions of the catalog service's records: models, sources, topics,
// index segments, table checks, evidence channels, mutable table
// definitions and a result table's recorded input anchors. Refusals are
// InvalidArgument statuses without details, checked in the order the
// fields are listed; the mutable-table texts are the inner texts of the
// table's own checks ("invalid mutable table id: ...", "schema validation:
// ..."), without the error kind's prefix. Enumerations go out as their
// position plus one, so 0 stays unset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "ai/session/local_session.h"
#include "base/channel_id.h"
#include "base/tenant_id.h"
#include "db/catalog/repo/channel_repo.h"
#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/repo/source_rows.h"
#include "db/mutable/mutable_table.h"
#include "db/store/artifact/freshness.h"
#include "db/store/manifest/manifest_records.h"
#include "db/store/manifest/materialization_manifest.h"
#include "db/store/recovery/reconcile_report.h"
#include "db/trigger/trigger.h"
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

// ---- Models, sources and topics ---------------------------------------------
// The name, the backend's label, the status and the task.
v1::catalog::ModelInfo model_info_to_wire(const ai::ModelInfo& info);
// 1 file, 2 postgres, 3 mysql; "source_kind must be specified" otherwise.
WireResult<catalog::SourceType> source_kind_from_wire(int kind);
int source_kind_to_wire(catalog::SourceType kind);
// The url (empty: none), the format and the tenant column; no cloud
// settings, file extension or options come from the wire. A format this
// build does not know is refused as version skew, with its number.
WireResult<catalog::SourceConnection> source_connection_from_wire(
    const v1::catalog::SourceConnection& wire);
// The source, its kind and its derived tables as summaries, in order.
v1::catalog::SourceInfo source_info_to_wire(ai::SourceInfo info);
// The id and the tenant as UUID text (no tenant: the empty text), the schema
// as a stream without batches; Internal "batch encode: {}" when it cannot
// be written.
WireResult<v1::catalog::TopicInfo> topic_info_to_wire(const trigger::Topic& topic);

// ---- Table descriptions and checks ------------------------------------------
v1::catalog::IndexSegment segment_row_to_wire(const catalog::SegmentRow& row);
// The manifest's own encoding, compact, keys in its field order; Internal
// "materialization manifest encode: {}" when it cannot be written.
WireResult<std::string> materialization_manifest_to_wire(
    const store::MaterializationManifest& manifest);
v1::catalog::VerifyMaterializationResponse materialization_verdict_to_wire(
    ai::MaterializationVerdict verdict);
v1::catalog::StalenessResponse staleness_to_wire(store::Staleness staleness);
v1::catalog::ReconcileResponse reconcile_report_to_wire(store::ReconcileReport report);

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
