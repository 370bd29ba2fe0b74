#pragma once

// The two ways a serving process stops. The first SIGTERM asks for DRAIN:
// stop accepting, let in-flight calls finish, exit 0. SIGINT, or a second
// SIGTERM during DRAIN, asks for RELEASE: hand every lease back at once and
// exit 0 when every hand-back is confirmed, else 3. A RELEASE request wins
// over DRAIN whatever the process was doing. A serving failure (a listener
// that died) starts DRAIN and ends the process with status 1.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ai/fine_tune/embedded_worker.h"
#include "db/catalog/lease.h"

namespace tavro::server {

class ShutdownState {
 public:
  void request_drain() {
    update([&] { drain_ = true; });
  }
  void request_release() {
    update([&] { release_ = true; });
  }
  // The first failure is kept; it also requests DRAIN.
  void fail(std::string error) {
    update([&] {
      if (!failure_) failure_ = std::move(error);
      drain_ = true;
    });
  }
  void mark_drained() {
    update([&] { drained_ = true; });
  }

  bool drain() const {
    return read([&] { return drain_; });
  }
  bool release() const {
    return read([&] { return release_; });
  }
  bool drained() const {
    return read([&] { return drained_; });
  }
  std::optional<std::string> failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

  // Waits until DRAIN or RELEASE is requested.
  void wait_for_request() const {
    wait([&] { return drain_ || release_; });
  }
  // Waits until DRAIN has finished or RELEASE is requested.
  void wait_for_end() const {
    wait([&] { return drained_ || release_; });
  }
  // The same for at most `timeout`; whether it ended.
  bool wait_for_end_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return drained_ || release_; });
  }

 private:
  template <typename F>
  void update(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  template <typename F>
  bool read(F f) const {
    std::lock_guard lock(mu_);
    return f();
  }
  template <typename P>
  void wait(P p) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, p);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool drain_ = false;
  bool release_ = false;
  bool drained_ = false;
  std::optional<std::string> failure_;
};

// The signal task: SIGINT and SIGTERM turned into requests on the state.
// Once it has asked for RELEASE it acts on no further signal (they are
// still caught, so a late signal cannot kill the process mid-RELEASE).
class SignalTask {
 public:
  explicit SignalTask(std::shared_ptr<ShutdownState> state);
  ~SignalTask();
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The verdict on a worker-less RELEASE pass: Released (exit 0) exactly when
// the per-hold pass was observed, nothing failed, every attempted hold was
// settled and both sweeps reported their counts; else ReleaseUnconfirmed
// (exit 3). Logs the report.
enum class RunOutcome : std::uint8_t { Drained, Released, ReleaseUnconfirmed };
RunOutcome conclude_release(const catalog::ReleaseReport& report);
// The verdict on the worker's RELEASE stop: Released exactly when the
// per-hold pass was observed and settled every hold, the loop's stop was
// witnessed and the second sweeps reported both counts.
RunOutcome conclude_release(const worker::WorkerReleaseReport& report);

}  // namespace tavro::server
