#pragma once

// The single-flight memo behind the loaded-model cache: keyed values in
// recency order, at most one load per key at a time, failed loads never
// kept, stale entries dropped and loaded again, and idle entries evicted
// past a capacity, least recently used first.
//
// One reader-writer lock guards the recency order, the entries and the
// in-flight marks together; no load, freshness check, event or drop of an
// evicted value happens under it. An in-flight mark is owned by a guard:
// however the loader ends (a value, an error, an exception), the mark goes
// and its waiters wake, so no request waits for a load nobody runs.
//
// Traits of a value type V:
//   static const void* identity(const V&);   // which load made it
//   static bool idle(const V&);              // may be evicted
//   using Handle = ...;                      // what callers receive
//   static Handle hand_out(const V&);        // called under the lock

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/model/model_files.h"
#include "base/tavro_error.h"
#include "platform/telemetry/log.h"

namespace tavro::model {

// The key of both memos.
struct CacheKey {
  std::string model_id;
  std::int32_t device = 0;
  std::optional<ModelTask> task;

  bool operator==(const CacheKey&) const = default;
  // CacheKey { model_id: "...", device: 0, task: Some(TextEmbedding) }
  std::string debug() const;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const;
};

template <typename V, typename Traits>
class Memo {
 public:
  using Handle = typename Traits::Handle;
  using Loader = std::function<Result<V>()>;
  // true: the value's files are as they were; false: changed.
  using Freshness = std::function<Result<bool>(const V&)>;

  explicit Memo(std::size_t capacity) : capacity_(capacity) {}

  Result<Handle> get_or_load(const CacheKey& key, const Loader& loader, const Freshness& fresh) {
    while (true) {
      std::optional<V> seen;
      {
        std::shared_lock lock(mu_);
        if (auto it = entries_.find(key); it != entries_.end()) seen = it->second;
      }
      if (seen) {
        auto current = fresh ? fresh(*seen) : Result<bool>(true);
        if (!current) {
          // A failed check drops the entry: the next request loads afresh.
          remove_if_same(key, Traits::identity(*seen));
          return fail(std::move(current.error()));
        }
        if (*current) {
          std::unique_lock lock(mu_);
          auto it = entries_.find(key);
          if (it != entries_.end() && Traits::identity(it->second) == Traits::identity(*seen)) {
            auto handle = Traits::hand_out(it->second);
            touch(key);
            return handle;
          }
          continue;
        }
        remove_if_same(key, Traits::identity(*seen));
      }
      std::shared_ptr<Flight> flight;
      {
        std::unique_lock lock(mu_);
        if (entries_.contains(key)) continue;
        if (auto it = pending_.find(key); it != pending_.end()) {
          flight = it->second;
          lock.unlock();
          flight->wait();
          continue;
        }
        flight = std::make_shared<Flight>();
        pending_.emplace(key, flight);
      }
      return run_loader(key, loader, std::move(flight));
    }
  }

  // Removes the entry of `key` when it is still the one with `identity`.
  void remove_if_same(const CacheKey& key, const void* identity) {
    std::optional<V> removed;
    {
      std::unique_lock lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && Traits::identity(it->second) == identity) {
        removed = remove_locked(key);
      }
    }
  }

  // The least recently used idle entry of `device`, removed.
  std::optional<std::pair<CacheKey, V>> evict_idle_on_device(std::int32_t device) {
    std::unique_lock lock(mu_);
    for (const auto& k : order_) {
      if (k.device != device) continue;
      auto it = entries_.find(k);
      if (it == entries_.end() || !Traits::idle(it->second)) continue;
      CacheKey key = k;
      auto v = remove_locked(key);
      return std::make_pair(std::move(key), std::move(*v));
    }
    return std::nullopt;
  }

  std::size_t size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }
  std::vector<CacheKey> keys_in_order() const {
    std::shared_lock lock(mu_);
    return {order_.begin(), order_.end()};
  }

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void wait() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
    }
    void finish() {
      {
        std::lock_guard lock(mu);
        done = true;
      }
      cv.notify_all();
    }
  };

  // Ends a flight whatever way the loader leaves: the mark is removed and
  // the waiters wake, after the lock is released.
  class FlightGuard {
   public:
    FlightGuard(Memo& memo, const CacheKey& key, std::shared_ptr<Flight> flight)
        : memo_(memo), key_(key), flight_(std::move(flight)) {}
    ~FlightGuard() {
      if (!settled_) {
        std::unique_lock lock(memo_.mu_);
        memo_.pending_.erase(key_);
      }
      flight_->finish();
    }
    void settled() { settled_ = true; }
    FlightGuard(const FlightGuard&) = delete;
    FlightGuard& operator=(const FlightGuard&) = delete;

   private:
    Memo& memo_;
    const CacheKey& key_;
    std::shared_ptr<Flight> flight_;
    bool settled_ = false;
  };

  Result<Handle> run_loader(const CacheKey& key, const Loader& loader,
                            std::shared_ptr<Flight> flight) {
    std::vector<std::pair<CacheKey, V>> evicted;
    Result<Handle> out = fail(TavroError::other("model load did not run"));
    {
      FlightGuard guard(*this, key, std::move(flight));
      auto value = loader();
      std::unique_lock lock(mu_);
      pending_.erase(key);
      guard.settled();
      if (!value) {
        out = fail(std::move(value.error()));
      } else {
        out = Traits::hand_out(*value);
        touch_locked(key);
        entries_.insert_or_assign(key, std::move(*value));
        while (capacity_ != 0) {
          auto e = pop_idle_past_capacity();
          if (!e) break;
          evicted.push_back(std::move(*e));
        }
      }
    }
    for (auto& [k, v] : evicted) {
      log::info("tavro_ai::model::memo", "evicted an idle entry past the memo's capacity",
                {{"key", k.debug()}});
    }
    evicted.clear();
    return out;
  }

  void touch(const CacheKey& key) { touch_locked(key); }

  void touch_locked(const CacheKey& key) {
    std::erase(order_, key);
    order_.push_back(key);
  }

  std::optional<V> remove_locked(const CacheKey& key) {
    std::erase(order_, key);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    V v = std::move(it->second);
    entries_.erase(it);
    return v;
  }

  std::optional<std::pair<CacheKey, V>> pop_idle_past_capacity() {
    if (entries_.size() <= capacity_) return std::nullopt;
    for (const auto& k : order_) {
      auto it = entries_.find(k);
      if (it == entries_.end() || !Traits::idle(it->second)) continue;
      CacheKey key = k;
      auto v = remove_locked(key);
      return std::make_pair(std::move(key), std::move(*v));
    }
    return std::nullopt;
  }

  mutable std::shared_mutex mu_;
  std::deque<CacheKey> order_;
  std::unordered_map<CacheKey, V, CacheKeyHash> entries_;
  std::unordered_map<CacheKey, std::shared_ptr<Flight>, CacheKeyHash> pending_;
  std::size_t capacity_;
};

}  // namespace tavro::model
