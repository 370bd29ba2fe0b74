#include "ai/compute/training_submission.h"

#include <algorithm>

#include <fmt/format.h>

#include "ai/compute/kind_steps.h"
#include "ai/model/model_source.h"
#include "base/overloaded.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/model_repo.h"
#include "db/catalog/repo/result_repo.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::compute {
namespace {

std::string fine_tuned_id(std::string_view job_id) {
  return fmt::format("tavro:fine-tuned:{}", job_id);
}

TavroError not_registered(std::string_view model_id) {
  return TavroError::FineTune{fmt::format("Base model '{}' not registered in catalog", model_id)};
}

struct TrainingModels {
  std::string output_model_id;
  std::optional<catalog::ModelRow> base;
};

Result<catalog::ModelRow> registered_row(const catalog::ModelRepo& models, const std::string& name,
                                         config::ModelTask task) {
  auto found = models.lookup_model(name, 1);
  if (!found) return fail(std::move(found.error()));
  if (*found) return std::move(**found);
  catalog::LoadedModelRecord record;
  record.name = name;
  record.model_type = "embedding";
  record.task = task;
  // Keyed by the submitter's tenant: an owner guard refuses to touch a row
  // another tenant wrote, so the refusal is returned rather than a row that
  // is not the submitter's.
  const auto tenant = db::current_tenant(db::TenantBinding::make());
  if (auto st = models.register_loaded_model(tenant, record); !st)
    return fail(std::move(st.error()));
  auto again = models.lookup_model(name, 1);
  if (!again) return fail(std::move(again.error()));
  if (!*again) return fail(not_registered(name));
  return std::move(**again);
}

Result<TrainingModels> resolve_training_models(const ComputeContext& context,
                                               const job::TrainingSpec& spec,
                                               const std::string& job_id) {
  return std::visit(
      overloaded{
          [&](const job::FineTune& s) -> Result<TrainingModels> {
            auto base = ensure_base_model(context, s.common.base_model, s.task);
            if (!base) return fail(std::move(base.error()));
            return TrainingModels{fine_tuned_id(job_id), std::move(*base)};
          },
          [&](const job::GraphFineTune& s) -> Result<TrainingModels> {
            auto base =
                ensure_base_model(context, s.common.base_model, config::ModelTask::TextEmbedding);
            if (!base) return fail(std::move(base.error()));
            return TrainingModels{fine_tuned_id(job_id), std::move(*base)};
          },
          [&](const job::ContextPredictor& s) -> Result<TrainingModels> {
            auto table = catalog::ResultRepo(context.store->catalog())
                             .find_embedding_table(s.source, s.predictor_spec.embedding_table);
            if (!table) return fail(std::move(table.error()));
            TrainingModels out{s.predictor_spec.model_id, std::nullopt};
            if (!table->model_id) return out;
            auto base = registered_row(catalog::ModelRepo(context.store->catalog()),
                                       *table->model_id, config::ModelTask::TextEmbedding);
            if (!base) return fail(std::move(base.error()));
            out.base = std::move(*base);
            return out;
          },
      },
      spec.value);
}

// The output model id of a job an earlier submission created.
Result<std::string> earlier_output_model_id(const catalog::JobRow& row) {
  if (row.output_model_id) return *row.output_model_id;
  if (row.kind == "fine_tune" || row.kind == "graph_fine_tune") return fine_tuned_id(row.job_id);
  auto spec = job::JobSpec::from_json(row.spec);
  if (!spec)
    return fail(TavroError::FineTune{
        fmt::format("training job {}: training_spec failed to parse as JSON: {}", row.job_id,
                    spec.error().display())});
  const auto* predictor = std::get_if<job::ContextPredictor>(&spec->value);
  if (!predictor)
    return fail(TavroError::FineTune{
        fmt::format("training job {}: persisted training_spec kind does not match catalog kind "
                    "'context_predictor'",
                    row.job_id)});
  return predictor->predictor_spec.model_id;
}

}  // namespace

