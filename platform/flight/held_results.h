#pragma once

// Query results streaming into their endpoints' partitions from the time
// their FlightInfo was asked for, held until the endpoints are redeemed.
// Each partition is its own DoGet stream, so a client can read them side by
// side. A partition is handed out once; one that nobody redeems is closed
// once the result has been held for the configured time (and with the last
// one the query stops), so a client that reads some endpoints and goes away
// leaves nothing behind.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/flight/streamed_result.h"

namespace tavro::flight {

class HeldResults {
 public:
  using Clock = std::chrono::steady_clock;

  // hold: how long a result's unread partitions are kept.
  explicit HeldResults(std::chrono::milliseconds hold);
  ~HeldResults();
  HeldResults(const HeldResults&) = delete;
  HeldResults& operator=(const HeldResults&) = delete;

  // Holds the result's partitions for the scope; their handles, one per
  // partition.
  std::vector<std::string> hold(std::string scope, std::shared_ptr<StreamedResult> result);

  struct Partition {
    std::shared_ptr<StreamedResult> result;
    std::size_t index;
  };
  // Takes a partition out: nullopt when the handle is unknown, was taken
  // already, has expired or belongs to another scope.
  std::optional<Partition> take(std::string_view handle, std::string_view scope);

  // Cancels the results the handles in the scope name, partitions being
  // read included; whether there was one.
  bool release(const std::vector<std::string>& handles, std::string_view scope);

  // Partitions held now.
  std::size_t held() const;

 private:
  struct Result {
    std::string scope;
    std::shared_ptr<StreamedResult> stream;
    // Whether each partition is still held (not yet taken).
    std::vector<bool> parts;
    std::size_t left = 0;
    Clock::time_point expires;
    // Closes every partition not taken.
    void close_held();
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
