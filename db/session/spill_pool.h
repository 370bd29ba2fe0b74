#pragma once

// The session's memory pool for our own operators (inference chains, folds,
// search) that run beside the query engine. The engine itself gets the same
// byte limit as its own memory limit; this pool accounts what our consumers
// hold, per consumer, and refuses grants beyond their share.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/tavro_error.h"

namespace tavro::db {

// One user of the pool. A spilling consumer can move its data to disk when
// refused; an unspilling one cannot.
struct MemoryConsumer {
  std::uint64_t id = 0;
  std::string name;
  bool can_spill = false;

  // A consumer with a fresh process-unique id.
  static MemoryConsumer make(std::string name, bool can_spill);
};

// All bookkeeping of the pool; every call runs under the pool's lock.
struct ActiveSpillState {
  std::unordered_map<std::uint64_t, std::uint64_t> amounts;
  std::uint64_t unspillable = 0;
  std::uint64_t spillable = 0;
  // Spilling consumers that hold more than 0 bytes.
  std::uint64_t active_spilling_consumers = 0;

  void record_grow(std::uint64_t consumer, bool can_spill, std::uint64_t bytes);
  // Releases at most what the consumer holds.
  void record_shrink(std::uint64_t consumer, bool can_spill, std::uint64_t bytes);
};

class ActiveSpillPool {
 public:
  explicit ActiveSpillPool(std::uint64_t pool_size) : pool_size_(pool_size) {}

  void register_consumer(const MemoryConsumer& consumer);
  void unregister_consumer(const MemoryConsumer& consumer);
  // Accounts bytes without admission (memory the consumer already took).
  void grow(const MemoryConsumer& consumer, std::uint64_t bytes);
  void shrink(const MemoryConsumer& consumer, std::uint64_t bytes);
  // Grants bytes when they fit the consumer's share: a spilling consumer may
  // hold an equal share of what unspilling consumers leave, split among the
  // spilling consumers that hold memory (itself included); an unspilling one
  // may take what the pool has left. A refusal is ResourcesExhausted.
  [[nodiscard]] Status try_grow(const MemoryConsumer& consumer, std::uint64_t bytes);

  std::uint64_t reserved() const;
  std::string_view name() const { return "active_spill"; }
  std::uint64_t limit() const { return pool_size_; }
  // "active_spill(pool_size: 64.0 MB)"
  std::string display() const;
  // A copy of the bookkeeping, for diagnostics and tests.
  ActiveSpillState snapshot() const;

 private:
  const std::uint64_t pool_size_;
  mutable std::mutex mu_;
  ActiveSpillState state_;
};

// Sizes as the pool's texts show them, with one decimal: bytes below 2 KB
// ("512.0 B"), else the largest of KB, MB, GB, TB (powers of 1024) of which
// the size is at least two ("1536.0 KB", "64.0 MB").
std::string human_readable_size(std::uint64_t bytes);

}  // namespace tavro::db