Status check_world_size(std::uint32_t serveable, const job::TrainingCommon& common) {
  const std::uint32_t n = common.world_size;
  if (n == 0)
    return fail(TavroError::config(
        "world_size must be >= 1 (1 is the single-rank job; 0 has no rank to run on)"));
  if (n > serveable)
    return fail(TavroError::config(fmt::format(
        "world_size = {} exceeds the serveable world of {} (the wider of [worker] local_ranks and "
        "[distributed] max_world_size): raise local_ranks for a gang on this host's devices, "
        "max_world_size on every coordinator for a gang across the fleet, or submit a smaller "
        "rank count",
        n, serveable)));
  if (n == 1) return {};
  if (common.config.cached)
    return fail(TavroError::config(fmt::format(
        "world_size = {} cannot be combined with GradCache (`cached`): the cached objective's "
        "second pass is over the WHOLE batch on one rank, so a gang would not compute the "
        "objective this config asks for",
        n)));
  if (common.config.hard_negatives.mine)
    return fail(TavroError::config(fmt::format(
        "world_size = {} cannot be combined with hard-negative mining (`hard_negatives.mine`): the "
        "miner retrieves from this process's own index, so each rank would mine a different "
        "negative pool",
        n)));
  return {};
}

Result<job::TrainingSpec> admit_training_spec(const config::TavroConfig& config,
                                              job::TrainingSpec spec) {
  const job::TrainingCommon* common = nullptr;
  if (const auto* f = std::get_if<job::FineTune>(&spec.value)) {
    if (auto st = f->common.config.validate(); !st) return fail(std::move(st.error()));
    common = &f->common;
  }
  if (const auto* g = std::get_if<job::GraphFineTune>(&spec.value)) {
    if (auto st = g->common.config.validate(); !st) return fail(std::move(st.error()));
    if (auto st = g->sample_config.for_fine_tune(); !st) return fail(std::move(st.error()));
    common = &g->common;
  }
  if (const auto* c = std::get_if<job::ContextPredictor>(&spec.value))
    if (auto st = c->predictor_spec.validate(); !st) return fail(std::move(st.error()));
  if (common) {
    const std::uint32_t serveable =
        std::max(config.worker.local_ranks, config.distributed.max_world_size);
    if (auto st = check_world_size(serveable, *common); !st) return fail(std::move(st.error()));
  }
  return spec;
}

Result<catalog::ModelRow> ensure_base_model(const ComputeContext& context,
                                            std::string_view model_reference,
                                            config::ModelTask task) {
  const std::string model_id = model::ModelSource::parse(model_reference).display();
  return registered_row(catalog::ModelRepo(context.store->catalog()), model_id, task);
}

Result<SubmittedTrainingJob> submit_training_job(const ComputeContext& context,
                                                 job::TrainingSpec spec,
                                                 std::optional<std::string> idempotency_key) {
  auto admitted = admit_training_spec(*context.config, std::move(spec));
  if (!admitted) return fail(std::move(admitted.error()));
  const std::string job_id = new_job_id();
  auto models = resolve_training_models(context, *admitted, job_id);
  if (!models) return fail(std::move(models.error()));
  auto json = job::JobSpec::of(*admitted).to_json();
  if (!json) return fail(std::move(json.error()));

  catalog::JobSubmission submission;
  submission.job_id = job_id;
  submission.kind = std::string(admitted->kind());
  submission.execution = catalog::JobExecution::Queued;
  submission.spec = std::move(*json);
  if (models->base) submission.model_ref = models->base->model_id;
  submission.output_model_id = models->output_model_id;
  submission.idempotency_key = std::move(idempotency_key);
  const catalog::JobsRepo jobs(context.catalog);
  auto holder = jobs.submit_job(submission);
  if (!holder) return fail(std::move(holder.error()));
  if (*holder == job_id)
    return SubmittedTrainingJob{job_id, "queued", models->output_model_id, context.catalog};

  auto row = jobs.get_job(*holder);
  if (!row) return fail(std::move(row.error()));
  if (!*row)
    return fail(TavroError::catalog(
        fmt::format("training job {}: the job holding the idempotency key is gone", *holder)));
  auto output = earlier_output_model_id(**row);
  if (!output) return fail(std::move(output.error()));
  return SubmittedTrainingJob{*holder, (*row)->status, std::move(*output), context.catalog};
}

}  // namespace tavro::compute
