#pragma once

// The state the claim loop shares with everything that must agree on what
// this host is doing: the host's stop signal (DRAIN, RELEASE), the
// occupancy of its single job slot (idle, claiming, running a claimed job,
// lent to another coordinator's gang), the id of the one claim loop that
// owns the session, and the release epoch that retires every loop spawned
// before a RELEASE.
//
// Every watched value is a mutex, a condition variable and a version that
// advances on every write; waiters remember the version they saw, so a
// write made between two waits is never missed, and a stop wakes a waiting
// loop at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/tavro_error.h"
#include "db/catalog/lease.h"
#include "db/catalog/repo/jobs_repo.h"

namespace tavro::worker {

template <typename T>
class Watched {
 public:
  explicit Watched(T initial = T{}) : value_(std::move(initial)) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_;
  }
  // Runs f on the value under the lock; when f returns true the version
  // advances and every waiter wakes (after the lock is released).
  template <typename F>
  bool update(F&& f) {
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      changed = std::forward<F>(f)(value_);
      if (changed) ++version_;
    }
    if (changed) cv_.notify_all();
    return changed;
  }
  // Waits until the version passes `seen` or the time is up; the version then.
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return version_ != seen; });
    return version_;
  }
  // Waits until pred(value) holds or the time is up; whether it held.
  template <typename P>
  bool wait_until_value(P&& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(value_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  T value_;
  std::uint64_t version_ = 0;
};

// 0 clear; any other value set.
class StopSignal {
 public:
  static constexpr std::uint8_t kDrain = 1;
  static constexpr std::uint8_t kRelease = 2;

  // Stores 1 and wakes every waiter, whether or not the value changed.
  void set();
  // Stores 1 only when clear; whether it did.
  bool trigger();
  bool is_set() const { return value() != 0; }
  std::uint8_t value() const { return cell_.get(); }
  std::uint64_t version() const { return cell_.version(); }
  // Stores 0 (spawn of a new loop) and wakes every waiter.
  void clear();
  // Stores 2 unless it already holds 2.
  void escalate_to_release();
  // Waits until the signal is set or the time is up; whether it is set.
  bool wait_set(std::chrono::milliseconds timeout) const;
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    return cell_.wait_change(seen, timeout);
  }

 private:
  Watched<std::uint8_t> cell_{0};
};

struct ClaimLoopState {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Claiming {
    bool operator==(const Claiming&) const = default;
  };
  struct Running {
    bool operator==(const Running&) const = default;
  };
  struct GangRank {
    std::string job_id;
    std::uint32_t attempt = 0;
    bool operator==(const GangRank&) const = default;
  };
  std::variant<Idle, Claiming, Running, GangRank> value;
  bool operator==(const ClaimLoopState&) const = default;
};

// One per AI session.
struct WorkerControl {
  explicit WorkerControl(std::shared_ptr<catalog::InstanceRegistry> registry)
      : instance(std::move(registry)) {}

  StopSignal host_stop;
  Watched<ClaimLoopState> occupancy;
  std::shared_ptr<catalog::InstanceRegistry> instance;
  std::atomic<std::uint64_t> active_loop_id{0};
  std::atomic<std::uint64_t> next_loop_id{1};
  std::atomic<std::uint64_t> release_epoch{0};

  const std::string& instance_id() const { return instance->fields.instance_id; }
  ClaimLoopState current() const { return occupancy.get(); }
};

// Proof that the claim loop owns the job slot; dropping it puts a Claiming
// or Running slot back to Idle and leaves any other state alone.
class ClaimGuard {
 public:
  explicit ClaimGuard(std::shared_ptr<WorkerControl> control) : control_(std::move(control)) {}
  ~ClaimGuard();
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;

 private:
  std::shared_ptr<WorkerControl> control_;
};

// None while the host drains or releases, or when the slot is not idle.
std::unique_ptr<ClaimGuard> enter_claiming(const std::shared_ptr<WorkerControl>& control);

// Claiming -> Running, only while no RELEASE has moved the epoch past the
// loop's; whether the slot now reads Running.
bool mark_dispatched(WorkerControl& control, std::uint64_t loop_epoch);

class GangRankGuard {
 public:
  GangRankGuard(std::shared_ptr<WorkerControl> control, std::string job_id, std::uint32_t attempt)
      : control_(std::move(control)), job_id_(std::move(job_id)), attempt_(attempt) {}
  ~GangRankGuard();
  GangRankGuard(const GangRankGuard&) = delete;
  GangRankGuard& operator=(const GangRankGuard&) = delete;

 private:
  std::shared_ptr<WorkerControl> control_;
  std::string job_id_;
  std::uint32_t attempt_;
};

// The guard, or the occupancy that refused the reservation.
std::variant<std::unique_ptr<GangRankGuard>, ClaimLoopState> reserve_gang_rank(
    const std::shared_ptr<WorkerControl>& control, const std::string& job_id,
    std::uint32_t attempt);

// Compare-and-swap of the active loop id from `id` to 0; the value found.
std::uint64_t release_loop_id(WorkerControl& control, std::uint64_t id);

// Takes the next loop id and makes it the session's active loop; refused
// (the id still consumed) while another loop owns the session.
[[nodiscard]] Result<std::uint64_t> reserve_loop_id(WorkerControl& control);

// How a claim loop ended, or that it still runs.
enum class LoopState : std::uint8_t { Running, Stopped, Aborted, Failed };
std::string_view loop_state_text(LoopState s);

// Per kind counts of loop-claimable jobs, ascending by kind.
struct QueueCounts {
  std::vector<std::pair<std::string, std::uint64_t>> queued;
  std::vector<std::pair<std::string, std::uint64_t>> running;
};

// One per spawned claim loop.
struct ClaimLoopShared {
  ClaimLoopShared(std::shared_ptr<WorkerControl> c, std::uint64_t e)
      : instance_id(c->instance_id()), control(std::move(c)), epoch(e) {}

  std::string instance_id;
  std::shared_ptr<WorkerControl> control;
  // Set once to ask this loop to stop; never cleared.
  StopSignal stop;
  // Set once by the loop when it has ended, however it ended.
  StopSignal exited;
  std::atomic<LoopState> state{LoopState::Running};
  std::atomic<std::uint64_t> samples_published{0};
  std::uint64_t epoch = 0;

  // Every kind once listed stays listed, at 0 when a later sample lacks it.
  void publish(const std::vector<catalog::JobKindStatusCount>& rows);
  QueueCounts snapshot() const;

  // The first end recorded stands: an abort is not overwritten by the
  // detached thread's own end.
  void end(LoopState how) {
    LoopState running = LoopState::Running;
    state.compare_exchange_strong(running, how);
    exited.set();
  }
  // An end by an exception, with its text.
  void fail_with(std::string what);
  std::string failure() const;

  // The stop flag of the attempt the loop runs, which an abort sets too;
  // none between attempts.
  void enter_run(std::shared_ptr<std::atomic<bool>> stop);
  void leave_run();
  // Sets the loop's stop and the running attempt's stop flag.
  void request_abort();

 private:
  mutable std::mutex counts_mu_;
  QueueCounts counts_;
  mutable std::mutex run_mu_;
  std::shared_ptr<std::atomic<bool>> run_stop_;
  bool aborted_ = false;
  std::string failure_;
};

// Whether the loop may start another pass: its own stop clear, the host's
// stop clear and no RELEASE since its spawn.
bool loop_should_continue(const ClaimLoopShared& shared);

}  // namespace tavro::worker
