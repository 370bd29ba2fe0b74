#include "ai/concurrency/device_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "platform/telemetry/log.h"

namespace tavro::concurrency {

namespace {
constexpr std::string_view kTarget = "tavro_ai::concurrency::gpu_scheduler";
}  // namespace

std::uint64_t ReleaseSignal::ticket() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void ReleaseSignal::wait(std::uint64_t ticket) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return generation_ != ticket; });
}

bool ReleaseSignal::wait_for(std::uint64_t ticket, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return generation_ != ticket; });
}

void ReleaseSignal::notify_all() const {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

MemoryReservation::MemoryReservation(std::shared_ptr<const DeviceMemoryBudget> budget,
                                     std::uint64_t bytes)
    : budget_(std::move(budget)), bytes_(bytes) {}

MemoryReservation::~MemoryReservation() {
  if (budget_) budget_->give_back(bytes_);
}

DeviceMemoryBudget::DeviceMemoryBudget(std::uint64_t capacity, bool unlimited, std::size_t permits)
    : capacity_(capacity),
      unlimited_(unlimited),
      permits_(std::make_unique<std::counting_semaphore<>>(
          static_cast<std::ptrdiff_t>(std::max<std::size_t>(permits, 1)))) {}

std::shared_ptr<DeviceMemoryBudget> DeviceMemoryBudget::limited(std::uint64_t capacity) {
  return std::shared_ptr<DeviceMemoryBudget>(new DeviceMemoryBudget(capacity, false, 1));
}

std::shared_ptr<DeviceMemoryBudget> DeviceMemoryBudget::unlimited(std::size_t permits) {
  return std::shared_ptr<DeviceMemoryBudget>(new DeviceMemoryBudget(UINT64_MAX, true, permits));
}

Result<std::shared_ptr<DeviceMemoryBudget>> DeviceMemoryBudget::for_device(
    std::int32_t ordinal, const config::MemoryLimit& limit, std::size_t permits,
    const Result<std::shared_ptr<const CudaDriver>>& driver, const config::MemoryInfoPaths& host) {
  if (ordinal < 0) return for_host(permits, host);
  Result<CudaMemoryInfo> info = driver ? (*driver)->memory_info(static_cast<std::uint32_t>(ordinal))
                                       : Result<CudaMemoryInfo>(std::unexpected(driver.error()));
  if (!info) {
    log::warn(kTarget,
              fmt::format("GPU memory probe failed ({}); GPU memory admission disabled (unlimited)",
                          info.error().display()),
              {{"gpu_device", ordinal}});
    return unlimited(permits);
  }
  std::uint64_t total = info->total_bytes;
  std::uint64_t budget = 0;
  if (limit.form() == config::MemoryLimit::Form::Bytes) {
    budget = limit.value();
  } else {
    unsigned __int128 b = static_cast<unsigned __int128>(total) * limit.value() / 100;
    budget = static_cast<std::uint64_t>(b);
  }
  if (budget > total) {
    return fail(TavroError::config(fmt::format(
        "[gpu] memory_limit = \"{}\" is more than device {}'s {} bytes: give an absolute "
        "limit that fits the card, or a share",
        limit.display(), ordinal, total)));
  }
  log::info(kTarget, "GPU memory admission enabled",
            {{"gpu_device", ordinal},
             {"total_bytes", total},
             {"budget_bytes", budget},
             {"memory_limit", limit.display()}});
  return limited(budget);
}

std::optional<std::shared_ptr<MemoryReservation>> DeviceMemoryBudget::try_reserve(
    std::uint64_t bytes) const {
  auto self = shared_from_this();
  if (unlimited_) return std::make_shared<MemoryReservation>(nullptr, bytes);
  std::uint64_t u = used_.load();
  while (true) {
    if (bytes > capacity_ || u > capacity_ - bytes) return std::nullopt;
    if (used_.compare_exchange_weak(u, u + bytes)) break;
    std::this_thread::yield();
  }
  return std::make_shared<MemoryReservation>(std::move(self), bytes);
}

void DeviceMemoryBudget::give_back(std::uint64_t bytes) const {
  if (unlimited_) return;
  used_.fetch_sub(bytes);
  released_.notify_all();
}

std::shared_ptr<DeviceMemoryBudget> DeviceMemoryBudget::for_host(
    std::size_t permits, const config::MemoryInfoPaths& host) {
  auto total = config::total_memory_bytes(host);
  if (!total) {
    log::warn(kTarget, fmt::format("host memory could not be read ({}); CPU model memory admission "
                                   "disabled (unlimited)",
                                   total.error().display()));
    return unlimited(permits);
  }
  const auto budget = static_cast<std::uint64_t>(static_cast<unsigned __int128>(*total) *
                                                 kCpuModelMemoryPercent / 100);
  log::info(kTarget, "CPU model memory admission enabled",
            {{"total_bytes", *total}, {"budget_bytes", budget}});
  return std::shared_ptr<DeviceMemoryBudget>(new DeviceMemoryBudget(budget, false, permits));
}

Result<GpuScheduler> GpuScheduler::create(const std::vector<std::int32_t>& ordinals,
                                          const config::MemoryLimit& limit, std::size_t permits,
                                          const Result<std::shared_ptr<const CudaDriver>>& driver,
                                          const config::MemoryInfoPaths& host) {
  if (ordinals.empty()) {
    return fail(TavroError::config(
        "[gpu] devices resolved to an empty list: a session needs at least one device"));
  }
  GpuScheduler s;
  for (std::size_t i = 0; i < ordinals.size(); ++i) {
    auto d = ordinals[i];
    if (std::find(ordinals.begin(), ordinals.begin() + static_cast<std::ptrdiff_t>(i), d) !=
        ordinals.begin() + static_cast<std::ptrdiff_t>(i)) {
      return fail(TavroError::config(
          fmt::format("[gpu] devices repeats device {}: one budget per device", d)));
    }
    auto b = DeviceMemoryBudget::for_device(d, limit, permits, driver, host);
    if (!b) return fail(std::move(b.error()));
    s.devices_.emplace_back(d, std::move(*b));
  }
  s.first_ = ordinals.front();
  return s;
}

std::shared_ptr<DeviceMemoryBudget> GpuScheduler::device(std::int32_t ordinal) const {
  for (const auto& [d, b] : devices_) {
    if (d == ordinal) return b;
  }
  return nullptr;
}

}  // namespace tavro::concurrency
