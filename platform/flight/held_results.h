#pragma once

// Query results computed whole when their FlightInfo was asked for, held
// until their endpoints are redeemed. A result is split into partitions of
// consecutive batches, one per endpoint, each its own DoGet stream, so a
// client can read them side by side. A partition is handed out once; one
// that nobody redeems is released once the result has been held for the
// configured time, so a client that reads some endpoints and goes away
// leaves nothing behind.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/arrow/arrow.h"

namespace tavro::flight {

class HeldResults {
 public:
  using Clock = std::chrono::steady_clock;

  // hold: how long a result's unread partitions are kept.
  explicit HeldResults(std::chrono::milliseconds hold);
  ~HeldResults();
  HeldResults(const HeldResults&) = delete;
  HeldResults& operator=(const HeldResults&) = delete;

  // Splits the batches into at most `parts` partitions of consecutive
  // batches with about equal rows (at least one partition, empty when there
  // are no rows) and holds them for the scope. The handles of the
  // partitions, in result order.
  std::vector<std::string> hold(std::string scope, arrow::SchemaPtr schema,
                                std::vector<arrow::RecordBatch> batches, std::size_t parts);

  struct Partition {
    arrow::SchemaPtr schema;
    std::vector<arrow::RecordBatch> batches;
  };
  // Takes a partition out: nullopt when the handle is unknown, was taken
  // already, has expired or belongs to another scope.
  std::optional<Partition> take(std::string_view handle, std::string_view scope);

  // Releases every partition still held under the handles in the scope;
  // whether there was one.
  bool release(const std::vector<std::string>& handles, std::string_view scope);

  // Partitions held now.
  std::size_t held() const;

 private:
  struct Result {
    std::string scope;
    arrow::SchemaPtr schema;
    std::vector<std::optional<std::vector<arrow::RecordBatch>>> parts;
    std::size_t left = 0;
    Clock::time_point expires;
  };
  // The result and partition a handle names, or nullptr.
  Result* find_locked(std::string_view handle, std::string_view scope, std::size_t* index);
  void sweep(std::stop_token stop);

  std::chrono::milliseconds hold_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, Result, std::less<>> results_;
  // Counts the results held so far: wakes the sweeper for a new expiry.
  std::uint64_t generation_ = 0;
  // Last: joined first, while everything it uses still exists.
  std::jthread sweeper_;
};

}  // namespace tavro::flight
