#pragma once

// Pure conversions between tavro.v1 wire messages and the system's records.
// A refused wire value is an InvalidArgument status whose message names the
// problem and which carries no details; a wire enumeration value of 0 means
// unset. Conversions to the wire cannot fail unless they encode Arrow data.
//
// Record batches and schemas travel as one Arrow IPC stream (format V5, no
// compression) in an ArrowBatch's data_body, data_header and app_metadata
// left empty; a reader takes data_header followed by data_body as one
// stream and ignores app_metadata. A bare schema is a stream with no
// batches.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <grpcpp/support/status.h>

#include "ai/job/job_result.h"
#include "ai/job/spec_values.h"
#include "db/audit/record.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/config/model_task.h"
#include "db/store/manifest/descriptor.h"
#include "db/trigger/trigger.h"
#include "platform/arrow/arrow.h"

#include "tavro/v1/audit.pb.h"
#include "tavro/v1/common.pb.h"
#include "tavro/v1/trigger.pb.h"

namespace tavro::wire {

template <typename T>
using WireResult = std::expected<T, grpc::Status>;

// ---- Arrow batches ----------------------------------------------------------

// One stream of the schema and the batches, which must have that schema.
// Internal "batch encode: {}" on failure.
WireResult<std::string> encode_ipc_batches(const arrow::SchemaPtr& schema,
                                           std::span<const arrow::RecordBatch> batches);
// A result (batches of one schema) as an ArrowBatch; no batches give an
// ArrowBatch with three empty fields (no schema is sent).
WireResult<v1::ArrowBatch> batches_to_wire(std::span<const arrow::RecordBatch> batches);
// The batches of a stream; both parts empty give none. InvalidArgument
// "batch decode: {}" when the stream cannot be read; a failure returns no
// batches, also when some were read before it.
WireResult<std::vector<arrow::RecordBatch>> decode_ipc_batches(std::string_view data_header,
                                                               std::string_view data_body);
// The schema of a stream; InvalidArgument "schema is required" for no bytes,
// "schema decode: {}" when the schema message cannot be read.
WireResult<arrow::SchemaPtr> schema_from_wire(std::string_view bytes);

// ---- Request fields ---------------------------------------------------------

// 1 use; 0 (unset) and 2 bypass; "unknown cache policy" otherwise.
WireResult<job::CachePolicy> cache_policy_from_wire(int cache);
// 1..6 in the task order; "task must be specified" for 0 and any other.
WireResult<config::ModelTask> task_from_wire(int task);
// The wire number of a task: its position plus one.
int task_to_wire(config::ModelTask task);
// 1 text, 2 image, 3 audio; "modality must be specified" otherwise.
WireResult<job::Modality> modality_from_wire(int modality);
// The modality of a task's embeddings; none for the tasks that embed nothing.
std::optional<job::Modality> embedding_modality_of_task(config::ModelTask task);

// The input of an encode-query request: a text or a byte string.
struct QueryInput {
  std::variant<std::string, std::string> value;  // index 0: text, 1: data
  bool is_text() const { return value.index() == 0; }
  const std::string& text() const { return std::get<0>(value); }
  const std::string& data() const { return std::get<1>(value); }
};
// The wire input oneof as its set member: text, data, or neither.
struct WireQueryInput {
  std::optional<std::string> text;
  std::optional<std::string> data;
};
// Checks the input against the (already converted) modality and moves it.
WireResult<QueryInput> inference_input_from_wire(WireQueryInput input, job::Modality modality);

// ---- Prediction requests ---------------------------------------------------

// How a predict request gathers a graph neighbourhood: an absent message
// gives none. "edge gather carries no edge_source" and "unknown edge
// direction" refuse it; the edge source is a registered one, hops 0 means 1,
// direction 0 means out, no edge types mean none, min_weight is kept as its
// bit pattern.
WireResult<std::optional<store::ContextEdgeGather>> edge_gather_from_wire(
    std::optional<v1::EdgeGather> gather);

// ---- Result table summaries -------------------------------------------------

// The summary of a result table. The key column is the empty text when the
// row has none, dimensions 0; the model id and derived_from stay unset when
// absent; the task is the model's, else the row's optional task.
v1::ResultTableInfo table_summary_to_wire(catalog::ResultTableRow row);
// Computed, or the table or model taken over.
v1::CacheReport cache_outcome_to_wire(const job::CacheOutcome& outcome);
// The table reply of a call that produced the table: its summary with how
// the table came about, computed by the call or taken over from an earlier
// identical one. Every table reply of the services has this layout.
v1::ResultTableInfo generated_table_to_wire(catalog::ResultTableRow row,
                                            const job::CacheOutcome& outcome);
// A summary as the reply of a method that answers with a table: every such
// reply has the summary's layout, so the summary's bytes are the reply's.
template <typename Reply>
WireResult<Reply> table_reply_to_wire(const v1::ResultTableInfo& summary) {
  Reply out;
  if (!out.ParseFromString(summary.SerializeAsString()))
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, "table summary does not fit the reply"));
  return out;
}
// The wire number of a kind: model 1, neighbor graph 2, as-of join 3,
// training set 4, statement 5, working 6, lexical 7.
int result_table_kind_to_wire(catalog::ResultTableKind kind);

// ---- Topic publish and subscribe ------------------------------------------
// The one batch of a publish, which must have the topic's schema exactly
// (fields and metadata): the stream's decode refusal, "batch IPC stream
// contains no batch", "publish carries exactly one batch, got {}", "batch
// schema does not match topic schema". The columns stay shared with the
// decoded stream.
WireResult<arrow::RecordBatch> publish_batch_from_wire(const v1::ArrowBatch& batch,
                                                       const arrow::Schema& schema);
// Seconds since the epoch (negative before it) and the nanoseconds of the
// second, never negative.
google::protobuf::Timestamp publish_time_to_wire(trigger::Clock::time_point at);
// One event of a subscription: its batch in the topic's schema as one
// stream, its offset and the publish time the subscriber receives.
// Internal "batch encode: {}" when the batch cannot be written.
WireResult<v1::trigger::SubscribeResponse> topic_event_to_wire(const arrow::SchemaPtr& schema,
                                                               trigger::BrokerEvent event);

// ---- Search-audit records ---------------------------------------------------

// A stored record as the wire sends it: the query id as UUID text, no tenant
// as the empty text, the lineage as compact JSON, executed_at in
// microseconds since the epoch (floored).
v1::audit::PerQueryAudit audit_record_to_wire(audit::SearchAuditRecord record);
// "query_id is required", "invalid query_id: {}".
WireResult<audit::Uuid> query_id_from_wire(std::string_view query_id);
// A record sent back for verification. A query id that is not a UUID or an
// executed_at_micros the record cannot hold is a Storage error; a lineage
// that is not JSON a Json error; an empty lineage reads as {}.
audit::AuditResult<audit::SearchAuditRecord> audit_record_from_wire(
    v1::audit::PerQueryAudit record);

}  // namespace tavro::wire
