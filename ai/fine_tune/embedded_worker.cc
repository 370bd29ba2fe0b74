#include "ai/fine_tune/embedded_worker.h"

#include <exception>

#include <fmt/format.h>

#include "ai/fine_tune/artifact_cleanup.h"
#include "ai/fine_tune/compute_claim.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::worker {
namespace {

constexpr std::string_view kTarget = "tavro_ai::fine_tune::worker";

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

std::string sweep_text(const catalog::ReleaseSweep& s) {
  auto count = [](const std::optional<std::uint64_t>& n) {
    return n ? fmt::format("Some({})", *n) : std::string("None");
  };
  return fmt::format("ReleaseSweep {{ jobs: {}, building: {} }}", count(s.jobs), count(s.building));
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
// until it is stopped or the loop's shared block is gone.
void sample_queue(const std::weak_ptr<ClaimLoopShared>& weak,
                  const std::shared_ptr<StopSignal>& stop, const catalog::Catalog& catalog,
                  std::chrono::milliseconds period) {
  while (!stop->is_set()) {
    auto shared = weak.lock();
    if (!shared || shared->stop.is_set()) return;
    auto rows = catalog::JobsRepo(catalog).count_jobs_by_kind_status();
    if (!rows)
      log::warn(kTarget, "gauge sampler: count_jobs_by_kind_status failed",
                {{"error", rows.error().display()}});
    else
      shared->publish(*rows);
    shared.reset();
    if (stop->wait_set(period)) return;
  }
}

void run_training_claim(const WorkerParts& parts, const ClaimLoopSettings& settings,
                        ClaimLoopShared& shared, const catalog::JobRow& row) {
  const auto& context = parts.context;
  ClaimRef claim{row.job_id, settings.worker_id, static_cast<std::uint32_t>(row.attempts),
                 ClaimHolder::LoopClaimer};
  auto spec = job::JobSpec::from_json(row.spec);
  if (!spec) {
    record_failure_task(context.catalog, claim,
                        fmt::format("undeserialisable training_spec: {}", spec.error().display()));
    return;
  }
  auto training = spec->training_spec();
  if (!training) {
    record_job_failure(
        TerminalStatus::failed(fmt::format("training claim path: jobs.kind names a training kind "
                                           "but the persisted spec decoded as compute kind {}",
                                           spec->kind())),
        context.catalog, claim);
    return;
  }
  const bool gang = spans_peer_gang(*training, context.config->worker.local_ranks);
  if (gang) claim.holder = ClaimHolder::Coordinator;
  auto hold = settle_claim_during_release(*context.lease_keeper, context.catalog, shared, claim);
  if (!hold) return;
  log::info(kTarget, "running a claimed job",
            {{"job_id", row.job_id}, {"kind", row.kind}, {"attempt", row.attempts}});

  RunFlags flags;
  shared.enter_run(flags.stop);
  Result<TrainingRunOutcome> outcome = [&]() -> Result<TrainingRunOutcome> {
    std::jthread watcher = spawn_cancel_watcher(
        context.catalog, row.tenant, row.job_id, flags,
        std::chrono::duration_cast<std::chrono::milliseconds>(settings.lease_heartbeat));
    if (!parts.run_spec)
      return fail(TavroError::FineTune{
          fmt::format("training job kind '{}' is not available in this build", training->kind())});
    return parts.run_spec(TrainingAttempt{row, *training, flags, gang});
    // The watcher stops and is joined here, as soon as the run returns.
  }();
  shared.leave_run();

  const bool cancel = flags.cancel_requested->load();
  const bool lease_lost = hold->is_stale() || (flags.stop->load() && !cancel);
  auto reclaim = [&] {
    reclaim_unpublished_artifacts(*context.store, row.job_id, settings.worker_id, claim.attempt);
  };
  const log::Fields who{{"job_id", row.job_id}, {"worker", settings.worker_id}};
  if (!outcome) {
    if (auto recordable = recordable_training_failure(lease_lost && !cancel, outcome.error())) {
      log::error(kTarget, "training job failed",
                 {{"job_id", row.job_id}, {"error", recordable->display()}});
      record_job_failure(TerminalStatus::failed(recorded_error_text(*recordable)), context.catalog,
                         claim);
    } else {
      log::warn(kTarget, "attempt failed after its lease was lost; left for reclaim",
                {{"job_id", row.job_id},
                 {"worker", settings.worker_id},
                 {"error", outcome.error().display()}});
    }
    reclaim();
    return;
  }
  if (const auto* abandoned = std::get_if<TrainingRunOutcome::Abandoned>(&outcome->value)) {
    log::warn(
        kTarget, "attempt abandoned; left for reclaim",
        {{"job_id", row.job_id}, {"worker", settings.worker_id}, {"reason", abandoned->reason}});
    reclaim();
    return;
  }
  reclaim();
  if (cancel) {
    log::warn(kTarget, "training cancelled (cancel requested); recording cancelled", who);
    record_job_failure(TerminalStatus::cancel(), context.catalog, claim);
  } else {
    log::warn(kTarget, "training cancelled (lease lost); left for reclaim", who);
  }
}

}  // namespace

bool spans_peer_gang(const job::TrainingSpec& spec, std::uint32_t local_ranks) {
  return std::visit(
      [&](const auto& s) {
        if constexpr (requires { s.common.world_size; })
          return s.common.world_size >= 2 && s.common.world_size > local_ranks;
        else
          return false;
      },
      spec.value);
}

void run_claimed_job(const WorkerParts& parts, const ClaimLoopSettings& settings,
                     ClaimLoopShared& shared, const catalog::JobRow& row) {
  // The claim runs in the row's tenant: every read and write of the run,
  // the jobs row's own included, is that tenant's.
  db::TenantScope scope(row.tenant);
  if (is_compute_job_kind(row.kind)) {
    run_compute_claim(parts.context, shared, settings.worker_id, row);
    return;
  }
  run_training_claim(parts, settings, shared, row);
}

// --- the loop's handle ------------------------------------------------------

std::optional<TakenHandle> LoopHandleSlot::take() {
  std::lock_guard lock(mu_);
  if (tag_ == Tag::Taken) return std::nullopt;
  const bool returned = tag_ == Tag::Returned;
  tag_ = Tag::Taken;
  return TakenHandle(this, std::move(thread_), returned);
}

LoopHandleSlot::Tag LoopHandleSlot::tag() const {
  std::lock_guard lock(mu_);
  return tag_;
}

void LoopHandleSlot::give_back(std::jthread thread) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) thread_.detach();
  thread_ = std::move(thread);
  tag_ = Tag::Returned;
}

