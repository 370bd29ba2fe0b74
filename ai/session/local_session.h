#pragma once

// The in-process object behind the client services: one operation per
// service method that touches the catalog or the session's data. It holds
// no state of its own beyond the AI session; every operation runs under the
// tenant its request context names (or under none: shared rows only) and
// never under whatever tenant the process happens to have bound.
//
// Catalog work runs as repository steps, each its own transaction; an error
// comes back as a value, never thrown.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/compute/embedding_import.h"
#include "ai/compute/inline_run.h"
#include "ai/eval/calibration_eval.h"
#include "ai/eval/compare_eval.h"
#include "ai/eval/inference_eval.h"
#include "ai/eval/retrieval_eval.h"
#include "ai/job/job_spec.h"
#include "ai/pipeline/context/context_set.h"
#include "ai/pipeline/embedding_upkeep.h"
#include "ai/pipeline/recompute/recompute.h"
#include "ai/session/inference_session.h"
#include "base/channel_id.h"
#include "base/tavro_error.h"
#include "db/audit/record.h"
#include "db/catalog/repo/channel_repo.h"
#include "db/catalog/repo/eval_rows.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/repo/source_rows.h"
#include "db/config/model_task.h"
#include "db/index/table_search.h"
#include "db/mutable/mutable_table.h"
#include "db/store/artifact/freshness.h"
#include "db/store/manifest/materialization_manifest.h"
#include "db/trigger/trigger.h"

namespace tavro::ai {

enum class ModelBackendKind : std::uint8_t { Local = 0, Remote = 1 };

struct ModelInfo {
  std::string name;
  std::string status;
  ModelBackendKind backend = ModelBackendKind::Local;
  config::ModelTask task = config::ModelTask::TextEmbedding;

  bool operator==(const ModelInfo&) const = default;
};

// A queued training job: its id, its status and the model id its output
// will be published under.
struct SubmittedTraining {
  std::string job_id;
  std::string status;
  std::string output_model_id;
};

// The six-letter label the services show for a backend.
std::string_view backend_label(ModelBackendKind backend);

// Whether a result table's stored objects are still the ones its
// materialization manifest describes: the first check that failed (what the
// record says, what was found), or the inputs read as of an instant when
// every check passed.
struct MaterializationVerdict {
  struct Verified {
    bool operator==(const Verified&) const = default;
  };
  struct Drift {
    std::string expected, found;
    bool operator==(const Drift&) const = default;
  };
  struct Unpinned {
    std::vector<std::string> inputs;
    bool operator==(const Unpinned&) const = default;
  };
  struct NoManifest {
    bool operator==(const NoManifest&) const = default;
  };
  std::variant<Verified, Drift, Unpinned, NoManifest> value;
  bool operator==(const MaterializationVerdict&) const = default;
};

// One registered source as the services list it.
struct SourceInfo {
  std::string source_id;
  // The stored connection options with every credential masked.
  std::string options;
  // The result tables derived from the source that the caller sees,
  // oldest first.
  std::vector<catalog::ResultTableRow> derived_tables;
  // The source's own tables, as SQL names them ("<source_id>.public.<table>").
  std::vector<std::string> source_tables;
  catalog::SourceType kind = catalog::SourceType::File;
};

// The options text with a URL's password and the cloud section's secret
// fields replaced by "***"; text that is not a JSON object as it is.
std::string mask_source_options(std::string_view options);

// A k-nearest search over an embedding table of a source, for a query
// vector the client sent or the stored vector of a row of that table.
struct SessionSearchRequest {
  std::vector<float> query;
  // Set: the query is the stored vector of the row with this `_row_id`,
  // and `query` is not read.
  std::optional<std::string> row_key;
  index::IndexChoice method;
  std::string source_id;
  // The columns to keep, in order; empty keeps every column of the plan.
  std::vector<std::string> select;
  // None: the source's newest ready embedding table.
  std::optional<std::string> embedding_table;
  std::optional<std::string> filter;
  std::uint64_t k = 0;
};

// One query to encode: a text for the text modality, the encoded bytes of
// an image or audio clip for the other two.
struct EncodeQueryParams {
  enum class Modality : std::uint8_t { Text, Image, Audio };
  struct Text {
    std::string text;
  };
  struct Bytes {
    std::string bytes;
  };
  std::string model_id;
  Modality modality = Modality::Text;
  std::variant<Text, Bytes> input;
  std::optional<std::uint32_t> dimensions;
};

// A BM25 search over a lexical table.
struct SessionLexicalSearchRequest {
  std::string source_id;
  std::string text;
  std::vector<std::string> select;
  // None: the source's newest ready lexical table.
  std::optional<std::string> lexical_table;
  std::optional<std::string> filter;
  std::uint64_t k = 0;
};

// Both searches over one source: the vector hits and the lexical hits,
// one row per row id, retrieved by both channels.
struct SessionHybridSearchRequest {
  SessionSearchRequest vector;
  std::string text;
  std::optional<std::string> lexical_table;
};

// The rows of the table an infer run wrote, in key order and, within a
// key, in output order; and how the table came about.
struct InferRows {
  std::vector<arrow::RecordBatch> batches;
  job::CacheOutcome cache_outcome;
};

class LocalSession {
 public:
  explicit LocalSession(std::shared_ptr<InferenceSession> session) : session_(std::move(session)) {}

