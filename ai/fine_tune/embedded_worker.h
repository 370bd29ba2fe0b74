#pragma once

// The job worker every serving process runs: one claim loop on its own
// thread that writes this process's `workers` row, settles abandoned
// leases, claims one queued job at a time from the shared catalog and runs
// it to its end under its lease, in the tenant the job's row belongs to.
//
// A thread cannot be killed: "aborting" the loop is a stop request it sees
// at its next check (between jobs, at once while it idles, and through the
// running training attempt's stop flag), after which nobody waits for it:
// the thread is detached and ends on its own, holding shares of everything
// it uses.
//
// Three ways end a worker. DRAIN (begin_drain, then stop_training_worker)
// lets the running job finish and waits for the loop without a bound.
// RELEASE (release_and_stop) hands every lease back and gives the loop one
// lease heartbeat to end. The drop stops everything at once without
// waiting. Whoever moves the loop's handle slot out of Held (or Returned)
// owns the thread; everyone else leaves it alone.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ai/compute/compute_context.h"
#include "ai/fine_tune/claim_bookkeeping.h"
#include "ai/fine_tune/claim_settings.h"
#include "ai/fine_tune/worker_control.h"
#include "ai/fine_tune/worker_registration.h"
#include "ai/job/job_spec.h"
#include "db/catalog/lease/release.h"
#include "db/catalog/repo/job_row.h"

namespace tavro::worker {

// What one training attempt is run with.
struct TrainingAttempt {
  const catalog::JobRow& row;
  const job::TrainingSpec& spec;
  // Set by a cancel request, a lost lease or an abort of the loop; the run
  // ends at its next check.
  RunFlags flags;
  // The attempt needs ranks on other hosts.
  bool gang = false;
};

// How a training run ended without an error.
struct TrainingRunOutcome {
  struct Cancelled {};
  struct Abandoned {
    std::string reason;
  };
  std::variant<Cancelled, Abandoned> value;
};
using RunSpec = std::function<Result<TrainingRunOutcome>(const TrainingAttempt&)>;

struct WorkerParts {
  compute::ComputeContext context;
  std::shared_ptr<WorkerControl> control;
  DeviceKind device_kind = DeviceKind::Cpu;
  // Waits up to the given time for the session to be ready to serve jobs;
  // whether it is. Empty: ready at once.
  std::function<bool(std::chrono::milliseconds)> wait_ready;
  // Runs a training attempt; empty: the kind is not available in this build.
  RunSpec run_spec;
};

// The attempt needs members beyond this host: world_size of at least 2 and
// over [worker] local_ranks.
bool spans_peer_gang(const job::TrainingSpec& spec, std::uint32_t local_ranks);

// Runs one claimed row to its end in the row's tenant: the result, failure
// or cancellation is recorded under the claim; a claim that landed after a
// RELEASE moved the epoch is handed back without running.
void run_claimed_job(const WorkerParts& parts, const ClaimLoopSettings& settings,
                     ClaimLoopShared& shared, const catalog::JobRow& row);

class LoopHandleSlot;

// The loop's thread, out of its slot. Dropping it while it still holds the
// thread puts the thread back with the tag Returned.
class TakenHandle {
 public:
  TakenHandle(LoopHandleSlot* slot, std::jthread thread, bool from_returned)
      : slot_(slot), thread_(std::move(thread)), from_returned_(from_returned) {}
  TakenHandle(TakenHandle&&) = default;
  TakenHandle& operator=(TakenHandle&&) = delete;
  ~TakenHandle();

  bool from_returned() const { return from_returned_; }
  bool holds() const { return thread_.joinable(); }
  // Joins the thread once the loop has ended (within the bound, or without
  // one); whether it did. Once joined the handle holds nothing.
  bool join_when_ended(const ClaimLoopShared& shared,
                       std::optional<std::chrono::milliseconds> bound);
  // Asks the loop and its running attempt to stop and lets the thread go.
  void abort(ClaimLoopShared& shared);

 private:
  LoopHandleSlot* slot_;
  std::jthread thread_;
  bool from_returned_;
};

class LoopHandleSlot {
 public:
  enum class Tag : std::uint8_t { Held, Taken, Returned };
  explicit LoopHandleSlot(std::jthread thread) : thread_(std::move(thread)) {}

  // Held or Returned: the handle, the slot Taken. Taken: none.
  std::optional<TakenHandle> take();
  Tag tag() const;

 private:
  friend class TakenHandle;
  void give_back(std::jthread thread);

  mutable std::mutex mu_;
  Tag tag_ = Tag::Held;
  std::jthread thread_;
};

// What a RELEASE stop saw; the runtime reads the exit status from it.
struct WorkerReleaseReport {
  std::optional<catalog::HoldRelease> holds;  // none: the keeper's pass failed
  catalog::ReleaseSweep sweep_one;
  catalog::ReleaseSweep sweep_two;
  bool stop_witnessed = false;
  LoopState loop_state = LoopState::Running;
  // Every lease confirmed handed back and the loop's stop seen.
  bool confirmed() const;
};

class EmbeddedWorker {
 public:
  // Refused with the settings' Config error, or while another loop owns the
  // session. `writer_id` is the id this process's building tables carry.
  [[nodiscard]] static Result<std::unique_ptr<EmbeddedWorker>> spawn(WorkerParts parts,
                                                                     std::string writer_id = {});
  ~EmbeddedWorker();
  EmbeddedWorker(const EmbeddedWorker&) = delete;
  EmbeddedWorker& operator=(const EmbeddedWorker&) = delete;

  // The first half of DRAIN, at once: claims end and the row reads
  // "draining"; a running job goes on.
  void begin_drain();
  // The DRAIN stop: waits for the loop without a bound, then stops the
  // sampler and deletes the row. True when another stop held the loop and
  // nothing was done; the FineTune error "training worker task join error:
  // {}" when the loop ended by an exception.
  [[nodiscard]] Result<bool> stop_training_worker();
  // The RELEASE stop: the epoch moved (a claim in flight is handed back
  // unrun), the keeper's holds and the sweeps released, the loop given one
  // heartbeat, the row deleted and the session's loop slot freed. Never
  // fails.
  WorkerReleaseReport release_and_stop();
  // Stops the gauge sampler; repeated calls are harmless.
  void abort_sampler();

  const std::shared_ptr<ClaimLoopShared>& shared() const { return shared_; }
  const ClaimLoopSettings& settings() const { return settings_; }
  std::uint64_t loop_id() const { return id_; }
  LoopState state() const { return shared_->state.load(); }
  LoopHandleSlot& loop_slot() { return *loop_slot_; }

 private:
  EmbeddedWorker(WorkerParts parts, ClaimLoopSettings settings, std::string writer_id,
                 std::uint64_t id, std::shared_ptr<ClaimLoopShared> shared)
      : parts_(std::move(parts)),
        settings_(std::move(settings)),
        writer_id_(std::move(writer_id)),
        id_(id),
        shared_(std::move(shared)) {}

  // Empties the registration cell (so the keeper cannot write the row
  // again), then deletes the row.
  void delete_row();
  std::chrono::milliseconds heartbeat() const;

  WorkerParts parts_;
  ClaimLoopSettings settings_;
  std::string writer_id_;
  std::uint64_t id_;
  std::shared_ptr<ClaimLoopShared> shared_;
  std::unique_ptr<LoopHandleSlot> loop_slot_;
  std::mutex sampler_mu_;
  std::optional<std::jthread> sampler_;
  std::shared_ptr<StopSignal> sampler_stop_ = std::make_shared<StopSignal>();
};

}  // namespace tavro::worker
