#include "db/session/spill_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace tavro::db {
namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

std::atomic<std::uint64_t> g_next_consumer_id{1};

}  // namespace

MemoryConsumer MemoryConsumer::make(std::string name, bool can_spill) {
  return MemoryConsumer{g_next_consumer_id.fetch_add(1, std::memory_order_relaxed), std::move(name),
                        can_spill};
}

void ActiveSpillState::record_grow(std::uint64_t consumer, bool can_spill, std::uint64_t bytes) {
  auto& amount = amounts[consumer];
  if (can_spill) {
    if (bytes > 0 && amount == 0) ++active_spilling_consumers;
    spillable += bytes;
  } else {
    unspillable += bytes;
  }
  amount += bytes;
}

void ActiveSpillState::record_shrink(std::uint64_t consumer, bool can_spill, std::uint64_t bytes) {
  auto& amount = amounts[consumer];
  std::uint64_t released = std::min(bytes, amount);
  amount -= released;
  if (can_spill) {
    spillable = saturating_sub(spillable, released);
    if (released > 0 && amount == 0) --active_spilling_consumers;
  } else {
    unspillable = saturating_sub(unspillable, released);
  }
}

void ActiveSpillPool::register_consumer(const MemoryConsumer& consumer) {
  std::lock_guard lock(mu_);
  state_.amounts[consumer.id] = 0;
}

void ActiveSpillPool::unregister_consumer(const MemoryConsumer& consumer) {
  std::lock_guard lock(mu_);
  auto it = state_.amounts.find(consumer.id);
  if (it == state_.amounts.end()) return;
  state_.record_shrink(consumer.id, consumer.can_spill, it->second);
  state_.amounts.erase(consumer.id);
}

void ActiveSpillPool::grow(const MemoryConsumer& consumer, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  state_.record_grow(consumer.id, consumer.can_spill, bytes);
}

void ActiveSpillPool::shrink(const MemoryConsumer& consumer, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  state_.record_shrink(consumer.id, consumer.can_spill, bytes);
}

Status ActiveSpillPool::try_grow(const MemoryConsumer& consumer, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  auto it = state_.amounts.find(consumer.id);
  std::uint64_t held = it == state_.amounts.end() ? 0 : it->second;
  std::uint64_t available;
  if (consumer.can_spill) {
    std::uint64_t sharers = state_.active_spilling_consumers + (held == 0 ? 1 : 0);
    std::uint64_t share =
        saturating_sub(pool_size_, state_.unspillable) / std::max<std::uint64_t>(sharers, 1);
    available = saturating_sub(share, held);
  } else {
    available = saturating_sub(pool_size_, state_.unspillable + state_.spillable);
  }
  if (available < bytes) {
    return fail(TavroError::ResourcesExhausted{
        pool_size_,
        fmt::format("Failed to allocate additional {} for {} with {} already allocated for this "
                    "consumer - {} remain available for it in the memory pool: {}",
                    human_readable_size(bytes), consumer.name, human_readable_size(held),
                    human_readable_size(available), display())});
  }
  state_.record_grow(consumer.id, consumer.can_spill, bytes);
  return {};
}

std::uint64_t ActiveSpillPool::reserved() const {
  std::lock_guard lock(mu_);
  return state_.unspillable + state_.spillable;
}

std::string ActiveSpillPool::display() const {
  return fmt::format("active_spill(pool_size: {})", human_readable_size(pool_size_));
}

ActiveSpillState ActiveSpillPool::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string human_readable_size(std::uint64_t bytes) {
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  double size = static_cast<double>(bytes);
  if (size >= 2 * kTB) return fmt::format("{:.1f} TB", size / kTB);
  if (size >= 2 * kGB) return fmt::format("{:.1f} GB", size / kGB);
  if (size >= 2 * kMB) return fmt::format("{:.1f} MB", size / kMB);
  if (size >= 2 * kKB) return fmt::format("{:.1f} KB", size / kKB);
  return fmt::format("{:.1f} B", size);
}

}  // namespace tavro::db