  const std::shared_ptr<InferenceSession>& session() const { return session_; }

  // The caller's own models and the shared ones, oldest first.
  [[nodiscard]] Result<std::vector<ModelInfo>> list_models(const RequestContext& ctx) const;
  // The caller's own row before a shared one, the highest version among them.
  [[nodiscard]] Result<std::optional<ModelInfo>> describe_model(const RequestContext& ctx,
                                                                std::string_view name) const;
  // Refused while anything still refers to the model; a caller deletes only
  // its own rows (a tenant never a shared one).
  [[nodiscard]] Status delete_model(const RequestContext& ctx, std::string_view name,
                                    std::optional<std::uint32_t> version, bool if_exists) const;

  // Evidence channels: a caller writes only its own channels (no tenant:
  // the shared ones) and lists its own before the shared ones. A refused
  // request writes nothing.
  [[nodiscard]] Status register_channel(const RequestContext& ctx, const ChannelId& id,
                                        const std::vector<catalog::ChannelColumnDecl>& columns,
                                        std::int32_t priority) const;
  [[nodiscard]] Status add_channel_columns(
      const RequestContext& ctx, const ChannelId& id,
      const std::vector<catalog::ChannelColumnDecl>& columns) const;
  [[nodiscard]] Result<std::vector<catalog::EvidenceChannel>> list_channels(
      const RequestContext& ctx) const;

  // Mutable tables: the definition is stamped with the request's tenant,
  // whatever it carried; the listing holds only the caller's own tables,
  // by id.
  [[nodiscard]] Result<std::string> create_mutable_table(
      const RequestContext& ctx, store::MutableTableDefinition definition) const;
  [[nodiscard]] Result<std::vector<store::MutableDefinitionPtr>> list_mutable_tables(
      const RequestContext& ctx) const;
  // Only the caller's own table: a shared one seen by a tenant is not
  // found, and stays.
  [[nodiscard]] Status drop_mutable_table(const RequestContext& ctx, std::string_view id) const;

  // Sources (local_session_sources.cc). A source is visible to its owner
  // and, when shared, to everyone; only its owner removes it (anyone else
  // is told it is not found, and nothing changes). A new source is opened
  // before its row is written; its URL must lie under a configured source
  // root.
  [[nodiscard]] Status add_source(const RequestContext& ctx, std::string_view source_id,
                                  catalog::SourceType kind,
                                  const catalog::SourceConnection& connection) const;
  [[nodiscard]] Result<std::vector<SourceInfo>> list_sources(const RequestContext& ctx) const;
  [[nodiscard]] Result<std::optional<SourceInfo>> describe_source(const RequestContext& ctx,
                                                                  std::string_view source_id) const;
  [[nodiscard]] Status remove_source(const RequestContext& ctx, std::string_view source_id) const;

  // Topics (local_session_topics.cc): registered for the caller's tenant,
  // listed own and shared, dropped only by their owner.
  [[nodiscard]] trigger::TriggerResult<trigger::Topic> register_topic(
      const RequestContext& ctx, std::string_view name, arrow::SchemaPtr schema) const;
  [[nodiscard]] trigger::TriggerResult<std::vector<trigger::Topic>> list_topics(
      const RequestContext& ctx) const;
  [[nodiscard]] trigger::TriggerResult<void> drop_topic(const RequestContext& ctx,
                                                        const trigger::TopicId& topic_id) const;

