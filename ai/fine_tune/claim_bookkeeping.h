#pragma once

// The catalog facts the worker settles around a claimed job's run: whether a
// claim that landed may be dispatched at all (a RELEASE may have begun while
// it was in flight), whether a client asked to cancel the job while it runs,
// and which terminal status and text the row keeps when the run ends without
// a result. Every write is guarded by the claim (job id, claimer, status
// running, attempt); a write that loses its guard is left for the reclaim
// pass, one that errors is logged, and none of them ever fails the run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "ai/fine_tune/worker_control.h"
#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/catalog/catalog.h"
#include "db/catalog/lease/lease_keeper.h"

namespace tavro::worker {

// Who holds a claim: the loop for itself, or this process as a gang's
// coordinator.
enum class ClaimHolder : std::uint8_t { LoopClaimer = 0, Coordinator = 1 };
std::string_view claim_holder_text(ClaimHolder holder);

// Failed with its text, or Cancelled (the row then carries the job's
// cancellation text).
struct TerminalStatus {
  bool cancelled = false;
  std::string error;
  static TerminalStatus failed(std::string text) { return {false, std::move(text)}; }
  static TerminalStatus cancel() { return {true, {}}; }
};

// The claim whose guard every write here carries.
struct ClaimRef {
  std::string job_id;
  std::string worker_id;
  std::uint32_t attempt = 0;
  ClaimHolder holder = ClaimHolder::LoopClaimer;
};

// The guarded terminal write; a lost guard is left for reclaim, an error is
// logged. Never fails.
void record_job_failure(const TerminalStatus& status, const catalog::Catalog& catalog,
                        const ClaimRef& claim);

// One failure recording as a step of its own: the failed status with the
// text, under the claim's guard.
void record_failure_task(const catalog::Catalog& catalog, const ClaimRef& claim, std::string text);

// How a gang coordinator's attempt ended; every outcome but Published is
// the reason the attempt did not publish, and its display is the failure
// text the job keeps.
struct GangOutcome {
  struct ClaimMoved {};
  struct CannotCoordinate {
    std::string detail;
  };
  struct AssemblyReadFault {
    std::string detail;
  };
  struct ShortListed {
    std::uint64_t needed = 0;
    std::uint64_t fresh = 0;
  };
  struct RankUnresolvable {
    std::string instance_id;
    std::uint32_t rank = 0;
  };
  struct DialRefused {
    std::string instance_id;
    std::string detail;
    std::uint32_t rank = 0;
  };
  struct PeerBuildFailed {
    std::string detail;
  };
  struct Cancelled {};
  struct HostDraining {};
  struct RankAborted {
    std::uint32_t rank = 0;
    std::string reason;
  };
  struct GangFaulted {
    std::string detail;
  };
  struct RunFailed {
    std::string detail;
  };
  struct Published {};
  std::variant<ClaimMoved, CannotCoordinate, AssemblyReadFault, ShortListed, RankUnresolvable,
               DialRefused, PeerBuildFailed, Cancelled, HostDraining, RankAborted, GangFaulted,
               RunFailed, Published>
      value;
  std::string display() const;
};

// What a failed job keeps in `jobs.error`: a FineTune error's bare message,
// any other error's display.
std::string recorded_error_text(const TavroError& error);

// The error to record, or none when the attempt's failure belongs to the
// reclaim pass (the lease was lost).
std::optional<TavroError> recordable_training_failure(bool lease_lost, TavroError error);

// True exactly for the seven kinds that produce a result table.
bool is_compute_job_kind(std::string_view kind);

// The lease hold under which the claim is dispatched, the slot moved to
// Running; none when a RELEASE moved the epoch since the loop's spawn, in
// which case the lease has been handed back (or left to expiry).
std::unique_ptr<catalog::LeaseHoldGuard> settle_claim_during_release(
    catalog::LeaseKeeper& keeper, const catalog::Catalog& catalog, const ClaimLoopShared& shared,
    const ClaimRef& claim);

// The flags one dispatched job shares with its cancel watcher. The marker is
// set before the stop flag, so whoever sees a stop caused by a cancel
// request also sees the marker.
struct RunFlags {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
};

// Reads the job's row one period after another until it asks for
// cancellation (marker, then stop flag), the stop flag is set, or the
// thread is asked to stop; read failures are retried at the next poll. It
// never writes the catalog. Dropping the thread stops and joins it at once.
[[nodiscard]] std::jthread spawn_cancel_watcher(catalog::Catalog catalog,
                                                std::optional<TenantId> tenant, std::string job_id,
                                                RunFlags flags, std::chrono::milliseconds period);

}  // namespace tavro::worker
