#include "ai/fine_tune/embedded_worker.h"

#include <exception>

#include <fmt/format.h>

#include "ai/compute/compute_executor.h"
#include "ai/compute/inline_run.h"
#include "ai/job/job_spec.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::worker {
namespace {

constexpr std::string_view kTarget = "tavro_ai::worker";

catalog::Duration as_duration(std::chrono::seconds s) {
  return catalog::Duration::seconds(static_cast<std::uint64_t>(s.count()));
}

catalog::WorkerRegistrationValue registration(const WorkerParts& parts,
                                              const ClaimLoopSettings& settings,
                                              catalog::WorkerState state) {
  return {settings.worker_id, settings.kinds_text(),
          worker_devices(*parts.context.config, parts.device_kind), state};
}

void write_state(const WorkerParts& parts, const ClaimLoopSettings& settings,
                 catalog::WorkerState state) {
  write_worker_row(registration(parts, settings, state), parts.context.catalog,
                   *parts.control->instance, catalog::worker_state_text(state));
}

Status run_compute(const WorkerParts& parts, const catalog::JobsRepo& jobs,
                   const catalog::JobLease& lease, const job::ComputeSpec& spec) {
  const compute::ComputeContext& context = parts.context;
  Result<job::JobResult> outcome = [&]() -> Result<job::JobResult> {
    auto hold = context.lease_keeper->hold(catalog::LeaseHold{catalog::LeaseHold::Job{
        lease.job_id, lease.claimed_by, static_cast<std::int32_t>(lease.attempts)}});
    return compute::execute_compute_spec(
        context, spec,
        compute::JobContext{lease.job_id, lease.claimed_by,
                            static_cast<std::int32_t>(lease.attempts)});
  }();
  if (!outcome) {
    compute::record_attempt_failure(jobs, lease, outcome.error());
    return fail(std::move(outcome.error()));
  }
  auto finished = compute::finish_attempt(jobs, lease, std::move(*outcome));
  if (!finished) return fail(std::move(finished.error()));
  return {};
}

void claim_loop(const WorkerParts& parts, const ClaimLoopSettings& settings,
                ClaimLoopShared& shared) {
  const catalog::JobsRepo jobs(parts.context.catalog);
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(settings.idle_poll);
  write_state(parts, settings, catalog::WorkerState::Warming);
  if (parts.wait_ready) {
    while (!parts.wait_ready(std::chrono::milliseconds(100)))
      if (shared.stop.is_set()) return;
  }
  if (!loop_should_continue(shared)) return;
  write_state(parts, settings, catalog::WorkerState::Claiming);

  while (loop_should_continue(shared)) {
    if (auto r = jobs.reclaim_expired_jobs(as_duration(settings.lease_duration)); !r)
      log::error(kTarget, "reclaim_expired_jobs failed",
                 {{"worker", settings.worker_id}, {"error", r.error().display()}});
    if (!loop_should_continue(shared)) return;

    auto guard = enter_claiming(shared.control);
    if (!guard) {
      shared.stop.wait_set(idle);
      continue;
    }
    auto claimed =
        jobs.claim_next(settings.worker_id, settings.kinds, as_duration(settings.lease_duration));
    if (!claimed) {
      log::error(kTarget, "claim_next failed",
                 {{"worker", settings.worker_id}, {"error", claimed.error().display()}});
    } else if (*claimed) {
      run_claimed_job(parts, settings, shared, **claimed);
      // The next claim follows a finished job at once.
      continue;
    }
    guard.reset();
    shared.stop.wait_set(idle);
  }
}

// Samples the loop-claimable job counts for the gauges, one period apart,
// until the loop is asked to stop or its shared block is gone.
void sample_queue(const std::weak_ptr<ClaimLoopShared>& weak, const catalog::Catalog& catalog,
                  std::chrono::milliseconds period) {
  while (auto shared = weak.lock()) {
    if (shared->stop.is_set()) return;
    auto rows = catalog::JobsRepo(catalog).count_jobs_by_kind_status();
    if (!rows)
      log::warn(kTarget, "gauge sampler: count_jobs_by_kind_status failed",
                {{"error", rows.error().display()}});
    else
      shared->publish(*rows);
    if (shared->stop.wait_set(period)) return;
  }
}

}  // namespace