  // Searches (local_session_search.cc): placed search when segments are
  // placed on peers, else the local segment indexes, else an exact scan;
  // the filter's rows and the source rows joined to the hits are those the
  // caller's tenant may read. The batches carry their evidence columns.
  [[nodiscard]] Result<std::vector<arrow::RecordBatch>> search(
      const RequestContext& ctx, const SessionSearchRequest& request) const;
  [[nodiscard]] Result<std::vector<arrow::RecordBatch>> lexical_search(
      const RequestContext& ctx, const SessionLexicalSearchRequest& request) const;
  // The query's vector from the modality's encoder, served at the asked
  // width (local_session_encode.cc): none or the full width unchanged, a
  // narrower one its first components at unit length, 0 or a wider one
  // refused (Config). An input of the wrong form for the modality is
  // refused before any model loads.
  [[nodiscard]] Result<std::vector<float>> encode_query(const RequestContext& ctx,
                                                        const EncodeQueryParams& params) const;
  [[nodiscard]] Result<std::vector<arrow::RecordBatch>> hybrid_search(
      const RequestContext& ctx, const SessionHybridSearchRequest& request) const;

  // The search audit (local_session_audit.cc): records are appended and
  // read back for the caller's tenant only; verifying needs a tenant.
  [[nodiscard]] audit::AuditResult<void> audit_log(
      const RequestContext& ctx, std::vector<audit::SearchAuditRecord> records) const;
  [[nodiscard]] audit::AuditResult<std::vector<audit::SearchAuditRecord>> audit_fetch_recent(
      const RequestContext& ctx, std::uint32_t limit) const;
  [[nodiscard]] audit::AuditResult<std::optional<audit::SearchAuditRecord>> audit_fetch_by_query_id(
      const RequestContext& ctx, const audit::Uuid& query_id) const;
  [[nodiscard]] audit::AuditResult<bool> verify(const RequestContext& ctx,
                                                const audit::SearchAuditRecord& record) const;

  // Result tables, each looked up as the caller sees it (its own and the
  // shared ones; another tenant's table is not there). Reads only.
  // NotFound "result table `{}` not found" for a table the caller cannot see.
  [[nodiscard]] Result<catalog::ResultTableRow> resolve_table(const RequestContext& ctx,
                                                              std::string_view table) const;
  // The recorded materialization manifest; MissingManifest without one.
  [[nodiscard]] Result<store::MaterializationManifest> describe_table(const RequestContext& ctx,
                                                                      std::string_view table) const;
  // The ready tables visible to the caller that recorded `table` as an
  // input, oldest first, one edge per such anchor.
  [[nodiscard]] Result<std::vector<store::DependentEdge>> derives_from(
      const RequestContext& ctx, std::string_view table) const;
  // The table's index segments; none for a table the caller cannot see.
  [[nodiscard]] Result<std::vector<catalog::SegmentRow>> list_index_segments(
      const RequestContext& ctx, std::string_view table) const;
  // Recomputes the digests of the table's objects and compares them with
  // the recorded ones (and the recorded definition hash with
  // `expected_definition` when given). A verdict, not an error: only a
  // failure to read is one. Writes nothing.
  [[nodiscard]] Result<MaterializationVerdict> verify_materialization(
      const RequestContext& ctx, std::string_view table,
      const std::optional<std::string>& expected_definition) const;
  // Whether the table is still what `current_definition` over the current
  // state of its inputs would produce.
  [[nodiscard]] Result<store::Staleness> staleness(const RequestContext& ctx,
                                                   std::string_view table,
                                                   std::string_view current_definition) const;

