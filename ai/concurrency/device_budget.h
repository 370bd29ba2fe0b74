#pragma once

// Device admission: one DeviceMemoryBudget per configured device, holding
// the forward permits and the bytes of device memory the resident models
// may take together. A reservation is a guard: the bytes go back to the
// budget, and every waiter is woken, when its last share is dropped. A
// limited budget never counts more than its capacity; the count is kept
// without a lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <vector>

#include "ai/concurrency/cuda_driver.h"
#include "base/tavro_error.h"
#include "db/config/config.h"

namespace tavro::concurrency {

// A notify-all event: a waiter takes a ticket before it tries, so a
// notification between its failed try and its wait is not lost.
class ReleaseSignal {
 public:
  std::uint64_t ticket() const;
  // Waits until a notification newer than `ticket` has happened.
  void wait(std::uint64_t ticket) const;
  // Waits at most `timeout`; true when notified.
  bool wait_for(std::uint64_t ticket, std::chrono::milliseconds timeout) const;
  void notify_all() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::uint64_t generation_ = 0;
};

class DeviceMemoryBudget;

class MemoryReservation {
 public:
  MemoryReservation(std::shared_ptr<const DeviceMemoryBudget> budget, std::uint64_t bytes);
  ~MemoryReservation();
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

  std::uint64_t bytes() const { return bytes_; }
  const std::shared_ptr<const DeviceMemoryBudget>& budget() const { return budget_; }

 private:
  std::shared_ptr<const DeviceMemoryBudget> budget_;
  std::uint64_t bytes_;
};

class DeviceMemoryBudget : public std::enable_shared_from_this<DeviceMemoryBudget> {
 public:
  // A budget of `capacity` bytes with one forward permit.
  static std::shared_ptr<DeviceMemoryBudget> limited(std::uint64_t capacity);
  // No byte budget; `permits` forwards at a time.
  static std::shared_ptr<DeviceMemoryBudget> unlimited(std::size_t permits);
  // A CUDA device gets the limit applied to its total memory, or, when it
  // cannot be probed, a warning and an unlimited budget. The CPU (negative
  // ordinal) gets for_host: models resident in host memory are bounded too,
  // or idle ones would never give way.
  static Result<std::shared_ptr<DeviceMemoryBudget>> for_device(
      std::int32_t ordinal, const config::MemoryLimit& limit, std::size_t permits,
      const Result<std::shared_ptr<const CudaDriver>>& driver,
      const config::MemoryInfoPaths& host = {});
  // kCpuModelMemoryPercent of the memory this process may use (MemTotal
  // capped by its cgroup), with `permits` forwards; unlimited, with a
  // warning, when that memory cannot be read.
  static std::shared_ptr<DeviceMemoryBudget> for_host(std::size_t permits,
                                                      const config::MemoryInfoPaths& host = {});
  static constexpr std::uint64_t kCpuModelMemoryPercent = 50;

  // Never waits: a reservation, or none when it does not fit.
  std::optional<std::shared_ptr<MemoryReservation>> try_reserve(std::uint64_t bytes) const;

  bool is_unlimited() const { return unlimited_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t used() const { return used_.load(); }
  const ReleaseSignal& released() const { return released_; }
  std::counting_semaphore<>& forward_permits() const { return *permits_; }

 private:
  friend class MemoryReservation;
  DeviceMemoryBudget(std::uint64_t capacity, bool unlimited, std::size_t permits);
  void give_back(std::uint64_t bytes) const;

  std::uint64_t capacity_;
  bool unlimited_;
  mutable std::atomic<std::uint64_t> used_{0};
  ReleaseSignal released_;
  std::unique_ptr<std::counting_semaphore<>> permits_;
};

class GpuScheduler {
 public:
  static Result<GpuScheduler> create(const std::vector<std::int32_t>& ordinals,
                                     const config::MemoryLimit& limit, std::size_t permits,
                                     const Result<std::shared_ptr<const CudaDriver>>& driver,
                                     const config::MemoryInfoPaths& host = {});
  std::shared_ptr<DeviceMemoryBudget> device(std::int32_t ordinal) const;
  std::int32_t first() const { return first_; }

 private:
  std::vector<std::pair<std::int32_t, std::shared_ptr<DeviceMemoryBudget>>> devices_;
  std::int32_t first_ = 0;
};

}  // namespace tavro::concurrency