void run_claimed_job(const WorkerParts& parts, const ClaimLoopSettings& settings,
                     ClaimLoopShared& shared, const catalog::JobRow& row) {
  const catalog::JobLease lease{row.job_id, settings.worker_id, row.attempts};
  // The claim runs in the row's tenant: every read and write of the run,
  // the jobs row's own included, is that tenant's.
  db::TenantScope scope(row.tenant);
  const catalog::JobsRepo jobs(parts.context.catalog);

  if (!mark_dispatched(*shared.control, shared.epoch)) {
    // A RELEASE moved the epoch while the claim was in flight: the job goes
    // back to the queue unrun.
    auto released = jobs.release_job_lease(row.job_id, settings.worker_id, row.attempts);
    log::info(
        kTarget, "a claim landed after RELEASE; its lease is handed back unrun",
        {{"job_id", row.job_id},
         {"released", released ? (*released ? "true" : "false") : released.error().display()}});
    return;
  }
  log::info(
      kTarget, "running a claimed job",
      {{"job_id", row.job_id}, {"kind", row.kind}, {"attempt", std::to_string(row.attempts)}});

  auto spec = job::JobSpec::from_json(row.spec);
  if (!spec) {
    compute::record_attempt_failure(
        jobs, lease,
        TavroError::config(fmt::format("job `{}`: its stored spec cannot be read: {}", row.job_id,
                                       spec.error().display())));
    return;
  }
  if (auto compute_spec = spec->compute_spec()) {
    if (auto r = run_compute(parts, jobs, lease, *compute_spec); !r)
      log::info(kTarget, "a claimed job ended without a result",
                {{"job_id", row.job_id}, {"error", r.error().display()}});
    return;
  }
  // The training loop is not part of this build: the claim is settled at
  // once rather than held until its lease runs out.
  compute::record_attempt_failure(
      jobs, lease,
      TavroError::FineTune{
          fmt::format("training job kind '{}' is not available in this build", spec->kind())});
}

Result<std::unique_ptr<EmbeddedWorker>> EmbeddedWorker::spawn(WorkerParts parts) {
  auto settings =
      ClaimLoopSettings::from_config(*parts.context.config, parts.control->instance_id());
  if (!settings) return fail(std::move(settings.error()));
  auto id = reserve_loop_id(*parts.control);
  if (!id) return fail(std::move(id.error()));
  parts.control->host_stop.clear();
  auto shared =
      std::make_shared<ClaimLoopShared>(parts.control, parts.control->release_epoch.load());
  std::unique_ptr<EmbeddedWorker> worker(
      new EmbeddedWorker(std::move(parts), std::move(*settings), *id, shared));
  worker->loop_ = std::jthread([parts = worker->parts_, settings = worker->settings_, shared] {
    try {
      claim_loop(parts, settings, *shared);
      shared->end(LoopState::Stopped);
    } catch (const std::exception& e) {
      log::error(kTarget, "the claim loop ended by an exception", {{"error", e.what()}});
      shared->end(LoopState::Failed);
    }
  });
  worker->sampler_ = std::jthread(
      [weak = std::weak_ptr<ClaimLoopShared>(shared), catalog = worker->parts_.context.catalog,
       period = std::chrono::duration_cast<std::chrono::milliseconds>(
           worker->settings_.metrics_sample)] { sample_queue(weak, catalog, period); });
  log::info(
      kTarget, "claim loop spawned",
      {{"instance_id", worker->settings_.worker_id}, {"kinds", worker->settings_.kinds_text()}});
  return worker;
}

void EmbeddedWorker::begin_drain() {
  parts_.control->host_stop.trigger();
  write_state(parts_, settings_, catalog::WorkerState::Draining);
  shared_->stop.set();
}

void EmbeddedWorker::release() {
  parts_.control->host_stop.escalate_to_release();
  parts_.control->release_epoch.fetch_add(1);
  shared_->stop.set();
}

bool EmbeddedWorker::finish_stop(std::chrono::milliseconds window) {
  const bool ended = shared_->exited.wait_set(window);
  if (ended) {
    if (loop_.joinable()) loop_.join();
    delete_worker_row(parts_.context.catalog, settings_.worker_id);
    row_deleted_ = true;
    release_loop_id(*parts_.control, id_);
  }
  return ended;
}

EmbeddedWorker::~EmbeddedWorker() {
  shared_->stop.set();
  if (sampler_.joinable()) sampler_.join();
  if (loop_.joinable()) {
    if (shared_->exited.is_set()) {
      loop_.join();
    } else {
      // No wait on a job that is still running; the thread ends on its own.
      shared_->end(LoopState::Aborted);
      loop_.detach();
    }
  }
  if (!row_deleted_) delete_worker_row(parts_.context.catalog, settings_.worker_id);
  release_loop_id(*parts_.control, id_);
}

}  // namespace tavro::worker
