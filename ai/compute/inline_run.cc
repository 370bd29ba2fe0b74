#include "ai/compute/inline_run.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "ai/compute/compute_executor.h"
#include "ai/compute/kind_steps.h"
#include "ai/job/failure_text.h"
#include "db/catalog/lease.h"
#include "db/catalog/repo/result_repo.h"
#include "platform/telemetry/log.h"

namespace tavro::compute {
namespace {

constexpr std::string_view kTarget = "tavro_ai::jobs";
// A completion write that failed is tried this many times in all.
constexpr int kFinishAttempts = 3;

std::string cancelled_text(std::string_view job_id) {
  return TavroError(TavroError::JobCancelled{std::string(job_id)}).display();
}

}  // namespace

void record_attempt_failure(const catalog::JobsRepo& jobs, const catalog::JobLease& lease,
                            const TavroError& error) {
  const bool cancelled = error.kind() == TavroError::Kind::JobCancelled;
  const auto status = cancelled ? catalog::JobStatus::Cancelled : catalog::JobStatus::Failed;
  const std::string text =
      cancelled ? cancelled_text(lease.job_id) : job::job_failure_text(error).value_or("");
  auto written = jobs.record_failure(lease, status, text);
  if (!written) {
    log::error(kTarget,
               "run_now: failed to record the job's terminal failure -- the row would otherwise "
               "stay `running` for the process lifetime",
               {{"job_id", lease.job_id}, {"error", written.error().display()}});
  } else if (!*written) {
    log::debug(kTarget, "run_now: lost the lease before recording the failure",
               {{"job_id", lease.job_id}});
  }
}

namespace {

std::string result_table(const job::JobResult& result) {
  if (const auto* t = std::get_if<job::TableResult>(&result.value)) return t->table;
  return std::get<job::ModelResult>(result.value).model_id;
}

}  // namespace

Result<job::JobResult> finish_attempt(const catalog::JobsRepo& jobs, const catalog::JobLease& lease,
                                      job::JobResult result) {
  log::Span span("job.finish");
  const std::string json = result.to_json();
  std::optional<TavroError> last;
  for (int attempt = 0; attempt < kFinishAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50 << attempt));
    auto written = jobs.finish_job(lease, json);
    if (written && *written) return result;
    if (written) {
      // Another party moved the row since the claim: the table exists but is
      // not this job's recorded result.
      return fail(TavroError::other(fmt::format(
          "job `{}`: this attempt has been superseded; its result table '{}' was written but is "
          "not recorded as the job's result",
          lease.job_id, result_table(result))));
    }
    last = std::move(written.error());
    log::warn(kTarget, "run_now: the job's completion was not written",
              {{"job_id", lease.job_id},
               {"attempt", std::to_string(attempt + 1)},
               {"error", last->display()}});
  }
  const TavroError error = TavroError::catalog(
      fmt::format("job `{}`: its result table '{}' was written but the job's completion could not "
                  "be recorded: {}",
                  lease.job_id, result_table(result), last->display()));
  record_attempt_failure(jobs, lease, error);
  return fail(error);
}

Status ensure_not_cancelled(const catalog::Catalog& catalog, std::string_view job_id) {
  auto row = catalog::JobsRepo(catalog).get_job(job_id);
  if (!row) return fail(std::move(row.error()));
  if (*row && (*row)->cancel_requested) return fail(TavroError::JobCancelled{std::string(job_id)});
  return {};
}

Result<job::JobResult> run_now(const ComputeContext& context, job::ComputeSpec spec) {
  const std::string job_id = new_job_id();
  const std::string kind(spec.kind());
  auto json = job::JobSpec::of(spec).to_json();
  if (!json) return fail(std::move(json.error()));
  const catalog::Catalog& cat = context.catalog;
  const catalog::JobsRepo jobs(cat);

  {
    log::Span span("job.submit");
    catalog::JobSubmission submission;
    submission.job_id = job_id;
    submission.kind = kind;
    submission.execution = catalog::JobExecution::Inline;
    submission.spec = std::move(*json);
    submission.model_source = spec.model_source();
    if (auto submitted = jobs.submit_job(submission); !submitted)
      return fail(std::move(submitted.error()));
  }

  const std::string& claimed_by = context.instance_id;
  auto timing = catalog::lease_timing_from_config(context.config->lease);
  if (!timing) return fail(std::move(timing.error()));

  std::optional<catalog::JobRow> claimed;
  {
    log::Span span("job.claim");
    auto row = jobs.claim_inline_job(job_id, claimed_by, timing->duration);
    if (!row) return fail(std::move(row.error()));
    if (!*row)
      return fail(TavroError::catalog(fmt::format(
          "run_now: failed to claim its own freshly-submitted inline job '{}'", job_id)));
    claimed = std::move(**row);
  }
  const catalog::JobLease lease{job_id, claimed_by, claimed->attempts};
  const JobContext job_context{job_id, claimed_by, claimed->attempts};

  Result<job::JobResult> outcome = [&]() -> Result<job::JobResult> {
    auto hold = context.lease_keeper->hold(
        catalog::LeaseHold{catalog::LeaseHold::Job{job_id, claimed_by, claimed->attempts}});
    // The executor asks the row about cancellation before any work.
    log::Span span("job.execute");
    return execute_compute_spec(context, spec, job_context);
  }();

  if (!outcome) {
    record_attempt_failure(jobs, lease, outcome.error());
    return outcome;
  }
  return finish_attempt(jobs, lease, std::move(*outcome));
}

Result<job::TableResult> run_now_table(const ComputeContext& context, std::string_view operation,
                                       job::ComputeSpec spec) {
  auto result = run_now(context, std::move(spec));
  if (!result) return fail(std::move(result.error()));
  if (auto* table = std::get_if<job::TableResult>(&result->value)) return std::move(*table);
  return fail(TavroError::Inference{
      fmt::format("{}: run_now returned a training JobResult for a compute spec", operation)});
}

Result<ReadBackTable> run_now_and_read_table(const ComputeContext& context,
                                             std::string_view operation, job::ComputeSpec spec) {
  auto table = run_now_table(context, operation, std::move(spec));
  if (!table) return fail(std::move(table.error()));
  auto row = catalog::ResultRepo(context.store->catalog()).find_table(table->table);
  if (!row) return fail(std::move(row.error()));
  if (!*row)
    return fail(TavroError::catalog(
        fmt::format("{}: run_now's own table '{}' vanished before it could be read back", operation,
                    table->table)));
  return ReadBackTable{std::move(**row), std::move(table->cache_outcome)};
}

}  // namespace tavro::compute
