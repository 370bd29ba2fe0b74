#pragma once

// Training jobs are never run inline: a submission admits the training
// request, makes sure the model it trains from has a catalog row of the
// submitter's own (keyed by tenant, name and version, so one tenant's
// registration never rewrites another's), and queues one jobs row for a
// worker to claim. An idempotency key names one job per tenant: a replay with
// the same request answers with that job, a replay with another is refused.

#include <memory>
#include <optional>
#include <string>

#include "ai/compute/compute_context.h"
#include "ai/job/job_spec.h"
#include "db/catalog/repo/model_rows.h"

namespace tavro::compute {

// The checks a training spec must pass before any row is written, first
// refusal returned: the fine-tune configuration, a graph fine-tune's sampler
// settings and negative count, a context predictor's configuration; then the
// rank count against what this deployment can serve and what the objectives
// allow. The spec comes back unchanged.
[[nodiscard]] Result<job::TrainingSpec> admit_training_spec(const config::TavroConfig& config,
                                                            job::TrainingSpec spec);

// The rank-count rules alone, for a serveable world of `serveable` ranks.
[[nodiscard]] Status check_world_size(std::uint32_t serveable, const job::TrainingCommon& common);

struct SubmittedTrainingJob {
  std::string job_id;
  std::string status;
  std::string output_model_id;
  catalog::Catalog catalog;
};

// The model row a training reads from, registered for the current tenant
// when it has none.
[[nodiscard]] Result<catalog::ModelRow> ensure_base_model(const ComputeContext& context,
                                                          std::string_view model_reference,
                                                          config::ModelTask task);

[[nodiscard]] Result<SubmittedTrainingJob> submit_training_job(
    const ComputeContext& context, job::TrainingSpec spec,
    std::optional<std::string> idempotency_key);

}  // namespace tavro::compute
