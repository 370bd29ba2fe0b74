#pragma once

// Conversions of jobs: the job service's answers about job and worker rows,
// and the requests that become jobs (a training submission, and the
// pipeline, embedding and inference requests that become compute jobs).
//
// A request conversion checks the fields in the order given beside it and
// answers the first failure: InvalidArgument with the quoted text and no
// details (one exception says so). It fills in the defaults of everything
// left unset and is a pure function of the request: no catalog, session or
// clock. Values that pass here (hop counts, dimensions, key columns, ranges
// of the training settings) are the job's to check.

#include <optional>
#include <string>

#include "ai/job/job_spec.h"
#include "db/catalog/repo/fleet_rows.h"
#include "db/catalog/repo/job_row.h"
#include "tavro/v1/embedding.pb.h"
#include "tavro/v1/inference.pb.h"
#include "tavro/v1/job.pb.h"
#include "tavro/v1/pipeline.pb.h"
#include "tavro/v1/training.pb.h"
#include "wire/convert/conversions.h"

namespace tavro::wire {

// ---- Job rows ---------------------------------------------------------------
// Rows done and total as recorded (unset when not), the phase or the empty
// text.
v1::job::JobProgress progress_to_wire(const catalog::JobRow& row);
// The row's status with its progress and, for a completed job, its result;
// the output model of a training job is the recorded one, else the name the
// job will publish under. Internal "job '{}' recorded an unparseable result:
// {}" when the stored result cannot be read.
WireResult<v1::job::JobStatusResponse> job_status_to_wire(const catalog::JobRow& row);
// Absent texts as the empty text.
v1::job::JobSummary job_summary_to_wire(const catalog::JobRow& row);
v1::job::WorkerInfo worker_to_wire(const catalog::WorkerRow& row);

// ---- Training submissions ---------------------------------------------------
// The defaults of every fine-tuning setting: rank 8, alpha 16, dropout 0.05,
// learning rate 2e-4, 3 epochs of batches of 8 up to 512 tokens, a warm-up of
// a tenth of the run, cosine decay, early stopping on the validation loss
// after 3 epochs on a tenth held out, no losses chosen.
job::FineTuneConfig default_fine_tune_config();
// The defaults with every setting the message sets. Refusals: "embedding_loss
// is set but carries no variant", "classification_loss is set but
// unspecified; omit it to auto-select", "unknown lr_schedule", "unknown
// early_stopping_metric", "unknown init_lora_weights", "unknown
// backbone_dtype", "regression_loss is set but carries no variant". Ranges
// are not checked here.
WireResult<job::FineTuneConfig> fine_tune_config_from_wire(v1::training::FineTuneConfig wire);
// 1 is lora; "method must be specified" otherwise.
WireResult<job::FineTuneMethod> fine_tune_method_from_wire(int method);
// "base_model is required"; no config gives the defaults; world size 0
// means 1; then the cache policy.
WireResult<job::TrainingCommon> training_common_from_wire(
    std::string base_model, std::optional<v1::training::FineTuneConfig> config,
    std::uint32_t world_size, int cache);
// "SubmitJob request carries no spec", then by kind:
// - fine_tune: the common part, "source is required", "columns is required",
//   the method, the task;
// - graph_fine_tune: the common part, "graph_fine_tune spec carries no
//   sources", "... no sample_config", "a graph fine-tune names its edges:
//   edge_graph_table or edge_source", "edge provenance must be DECLARED or
//   SIMILARITY";
// - context_predictor: a world size above 1 (InvalidArgument with a
//   configuration error's detail), "context_predictor spec carries no
//   predictor_spec", "context predictor spec carries no head", "context
//   predictor architecture must be CNP, ATTN_CNP, or TNP", "predictive head
//   carries no gaussian or quantile variant", "gaussian predictive head
//   carries no objective", "gaussian objective carries no nll or crps
//   variant". Its base model, config and cache are not read.
// The idempotency key is the handler's to read.
WireResult<job::TrainingSpec> training_spec_from_wire(v1::job::SubmitJobRequest request);

// ---- Compute requests -------------------------------------------------------
// The graph of a propagation or structure request, its oneof's set member:
// "a graph is required: edge_graph_table or edge_source", "edge_graph_table
// is empty", "edge_source is empty"; empty column names are "src" and
// "dst".
WireResult<job::EdgeSourceRef> edge_source_from_wire(
    std::optional<std::string> edge_graph_table,
    std::optional<v1::pipeline::PropagateEdgeSource> edge_source);
// "source_id is required", the cache policy. k is carried unchecked; the
// build excludes each row itself, checks up to 50,000 rows exactly and
// resolves keys.
WireResult<job::NeighborGraph> neighbor_graph_from_wire(
    v1::pipeline::BuildNeighborGraphRequest request);
// "source_id is required", "unknown lexical analyzer" (0 is english).
WireResult<job::LexicalIndex> lexical_index_from_wire(
    v1::pipeline::BuildLexicalIndexRequest request);
// "source_id is required", the cache policy, the graph, the readout ("hop_weights
// is only read under PROPAGATION_OUTPUT_WEIGHTED_SUM", "unknown propagation
// output"), "unknown edge direction", "unknown propagation weighting".
// Defaults: 2 hops (at most 3), alpha 0.1, outward, degree-normalized.
WireResult<job::Propagate> propagate_from_wire(v1::pipeline::PropagateEmbeddingsRequest request);
// "source_id is required", the cache policy, the graph, the direction and
// the weighting. Defaults: 256 dimensions, weights [0, 0, 1, 1, 1], beta 0,
// sparsity 3, seed 0, at most 8 hops, undirected, uniform.
WireResult<job::GraphStructure> structure_from_wire(
    v1::pipeline::GenerateStructureEmbeddingsRequest request);
// "{side} key is required", "{side} temporal key `time` is required".
WireResult<job::AsofKey> asof_key_from_wire(std::optional<v1::pipeline::AsofKey> key,
                                            std::string_view side);
// "spine is required", "facts is required", the left and the right key,
// "unknown asof direction", "unknown asof boundary", "asof tolerance {} is
// out of range" (beyond a signed 64-bit count). No tie-break column: an
// ambiguous match is an error.
WireResult<job::AsofJoin> asof_join_from_wire(v1::pipeline::AsofJoinRequest request);
// "source_id is required", "model_id is required", "key_column is required",
// "columns is required", the modality, the cache policy.
WireResult<job::EmbeddingRequest> embedding_request_from_wire(
    v1::embedding::GenerateEmbeddingsRequest request);
// The same four fields in the same order, the task, the cache policy. The
// request's tenant_id is never read.
WireResult<job::Infer> infer_from_wire(v1::inference::InferRequest request);

}  // namespace tavro::wire
