#include "ai/fine_tune/compute_claim.h"

#include <fmt/format.h>

#include "ai/compute/compute_executor.h"
#include "ai/compute/inline_run.h"
#include "ai/compute/partial_result.h"
#include "ai/fine_tune/claim_bookkeeping.h"
#include "ai/job/failure_text.h"
#include "ai/job/job_spec.h"
#include "base/uuid_text.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/result_repo.h"
#include "db/catalog/repo/row_guards.h"
#include "db/store/statement/statement_road.h"
#include "platform/telemetry/log.h"

namespace tavro::worker {
namespace {

constexpr std::string_view kTarget = "tavro_ai::fine_tune::worker";

bool backs_off(const TavroError& e) {
  switch (e.kind()) {
    case TavroError::Kind::RowGone:
    case TavroError::Kind::TenantMismatch:
    case TavroError::Kind::LeaseLost:
    case TavroError::Kind::CasFailed: return true;
    default: return false;
  }
}

// The finish statement; its misses and errors are only logged.
void finish(const catalog::JobsRepo& jobs, const catalog::JobLease& lease,
            const job::JobResult& result, std::string_view road) {
  auto done = jobs.finish_job(lease, result.to_json());
  if (!done)
    log::error(kTarget, fmt::format("finish_job failed{}", road),
               {{"job_id", lease.job_id}, {"error", done.error().display()}});
  else if (!*done)
    log::debug(kTarget, fmt::format("lost lease before finish{}; left for reclaim", road),
               {{"job_id", lease.job_id}, {"worker", lease.claimed_by}});
}

}  // namespace

std::string reclaim_writer_id(std::string_view worker_id) {
  return fmt::format("{}/reclaim-{}", worker_id, new_uuid_v4_text());
}

Result<PartialResultDecision> dispatch_partial_result(const compute::ComputeContext& context,
                                                      const catalog::JobRow& row,
                                                      std::string_view worker_id) {
  using D = PartialResultDecision;
  if (!row.partial_result || row.attempts < 2) return D{D::MaterializeAnew{}};
  const std::string& table = *row.partial_result;
  const catalog::JobLease lease{row.job_id, std::string(worker_id), row.attempts};
  const catalog::ResultRepo results(context.store->catalog().for_tenant(row.tenant));
  auto found = results.find_table(table);
  if (!found) return fail(std::move(found.error()));
  if (!*found) {
    compute::clear_partial_result(context.catalog, lease, table);
    return D{D::MaterializeAnew{}};
  }
  if ((*found)->status == "ready")
    return D{D::Adopt{job::JobResult{job::TableResult{table, job::CacheOutcome::computed()}}}};

  D::MaterializeAnew anew;
  if ((*found)->status == "building") {
    // Taken over only when its writer's lease has run out.
    auto timing = catalog::lease_timing_from_config(context.config->lease);
    if (!timing) return fail(std::move(timing.error()));
    const std::string writer = reclaim_writer_id(worker_id);
    catalog::CatalogArgs args;
    args.push(catalog::CatalogValue::text(writer));
    const std::string expiry =
        catalog::lease_expiry_value(context.catalog.dialect(), timing->duration, args);
    auto taken = results.transition_building(
        catalog::BuildingRowRef::scoped_name(table, row.tenant),
        fmt::format("writer_id = $1, lease_expires_at = {}", expiry), std::move(args));
    if (!taken) {
      if (backs_off(taken.error())) return D{D::BackOff{}};
      return fail(std::move(taken.error()));
    }
    log::info(kTarget, "took over a dead attempt's building table; failing it before the rerun",
              {{"job_id", row.job_id}, {"table", table}, {"writer", writer}});
    if (auto failed =
            results.mark_failed(catalog::BuildingRowRef::scoped_pair(table, writer, row.tenant));
        !failed)
      log::debug(kTarget, "the taken-over table could not be marked failed",
                 {{"job_id", row.job_id}, {"error", failed.error().display()}});
    anew.took_over_as = writer;
  }
  // The rerun writes under the same name: the failed row and its objects go.
  if (auto dropped = store::drop_result_table(*context.store, table);
      !dropped && dropped.error().kind() != TavroError::Kind::RowGone)
    log::warn(kTarget, "the earlier attempt's failed table was not discarded; the rerun may fail",
              {{"job_id", row.job_id}, {"table", table}, {"error", dropped.error().display()}});
  compute::clear_partial_result(context.catalog, lease, table);
  return D{std::move(anew)};
}

void run_compute_claim(const compute::ComputeContext& context, const ClaimLoopShared& shared,
                       std::string_view worker_id, const catalog::JobRow& row) {
  const catalog::JobsRepo jobs(context.catalog);
  const catalog::JobLease lease{row.job_id, std::string(worker_id), row.attempts};
  const ClaimRef claim{row.job_id, std::string(worker_id), static_cast<std::uint32_t>(row.attempts),
                       ClaimHolder::LoopClaimer};
  auto record = [&](const TavroError& e) {
    auto text = job::job_failure_text(e);
    record_job_failure(text ? TerminalStatus::failed(*text) : TerminalStatus::cancel(),
                       context.catalog, claim);
  };

  auto spec = job::JobSpec::from_json(row.spec);
  if (!spec) {
    record_failure_task(context.catalog, claim,
                        fmt::format("undeserialisable compute spec: {}", spec.error().display()));
    return;
  }
  auto compute_spec = spec->compute_spec();
  if (!compute_spec) {
    record_job_failure(
        TerminalStatus::failed(fmt::format("compute claim path: jobs.kind names a compute kind but "
                                           "the persisted spec decoded as training kind {}",
                                           spec->kind())),
        context.catalog, claim);
    return;
  }
  if (auto c = compute::ensure_not_cancelled(context.catalog, row.job_id); !c) {
    record(c.error());
    return;
  }

  auto decision = dispatch_partial_result(context, row, worker_id);
  if (!decision) {
    log::error(kTarget, "dispatch_partial_result failed; materializing anew",
               {{"job_id", row.job_id}, {"error", decision.error().display()}});
    decision = PartialResultDecision{PartialResultDecision::MaterializeAnew{}};
  }
  if (std::holds_alternative<PartialResultDecision::BackOff>(decision->value)) {
    log::debug(kTarget,
               "a prior attempt's partial_result table is still building under a live lease; "
               "backing off without double-producing",
               {{"job_id", row.job_id}, {"worker", std::string(worker_id)}});
    return;
  }
  if (auto* adopt = std::get_if<PartialResultDecision::Adopt>(&decision->value)) {
    log::info(kTarget, "adopted a table an earlier attempt finished; the executor is not run",
              {{"job_id", row.job_id}});
    finish(jobs, lease, adopt->result, " (partial_result adopt)");
    return;
  }

  auto hold = settle_claim_during_release(*context.lease_keeper, context.catalog, shared, claim);
  if (!hold) return;
  log::info(
      kTarget, "running a claimed job",
      {{"job_id", row.job_id}, {"kind", row.kind}, {"attempt", std::to_string(row.attempts)}});
  auto outcome = compute::execute_compute_spec(
      context, *compute_spec,
      compute::JobContext{row.job_id, std::string(worker_id), row.attempts});
  if (!outcome) {
    log::info(kTarget, "a claimed job ended without a result",
              {{"job_id", row.job_id}, {"error", outcome.error().display()}});
    record(outcome.error());
    return;
  }
  finish(jobs, lease, *outcome, "");
}

}  // namespace tavro::worker
