#pragma once

// Loaded models as the model cache keeps them: an entry holds the runner, a lease count of handles
// given out and the device-memory reservation the model occupies; a LoadedModel is one handle. An
// entry is idle when no handle is out and the memo holds the only share of its reservation; only
// idle entries are evicted.
//
// Dropping a handle lowers the lease and wakes the cache's release signal,
// so an admission waiting for memory looks again.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ai/concurrency/device_budget.h"
#include "ai/model/memo.h"

namespace tavro::model {

// What the backends run; the cache only keeps it alive.
class ModelRunner {
 public:
  virtual ~ModelRunner() = default;
};

struct Residency {
  std::shared_ptr<concurrency::MemoryReservation> reservation;
};

struct LoadedEntry {
  std::shared_ptr<ModelRunner> runner;
  std::shared_ptr<std::atomic<std::uint64_t>> lease;
  std::shared_ptr<Residency> residency;
  std::shared_ptr<const concurrency::ReleaseSignal> release_signal;
  std::uint64_t reserved_bytes = 0;
};

class LoadedModel {
 public:
  explicit LoadedModel(const LoadedEntry& entry);
  ~LoadedModel();
  LoadedModel(LoadedModel&&) noexcept = default;
  LoadedModel& operator=(LoadedModel&&) noexcept = default;
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  const std::shared_ptr<ModelRunner>& runner() const { return runner_; }

 private:
  std::shared_ptr<ModelRunner> runner_;
  std::shared_ptr<std::atomic<std::uint64_t>> lease_;
  std::shared_ptr<Residency> residency_;
  std::shared_ptr<const concurrency::ReleaseSignal> release_signal_;
};

struct LoadedTraits {
  using Handle = std::shared_ptr<LoadedModel>;
  static const void* identity(const LoadedEntry& e) { return e.runner.get(); }
  static bool idle(const LoadedEntry& e) {
    return e.lease->load() == 0 && (!e.residency || e.residency.use_count() == 1);
  }
  static Handle hand_out(const LoadedEntry& e) { return std::make_shared<LoadedModel>(e); }
};

using LoadedMemo = Memo<LoadedEntry, LoadedTraits>;

// Reserves `bytes` on the device's budget for a load of `key`: evicts idle
// models of that device, least recently used first, while the budget is
// short; waits for memory to come back when nothing is idle; fails only
// when the request exceeds the whole budget.
Result<std::shared_ptr<concurrency::MemoryReservation>> reserve_device_memory(
    LoadedMemo& loaded, const concurrency::ReleaseSignal& released,
    const std::shared_ptr<concurrency::DeviceMemoryBudget>& budget, std::uint64_t bytes,
    const CacheKey& key, const std::string& model_text);

}  // namespace tavro::model