  // The per-query metrics an evaluation run recorded, by query id: the
  // caller's own rows and the shared ones.
  [[nodiscard]] Result<std::vector<catalog::EvalPerQueryRow>> eval_per_query(
      const RequestContext& ctx, std::string_view eval_run_id) const;
  // The retrieval evaluation of one embedding table of a source against a
  // golden query set; each table of a comparison in turn, every later one
  // compared with the first; a classification or NER model scored against
  // golden labels. Each run is recorded for the request's tenant.
  [[nodiscard]] Result<eval::RetrievalReport> eval_embeddings(
      const RequestContext& ctx, const eval::EmbeddingEvalRequest& request) const;
  [[nodiscard]] Result<std::vector<eval::TableComparison>> eval_compare(
      const RequestContext& ctx, const eval::CompareEvalRequest& request) const;
  [[nodiscard]] Result<eval::InferenceReport> eval_inference(
      const RequestContext& ctx, const eval::InferenceEvalRequest& request) const;
  // Scores the held-out predictions of a golden table and records the run
  // with its per-record rows, for the request's tenant.
  [[nodiscard]] Result<numerics::CalibrationReport> eval_calibration(
      const RequestContext& ctx, eval::CalibrationEvalRequest request) const;

  // Inline jobs (local_session_jobs.cc): each verb records one inline job
  // for the request's tenant, runs it in this process and answers with the
  // result table it produced; the job's row ends with the same outcome.
  [[nodiscard]] Result<catalog::ResultTableRow> build_lexical_index(
      const RequestContext& ctx, std::string source_id, job::BuildLexicalIndex params) const;
  [[nodiscard]] Result<catalog::ResultTableRow> asof_join(const RequestContext& ctx,
                                                          std::string spine, std::string facts,
                                                          job::AsofJoinSpec spec) const;
  // The graph verbs: their table and whether an earlier identical result
  // was returned (cache use) instead of building.
  [[nodiscard]] Result<compute::ReadBackTable> build_neighbor_graph(const RequestContext& ctx,
                                                                    job::NeighborGraph spec) const;
  [[nodiscard]] Result<compute::ReadBackTable> propagate_embeddings(const RequestContext& ctx,
                                                                    job::Propagate spec) const;
  [[nodiscard]] Result<compute::ReadBackTable> generate_structure_embeddings(
      const RequestContext& ctx, job::GraphStructure spec) const;
  // Runs the model as an inline infer job and answers with the rows of the
  // ready table it wrote; the table stays, queryable by name.
  [[nodiscard]] Result<InferRows> infer(const RequestContext& ctx, job::Infer spec) const;
  // Vectors computed elsewhere, read from a local file under a source root,
  // written as the request tenant's embedding table of the source.
  [[nodiscard]] Result<catalog::ResultTableRow> import_embeddings(
      const RequestContext& ctx, const compute::ImportEmbeddings& request) const;
  // An embedding table generated from a source with a local model, as an
  // inline job; the job stops (failed, its table aborted) once the
  // request's stop is requested: the caller went away or its deadline passed.
  [[nodiscard]] Result<compute::ReadBackTable> generate_embeddings(
      const RequestContext& ctx, job::EmbeddingRequest request) const;
  // Embedding-table upkeep (local_session_upkeep.cc), on the caller's own
  // tables only. A refresh embeds with the model the table recorded.
  [[nodiscard]] Result<pipeline::RefreshReport> refresh_embeddings(
      const RequestContext& ctx, std::string_view table, pipeline::DeletePolicy deletes) const;
  [[nodiscard]] Result<pipeline::RefreshReport> compact_embeddings(const RequestContext& ctx,
                                                                   std::string_view table) const;
  [[nodiscard]] Result<pipeline::ExpireReport> expire_versions(const RequestContext& ctx,
                                                               std::string_view table,
                                                               std::int64_t before) const;
  // The context set of one target (local_session_context.cc), from the
  // request's embedding table (the source's ready one when it names none)
  // as the caller's tenant sees it. Reads only.
  [[nodiscard]] Result<pipeline::context::AssembledContext> assemble_context(
      const RequestContext& ctx, const pipeline::context::ContextSetRequest& request) const;
  // Recompute (local_session_recompute.cc): replays the caller's view of a
  // derived table's recorded production, with cascade every table derived
  // from it too, and reports every table that depends on it.
  [[nodiscard]] Result<pipeline::recompute::RecomputeReport> recompute(const RequestContext& ctx,
                                                                       std::string_view table,
                                                                       bool cascade) const;
  // Queues a training job for a worker (never run here); answers with the
  // job that holds the submission, a replay's earlier one included.
  [[nodiscard]] Result<SubmittedTraining> submit_training_job(
      const RequestContext& ctx, job::TrainingSpec spec,
      std::optional<std::string> idempotency_key) const;

 private:
  std::shared_ptr<InferenceSession> session_;
};

}  // namespace tavro::ai
