#include "ai/fine_tune/worker_control.h"

#include <map>

#include <fmt/format.h>

namespace tavro::worker {

void StopSignal::set() {
  cell_.update([](std::uint8_t& v) {
    v = 1;
    return true;
  });
}

bool StopSignal::trigger() {
  return cell_.update([](std::uint8_t& v) {
    if (v != 0) return false;
    v = 1;
    return true;
  });
}

void StopSignal::clear() {
  cell_.update([](std::uint8_t& v) {
    v = 0;
    return true;
  });
}

void StopSignal::escalate_to_release() {
  cell_.update([](std::uint8_t& v) {
    if (v == kRelease) return false;
    v = kRelease;
    return true;
  });
}

bool StopSignal::wait_set(std::chrono::milliseconds timeout) const {
  return cell_.wait_until_value([](std::uint8_t v) { return v != 0; }, timeout);
}

ClaimGuard::~ClaimGuard() {
  control_->occupancy.update([](ClaimLoopState& s) {
    if (!std::holds_alternative<ClaimLoopState::Claiming>(s.value) &&
        !std::holds_alternative<ClaimLoopState::Running>(s.value))
      return false;
    s.value = ClaimLoopState::Idle{};
    return true;
  });
}

std::unique_ptr<ClaimGuard> enter_claiming(const std::shared_ptr<WorkerControl>& control) {
  if (control->host_stop.is_set()) return nullptr;
  const bool entered = control->occupancy.update([](ClaimLoopState& s) {
    if (!std::holds_alternative<ClaimLoopState::Idle>(s.value)) return false;
    s.value = ClaimLoopState::Claiming{};
    return true;
  });
  if (!entered) return nullptr;
  return std::make_unique<ClaimGuard>(control);
}

bool mark_dispatched(WorkerControl& control, std::uint64_t loop_epoch) {
  bool running = false;
  control.occupancy.update([&](ClaimLoopState& s) {
    // The epoch is read under the slot's lock, so a RELEASE that moved it
    // before this point is seen, and one after it finds the slot Running.
    if (control.release_epoch.load() != loop_epoch) return false;
    if (!std::holds_alternative<ClaimLoopState::Claiming>(s.value)) return false;
    s.value = ClaimLoopState::Running{};
    running = true;
    return true;
  });
  return running;
}

GangRankGuard::~GangRankGuard() {
  control_->occupancy.update([&](ClaimLoopState& s) {
    const auto* held = std::get_if<ClaimLoopState::GangRank>(&s.value);
    if (!held || held->job_id != job_id_ || held->attempt != attempt_) return false;
    s.value = ClaimLoopState::Idle{};
    return true;
  });
}

std::variant<std::unique_ptr<GangRankGuard>, ClaimLoopState> reserve_gang_rank(
    const std::shared_ptr<WorkerControl>& control, const std::string& job_id,
    std::uint32_t attempt) {
  std::optional<ClaimLoopState> refused;
  control->occupancy.update([&](ClaimLoopState& s) {
    if (std::holds_alternative<ClaimLoopState::Idle>(s.value)) {
      s.value = ClaimLoopState::GangRank{job_id, attempt};
      return true;
    }
    if (auto* held = std::get_if<ClaimLoopState::GangRank>(&s.value);
        held && held->job_id == job_id && held->attempt < attempt) {
      held->attempt = attempt;
      return true;
    }
    refused = s;
    return false;
  });
  if (refused) return std::move(*refused);
  return std::make_unique<GangRankGuard>(control, job_id, attempt);
}

std::uint64_t release_loop_id(WorkerControl& control, std::uint64_t id) {
  std::uint64_t expected = id;
  if (control.active_loop_id.compare_exchange_strong(expected, 0)) return id;
  return expected;
}

Result<std::uint64_t> reserve_loop_id(WorkerControl& control) {
  const std::uint64_t id = control.next_loop_id.fetch_add(1);
  std::uint64_t expected = 0;
  if (!control.active_loop_id.compare_exchange_strong(expected, id))
    return fail(TavroError::FineTune{fmt::format(
        "a claim loop is already spawned on session instance {}; only one claim loop per session "
        "may run at once (spawn a successor only after the prior EmbeddedWorker's "
        "release_and_stop completes or its guard is dropped)",
        control.instance_id())});
  return id;
}

std::string_view loop_state_text(LoopState s) {
  switch (s) {
    case LoopState::Running: return "running";
    case LoopState::Stopped: return "stopped";
    case LoopState::Aborted: return "aborted";
    case LoopState::Failed: return "failed";
  }
  return "failed";
}

void ClaimLoopShared::publish(const std::vector<catalog::JobKindStatusCount>& rows) {
  {
    std::lock_guard lock(counts_mu_);
    std::map<std::string, std::uint64_t> queued, running;
    for (const auto& [k, n] : counts_.queued) queued[k] = 0;
    for (const auto& [k, n] : counts_.running) running[k] = 0;
    for (const auto& r : rows) {
      const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(r.n, 0));
      if (r.status == "queued")
        queued[r.kind] = n;
      else if (r.status == "running")
        running[r.kind] = n;
    }
    counts_.queued.assign(queued.begin(), queued.end());
    counts_.running.assign(running.begin(), running.end());
  }
  samples_published.fetch_add(1);
}

QueueCounts ClaimLoopShared::snapshot() const {
  std::lock_guard lock(counts_mu_);
  return counts_;
}

void ClaimLoopShared::fail_with(std::string what) {
  {
    std::lock_guard lock(run_mu_);
    failure_ = std::move(what);
  }
  end(LoopState::Failed);
}

std::string ClaimLoopShared::failure() const {
  std::lock_guard lock(run_mu_);
  return failure_;
}

void ClaimLoopShared::enter_run(std::shared_ptr<std::atomic<bool>> stop) {
  std::lock_guard lock(run_mu_);
  // An abort that came first reaches the attempt that starts after it.
  if (aborted_) stop->store(true);
  run_stop_ = std::move(stop);
}

void ClaimLoopShared::leave_run() {
  std::lock_guard lock(run_mu_);
  run_stop_.reset();
}

void ClaimLoopShared::request_abort() {
  stop.set();
  std::lock_guard lock(run_mu_);
  aborted_ = true;
  if (run_stop_) run_stop_->store(true);
}

bool loop_should_continue(const ClaimLoopShared& shared) {
  return !shared.stop.is_set() && !shared.control->host_stop.is_set() &&
         shared.control->release_epoch.load() == shared.epoch;
}

}  // namespace tavro::worker