TakenHandle::~TakenHandle() {
  if (thread_.joinable() && slot_) slot_->give_back(std::move(thread_));
}

bool TakenHandle::join_when_ended(const ClaimLoopShared& shared,
                                  std::optional<std::chrono::milliseconds> bound) {
  if (!thread_.joinable()) return true;
  if (bound) {
    if (!shared.exited.wait_set(*bound)) return false;
  } else {
    while (!shared.exited.wait_set(std::chrono::hours(1))) {
    }
  }
  thread_.join();
  return true;
}

void TakenHandle::abort(ClaimLoopShared& shared) {
  shared.request_abort();
  if (!thread_.joinable()) return;
  if (shared.exited.is_set()) {
    thread_.join();
    return;
  }
  // Nobody waits for an aborted loop: it ends on its own.
  shared.end(LoopState::Aborted);
  thread_.detach();
}

// --- the worker ---------------------------------------------------------------

bool WorkerReleaseReport::confirmed() const {
  return holds && holds->failed == 0 && holds->released + holds->not_required == holds->attempted &&
         stop_witnessed && sweep_two.jobs && sweep_two.building;
}

Result<std::unique_ptr<EmbeddedWorker>> EmbeddedWorker::spawn(WorkerParts parts,
                                                              std::string writer_id) {
  auto settings =
      ClaimLoopSettings::from_config(*parts.context.config, parts.control->instance_id());
  if (!settings) return fail(std::move(settings.error()));
  auto id = reserve_loop_id(*parts.control);
  if (!id) return fail(std::move(id.error()));
  if (writer_id.empty()) writer_id = parts.context.store->writer_id();
  parts.control->host_stop.clear();
  auto shared =
      std::make_shared<ClaimLoopShared>(parts.control, parts.control->release_epoch.load());
  std::unique_ptr<EmbeddedWorker> worker(new EmbeddedWorker(std::move(parts), std::move(*settings),
                                                            std::move(writer_id), *id, shared));
  worker->loop_slot_ = std::make_unique<LoopHandleSlot>(
      std::jthread([parts = worker->parts_, settings = worker->settings_, shared] {
        try {
          claim_loop(parts, settings, *shared);
          shared->end(LoopState::Stopped);
        } catch (const std::exception& e) {
          log::error(kTarget, "the claim loop ended by an exception", {{"error", e.what()}});
          shared->fail_with(e.what());
        }
      }));
  worker->sampler_ = std::jthread(
      [weak = std::weak_ptr<ClaimLoopShared>(shared), stop = worker->sampler_stop_,
       catalog = worker->parts_.context.catalog,
       period = std::chrono::duration_cast<std::chrono::milliseconds>(
           worker->settings_.metrics_sample)] { sample_queue(weak, stop, catalog, period); });
  log::info(
      kTarget, "claim loop spawned",
      {{"instance_id", worker->settings_.worker_id}, {"kinds", worker->settings_.kinds_text()}});
  return worker;
}

