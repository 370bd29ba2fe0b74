#include "ai/fine_tune/claim_bookkeeping.h"

#include <array>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "db/catalog/repo/jobs_repo.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::worker {
namespace {

constexpr std::string_view kTarget = "tavro_ai::fine_tune::worker";

catalog::JobLease lease_of(const ClaimRef& claim) {
  return {claim.job_id, claim.worker_id, claim.attempt};
}

}  // namespace

std::string_view claim_holder_text(ClaimHolder holder) {
  return holder == ClaimHolder::Coordinator ? "coordinator" : "loop_claimer";
}

void record_job_failure(const TerminalStatus& status, const catalog::Catalog& catalog,
                        const ClaimRef& claim) {
  const std::string text = status.cancelled
                               ? TavroError(TavroError::JobCancelled{claim.job_id}).display()
                               : status.error;
  auto written = catalog::JobsRepo(catalog).record_failure(
      lease_of(claim),
      status.cancelled ? catalog::JobStatus::Cancelled : catalog::JobStatus::Failed, text);
  if (!written) {
    log::error(kTarget, "Failed to record terminal status",
               {{"job_id", claim.job_id}, {"error", written.error().display()}});
  } else if (!*written) {
    log::debug(kTarget, "lost lease before recording failure; left for reclaim",
               {{"job_id", claim.job_id},
                {"worker", claim.worker_id},
                {"holder", std::string(claim_holder_text(claim.holder))}});
  }
}

void record_failure_task(const catalog::Catalog& catalog, const ClaimRef& claim, std::string text) {
  record_job_failure(TerminalStatus::failed(std::move(text)), catalog, claim);
}

std::string GangOutcome::display() const {
  using G = GangOutcome;
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, G::ClaimMoved>)
          return "the claim moved before assembly (no write)";
        else if constexpr (std::is_same_v<T, G::CannotCoordinate>)
          return fmt::format("this host cannot coordinate: {}", o.detail);
        else if constexpr (std::is_same_v<T, G::AssemblyReadFault>)
          return fmt::format("a catalog read faulted during assembly: {}", o.detail);
        else if constexpr (std::is_same_v<T, G::ShortListed>)
          return fmt::format("short listing: {} fresh member(s) where {} are needed", o.fresh,
                             o.needed);
        else if constexpr (std::is_same_v<T, G::RankUnresolvable>)
          return fmt::format("rank {} ({}) no longer resolves to an address", o.rank,
                             o.instance_id);
        else if constexpr (std::is_same_v<T, G::DialRefused>)
          return fmt::format("rank {} ({}) refused the dial: {}", o.rank, o.instance_id, o.detail);
        else if constexpr (std::is_same_v<T, G::PeerBuildFailed>)
          return fmt::format("the coordinator's Peer could not be built: {}", o.detail);
        else if constexpr (std::is_same_v<T, G::Cancelled>)
          return "cancelled";
        else if constexpr (std::is_same_v<T, G::HostDraining>)
          return "the host is draining";
        else if constexpr (std::is_same_v<T, G::RankAborted>)
          return fmt::format("rank {} ended its session: Aborted({})", o.rank, o.reason);
        else if constexpr (std::is_same_v<T, G::GangFaulted>)
          return fmt::format("the gang faulted: {}", o.detail);
        else if constexpr (std::is_same_v<T, G::RunFailed>)
          return fmt::format("the run failed: {}", o.detail);
        else
          return "published";
      },
      value);
}

std::string recorded_error_text(const TavroError& error) {
  if (const auto* f = error.as<TavroError::FineTune>()) return f->text;
  return error.display();
}

std::optional<TavroError> recordable_training_failure(bool lease_lost, TavroError error) {
  if (lease_lost) return std::nullopt;
  if (error.display().find("training cancelled: lease lost") != std::string::npos)
    return std::nullopt;
  return error;
}

bool is_compute_job_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 7> kCompute = {
      "infer",         "propagate",      "asof_join",      "embedding",
      "lexical_index", "neighbor_graph", "graph_structure"};
  for (const auto k : kCompute)
    if (k == kind) return true;
  return false;
}

std::unique_ptr<catalog::LeaseHoldGuard> settle_claim_during_release(
    catalog::LeaseKeeper& keeper, const catalog::Catalog& catalog, const ClaimLoopShared& shared,
    const ClaimRef& claim) {
  auto hold = keeper.hold(catalog::LeaseHold{catalog::LeaseHold::Job{
      claim.job_id, claim.worker_id, static_cast<std::int32_t>(claim.attempt)}});
  // The epoch is compared under the slot's lock, so a RELEASE that moved it
  // first is seen here and one that comes after finds the slot Running.
  if (mark_dispatched(*shared.control, shared.epoch)) return hold;
  if (shared.control->release_epoch.load() == shared.epoch) return hold;
  hold.reset();
  auto released =
      catalog::JobsRepo(catalog).release_job_lease(claim.job_id, claim.worker_id, claim.attempt);
  const std::string holder(claim_holder_text(claim.holder));
  if (!released)
    log::warn(kTarget, "claim landed during RELEASE but its release failed; left to expiry",
              {{"job_id", claim.job_id}, {"error", released.error().display()}});
  else if (*released)
    log::info(kTarget, "claim landed during RELEASE: lease handed back before dispatch",
              {{"job_id", claim.job_id}, {"holder", holder}});
  else
    log::debug(kTarget, "claim landed during RELEASE: lease already released by the sweep",
               {{"job_id", claim.job_id}});
  return nullptr;
}

std::jthread spawn_cancel_watcher(catalog::Catalog catalog, std::optional<TenantId> tenant,
                                  std::string job_id, RunFlags flags,
                                  std::chrono::milliseconds period) {
  return std::jthread([catalog = std::move(catalog), tenant = std::move(tenant),
                       job_id = std::move(job_id), flags = std::move(flags),
                       period](std::stop_token stop) {
    // The row is read in its own tenant, as the run that watches it.
    db::TenantScope scope(tenant);
    std::mutex mu;
    std::condition_variable_any cv;
    const catalog::JobsRepo jobs(catalog);
    for (;;) {
      {
        // The first look comes one period after dispatch.
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, period, [] { return false; });
        if (stop.stop_requested()) return;
      }
      if (flags.stop->load()) return;
      auto row = jobs.get_job(job_id);
      if (!row || !*row) {
        log::debug(
            kTarget, "cancel-request watcher: get_job failed; retrying at the next poll",
            {{"job_id", job_id},
             {"error", row ? fmt::format("job `{}` has no row", job_id) : row.error().display()}});
        continue;
      }
      if ((*row)->cancel_requested) {
        flags.cancel_requested->store(true);
        flags.stop->store(true);
        return;
      }
    }
  });
}

}  // namespace tavro::worker
