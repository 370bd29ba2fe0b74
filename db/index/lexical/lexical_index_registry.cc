#include "db/index/lexical/lexical_index_registry.h"

#include <fmt/format.h>

namespace tavro::index {
namespace {

std::string flight_key(const store::InputAnchor& anchor) {
  return fmt::format("{}\x1f{}\x1f{}", anchor.source, anchor.anchor, store::as_str(anchor.kind));
}

}  // namespace

LexicalIndexPtr LexicalIndexRegistry::get_locked(const store::InputAnchor& anchor) {
  auto it = entries_.find(anchor.source);
  if (it == entries_.end() || !(it->second.anchor == anchor)) return nullptr;
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.index;
}

void LexicalIndexRegistry::insert_locked(const store::InputAnchor& anchor, LexicalIndexPtr index) {
  if (auto it = entries_.find(anchor.source); it != entries_.end()) {
    resident_ -= it->second.index->bytes();
    recency_.erase(it->second.recency);
    entries_.erase(it);
  }
  resident_ += index->bytes();
  recency_.push_front(anchor.source);
  entries_.emplace(anchor.source, Entry{anchor, std::move(index), recency_.begin()});
  while (resident_ > budget_ && recency_.size() > 1) {
    auto victim = entries_.find(recency_.back());
    resident_ -= victim->second.index->bytes();
    entries_.erase(victim);
    recency_.pop_back();
  }
}

LexicalIndexPtr LexicalIndexRegistry::get(const store::InputAnchor& anchor) {
  std::lock_guard lock(mu_);
  return get_locked(anchor);
}

void LexicalIndexRegistry::insert(const store::InputAnchor& anchor, LexicalIndexPtr index) {
  std::lock_guard lock(mu_);
  insert_locked(anchor, std::move(index));
}

Result<LexicalIndexPtr> LexicalIndexRegistry::get_or_build(const store::InputAnchor& anchor,
                                                           const Builder& build) {
  const std::string key = flight_key(anchor);
  std::promise<Result<LexicalIndexPtr>> promise;
  {
    std::unique_lock lock(mu_);
    if (auto index = get_locked(anchor)) return index;
    if (auto it = flights_.find(key); it != flights_.end()) {
      Flight flight = it->second;
      lock.unlock();
      return flight.get();
    }
    flights_.emplace(key, promise.get_future().share());
  }

  Result<LexicalIndexPtr> built = [&]() -> Result<LexicalIndexPtr> {
    try {
      return build();
    } catch (const std::exception& e) {
      // Waiters must hear of every end of the build, or they wait forever.
      return fail(TavroError::Lexical{fmt::format("index build: {}", e.what())});
    } catch (...) {
      return fail(TavroError::Lexical{"index build: unknown failure"});
    }
  }();
  {
    std::lock_guard lock(mu_);
    if (built) insert_locked(anchor, *built);
    flights_.erase(key);
  }
  promise.set_value(built);
  return built;
}

std::uint64_t LexicalIndexRegistry::resident_bytes() const {
  std::lock_guard lock(mu_);
  return resident_;
}

std::size_t LexicalIndexRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tavro::index