std::chrono::milliseconds EmbeddedWorker::heartbeat() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(settings_.lease_heartbeat);
}

void EmbeddedWorker::begin_drain() {
  parts_.control->host_stop.trigger();
  shared_->stop.set();
  if (parts_.control->instance->worker->snapshot())
    write_state(parts_, settings_, catalog::WorkerState::Draining);
}

void EmbeddedWorker::abort_sampler() {
  std::optional<std::jthread> sampler;
  {
    std::lock_guard lock(sampler_mu_);
    sampler.swap(sampler_);
  }
  if (!sampler) return;
  sampler_stop_->set();
  // A sampler inside a catalog call is not waited for.
  sampler->detach();
}

void EmbeddedWorker::delete_row() {
  parts_.control->instance->worker->take(std::nullopt);
  delete_worker_row(parts_.context.catalog, settings_.worker_id);
}

Result<bool> EmbeddedWorker::stop_training_worker() {
  shared_->stop.set();
  auto taken = loop_slot_->take();
  if (!taken) return true;
  taken->join_when_ended(*shared_, std::nullopt);
  if (shared_->state.load() == LoopState::Failed)
    return fail(TavroError::FineTune{
        fmt::format("training worker task join error: {}", shared_->failure())});
  abort_sampler();
  delete_row();
  return false;
}

WorkerReleaseReport EmbeddedWorker::release_and_stop() {
  WorkerReleaseReport report;
  auto& control = *parts_.control;
  control.host_stop.escalate_to_release();
  control.release_epoch.fetch_add(1);
  shared_->stop.set();

  const auto bound = heartbeat();
  auto holds = parts_.context.lease_keeper->release_job_holds(
      catalog::Duration::seconds(static_cast<std::uint64_t>(settings_.lease_heartbeat.count())));
  if (holds)
    report.holds = *holds;
  else
    log::warn(kTarget, "RELEASE: the keeper's per-hold release pass failed",
              {{"error", holds.error().display()}});
  report.sweep_one =
      catalog::run_release_sweeps(parts_.context.catalog, settings_.worker_id, writer_id_);

  const ClaimLoopState occupancy = control.current();
  bool stopped = false;
  if (auto taken = loop_slot_->take()) {
    stopped = true;
    if (taken->from_returned()) {
      log::warn(kTarget,
                "RELEASE: a previous stop attempt was itself cancelled before observing the "
                "loop's terminal state; aborting the loop task now");
      taken->abort(*shared_);
    } else if (std::holds_alternative<ClaimLoopState::Running>(occupancy.value)) {
      // The job's lease is already back; nothing is gained by waiting for it.
      taken->abort(*shared_);
    } else if (!taken->join_when_ended(*shared_, bound)) {
      log::warn(kTarget, "RELEASE: the loop did not exit within one heartbeat; aborting it",
                {{"bound", fmt::format("{}s", settings_.lease_heartbeat.count())}});
      taken->abort(*shared_);
    } else if (shared_->state.load() == LoopState::Failed) {
      log::error(kTarget, "RELEASE: the loop task ended with a join error",
                 {{"error", shared_->failure()}});
    }
  }
  if (shared_->exited.wait_set(bound)) {
    report.loop_state = shared_->state.load();
    report.stop_witnessed = true;
  } else {
    report.loop_state = shared_->state.load();
    log::warn(kTarget, "RELEASE: the loop's terminal state was not observed within one heartbeat",
              {{"observed", std::string(loop_state_text(report.loop_state))}});
  }
  report.stop_witnessed = report.stop_witnessed || stopped;

  report.sweep_two =
      catalog::run_release_sweeps(parts_.context.catalog, settings_.worker_id, writer_id_);
  abort_sampler();
  delete_row();
  release_loop_id(control, id_);
  log::info(
      kTarget, "RELEASE: the worker's stop ran",
      {{"sweep_one", sweep_text(report.sweep_one)}, {"sweep_two", sweep_text(report.sweep_two)}});
  return report;
}

EmbeddedWorker::~EmbeddedWorker() {
  shared_->stop.set();
  abort_sampler();
  release_loop_id(*parts_.control, id_);
  auto taken = loop_slot_->take();
  // A stop path holds the loop and finishes the work.
  if (!taken) return;
  taken->abort(*shared_);
  delete_row();
}

}  // namespace tavro::worker
