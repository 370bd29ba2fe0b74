#pragma once
// Internal to ai/compute: the kind steps the executor dispatches to, and
// what they share: reading a registered source through the engine under the
// current tenant, and publishing a table begun under the job's attempt.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/compute/inline_run.h"
#include "ai/model/model_source.h"
#include "db/session/session.h"
#include "db/store/result_store.h"
#include "platform/engine/engine.h"

namespace tavro::compute {

// The name of the source's first table, the one its SQL reads.
[[nodiscard]] Result<std::string> resolve_source_table(const ComputeContext& context,
                                                       std::string_view source_id);

// A statement of the system's own run for the current tenant; the
// connection lives as long as the stream.
struct SourceQuery {
  std::unique_ptr<db::QueryConnection> connection;
  engine::ArrowStream stream;
};
[[nodiscard]] Result<SourceQuery> query_for_current_tenant(const ComputeContext& context,
                                                           std::string_view sql);

// A random (version 4) UUID as 36-character lower-case text.
std::string new_job_id();

// The name a job's table is begun under: the kind's prefix and the job id.
std::string job_table_name(std::string_view prefix, std::string_view job_id);

// Streams the rows into the begun table and publishes it. Between the two
// the job's row is asked once more whether it was cancelled: a cancelled
// job's table is aborted, never published. The environment is the sink's
// (this host, no models) unless the step ran models and names its own.
[[nodiscard]] Result<catalog::ResultTableRow> write_job_table(
    const ComputeContext& context, const JobContext& job, store::NewResultTable request,
    engine::ArrowStream rows, std::vector<store::InputAnchor> anchors,
    store::ProducingDescriptor descriptor, std::optional<store::MaterializationEnv> env = {});

// The current time as an input anchor's instant.
std::string anchor_now();

[[nodiscard]] Result<catalog::ResultTableRow> run_lexical_index(const ComputeContext& context,
                                                                const job::LexicalIndex& spec,
                                                                const JobContext& job);

[[nodiscard]] Result<catalog::ResultTableRow> run_asof_join(const ComputeContext& context,
                                                            const job::AsofJoin& spec,
                                                            const JobContext& job);

struct InferTable {
  catalog::ResultTableRow row;
  job::CacheOutcome cache_outcome;
};

// The infer kind: the model's outputs over a source as a new result table.
// An infer run is anchored at an instant, which no earlier table can match,
// so every run computes, whatever its cache policy.
[[nodiscard]] Result<InferTable> run_infer(const ComputeContext& context, const job::Infer& spec,
                                           const model::ModelSource& model, const JobContext& job);

}  // namespace tavro::compute
