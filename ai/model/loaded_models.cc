#include "ai/model/loaded_models.h"

#include <fmt/format.h>

#include <functional>

namespace tavro::model {

std::string CacheKey::debug() const {
  return fmt::format("CacheKey {{ model_id: \"{}\", device: {}, task: {} }}", model_id, device,
                     task ? fmt::format("Some({})", config::as_str(*task)) : std::string("None"));
}

std::size_t CacheKeyHash::operator()(const CacheKey& k) const {
  std::size_t h = std::hash<std::string>()(k.model_id);
  h ^= std::hash<std::int32_t>()(k.device) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<int>()(k.task ? static_cast<int>(*k.task) + 1 : 0) + 0x9e3779b97f4a7c15ULL +
       (h << 6) + (h >> 2);
  return h;
}

LoadedModel::LoadedModel(const LoadedEntry& entry)
    : runner_(entry.runner),
      lease_(entry.lease),
      residency_(entry.residency),
      release_signal_(entry.release_signal) {
  lease_->fetch_add(1);
}

LoadedModel::~LoadedModel() {
  if (!lease_) return;  // moved from
  residency_.reset();
  lease_->fetch_sub(1);
  if (release_signal_) release_signal_->notify_all();
}

Result<std::shared_ptr<concurrency::MemoryReservation>> reserve_device_memory(
    LoadedMemo& loaded, const concurrency::ReleaseSignal& released,
    const std::shared_ptr<concurrency::DeviceMemoryBudget>& budget, std::uint64_t bytes,
    const CacheKey& key, const std::string& model_text) {
  while (true) {
    // Tickets first: memory given back after the attempt below still wakes us.
    auto budget_ticket = budget->released().ticket();
    auto release_ticket = released.ticket();
    if (auto r = budget->try_reserve(bytes)) return std::move(*r);
    if (auto evicted = loaded.evict_idle_on_device(key.device)) {
      log::info("tavro_ai::model::cache", "Evicted model from cache",
                {{"model_id", evicted->first.model_id},
                 {"device", evicted->first.device},
                 {"bytes", evicted->second.reserved_bytes}});
      continue;  // the entry is dropped here, giving its bytes back
    }
    if (bytes > budget->capacity()) {
      return fail(model_error(
          model_text,
          fmt::format("Cannot acquire GPU memory: {} bytes requested exceeds the total usable GPU "
                      "budget of {} bytes — no amount of eviction or waiting could ever satisfy "
                      "this request",
                      bytes, budget->capacity())));
    }
    // Either signal ends the wait; each is checked in short turns so that
    // neither can be missed while the other is awaited.
    while (budget->released().ticket() == budget_ticket && released.ticket() == release_ticket) {
      if (budget->released().wait_for(budget_ticket, std::chrono::milliseconds(50))) break;
      if (released.wait_for(release_ticket, std::chrono::milliseconds(1))) break;
    }
  }
}

}  // namespace tavro::model
