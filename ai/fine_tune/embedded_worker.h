#pragma once

// The job worker every serving process runs: one claim loop on its own
// thread that writes this process's `workers` row, settles abandoned
// leases, claims one queued job at a time from the shared catalog and runs
// it to its end under its lease, in the tenant the job's row belongs to.
//
// A thread cannot be killed: stopping is a request the loop sees at its
// next check (between jobs, or at once while it idles); a job that is
// running finishes first. The drop of a worker whose loop has not ended
// leaves the thread to finish on its own; it holds shares of everything it
// uses.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "ai/compute/compute_context.h"
#include "ai/fine_tune/claim_settings.h"
#include "ai/fine_tune/worker_control.h"
#include "ai/fine_tune/worker_registration.h"
#include "db/catalog/repo/job_row.h"

namespace tavro::worker {

struct WorkerParts {
  compute::ComputeContext context;
  std::shared_ptr<WorkerControl> control;
  DeviceKind device_kind = DeviceKind::Cpu;
  // Waits up to the given time for the session to be ready to serve jobs;
  // whether it is. Empty: ready at once.
  std::function<bool(std::chrono::milliseconds)> wait_ready;
};

// Runs one claimed row to its end: the result, failure or cancellation is
// recorded under the claim; a claim that landed after a RELEASE moved the
// epoch is handed back without running.
void run_claimed_job(const WorkerParts& parts, const ClaimLoopSettings& settings,
                     ClaimLoopShared& shared, const catalog::JobRow& row);

class EmbeddedWorker {
 public:
  // Refused with the settings' Config error, or while another loop owns the
  // session.
  [[nodiscard]] static Result<std::unique_ptr<EmbeddedWorker>> spawn(WorkerParts parts);
  ~EmbeddedWorker();
  EmbeddedWorker(const EmbeddedWorker&) = delete;
  EmbeddedWorker& operator=(const EmbeddedWorker&) = delete;

  // DRAIN: no new claims, the row written "draining", the running job (if
  // any) finished, then the row deleted. Whether the loop ended within the
  // window.
  bool drain_and_stop(std::chrono::milliseconds window) {
    begin_drain();
    return finish_stop(window);
  }
  // The first half of DRAIN, at once: claims end and the row reads
  // "draining"; a running job goes on.
  void begin_drain();
  // Waits up to the window for the loop to end; once it has, the row is
  // deleted and the session may spawn a successor.
  bool finish_stop(std::chrono::milliseconds window);
  // RELEASE: the host's stop escalated and the epoch moved, so a claim in
  // flight is handed back rather than run; the leases themselves are the
  // caller's to release.
  void release();

  const std::shared_ptr<ClaimLoopShared>& shared() const { return shared_; }
  const ClaimLoopSettings& settings() const { return settings_; }
  std::uint64_t loop_id() const { return id_; }
  LoopState state() const { return shared_->state.load(); }

 private:
  EmbeddedWorker(WorkerParts parts, ClaimLoopSettings settings, std::uint64_t id,
                 std::shared_ptr<ClaimLoopShared> shared)
      : parts_(std::move(parts)),
        settings_(std::move(settings)),
        id_(id),
        shared_(std::move(shared)) {}

  WorkerParts parts_;
  ClaimLoopSettings settings_;
  std::uint64_t id_;
  std::shared_ptr<ClaimLoopShared> shared_;
  std::jthread loop_;
  std::jthread sampler_;
  bool row_deleted_ = false;
};

}  // namespace tavro::worker
