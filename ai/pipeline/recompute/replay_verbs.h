#pragma once

// What a replay may call: the verbs a client calls, as the AI session runs
// them for the caller of the recompute (its tenant, its deadline). The
// replays hand each verb the request rebuilt from a recorded descriptor and
// take back the table it produced; they never reach the session itself, so
// this library stays below it.

#include <optional>
#include <string>
#include <string_view>

#include "ai/job/job_result.h"
#include "ai/job/job_spec.h"
#include "base/tavro_error.h"
#include "db/store/manifest/descriptor.h"

namespace tavro::pipeline::recompute {

// The table a verb produced, with the cache outcome it reported; none where
// the verb reports none.
struct ReplayedTable {
  std::string produced;
  std::optional<job::CacheOutcome> outcome;
};

// A training job queued for a worker: its id and the model it will publish.
struct SubmittedJob {
  std::string job_id;
  std::string output;
};

// A job's row as it stands: its status text and its error, if any.
struct JobState {
  std::string status;
  std::optional<std::string> error;
};

class ReplayVerbs {
 public:
  virtual ~ReplayVerbs() = default;
  // Runs one text as a client statement: through the client-SQL gate and
  // the store's statement road, under the caller's tenant. Rows returned
  // are dropped.
  [[nodiscard]] virtual Status run_client_statement(std::string_view sql) const = 0;
  [[nodiscard]] virtual Result<ReplayedTable> build_lexical_index(
      std::string source_id, job::BuildLexicalIndex params) const = 0;
  [[nodiscard]] virtual Result<ReplayedTable> generate_embeddings(
      job::EmbeddingRequest request) const = 0;
  [[nodiscard]] virtual Result<ReplayedTable> build_neighbor_graph(
      job::NeighborGraph spec) const = 0;
  [[nodiscard]] virtual Result<ReplayedTable> propagate_embeddings(job::Propagate spec) const = 0;
  [[nodiscard]] virtual Result<ReplayedTable> generate_structure_embeddings(
      job::GraphStructure spec) const = 0;
  [[nodiscard]] virtual Result<ReplayedTable> asof_join(std::string spine, std::string facts,
                                                        job::AsofJoinSpec spec) const = 0;
  // A model run over a source, written as a new table; the verb's cache
  // outcome. The table is found afterwards by its source, task and model.
  [[nodiscard]] virtual Result<job::CacheOutcome> infer(job::Infer spec) const = 0;
  // A context set over every row of its embedding table, materialised
  // again from the recorded request as a new table keyed by `key_column`.
  [[nodiscard]] virtual Result<ReplayedTable> materialize_context(
      const store::ProducingDescriptor::ContextSet& recorded,
      std::optional<std::string> key_column) const = 0;
  // Training is never run here: the job is queued for a worker.
  [[nodiscard]] virtual Result<SubmittedJob> submit_training_job(job::TrainingSpec spec) const = 0;
  // NotFound when the caller cannot see the job.
  [[nodiscard]] virtual Result<JobState> read_job(std::string_view job_id) const = 0;
};

}  // namespace tavro::pipeline::recompute
