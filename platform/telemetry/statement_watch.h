#pragma once

// Long work made visible: every client statement that runs is watched from
// start to end. While it runs, one INFO line "statement running" is logged
// for it every kProgressInterval with the rows and bytes it has moved so
// far; when it ends, one DEBUG line "client statement finished" gives its
// duration, rows and outcome. A watch that is dropped without a finish
// reports the outcome "abandoned".
//
// The counters are shared with whoever moves the rows (the result stream,
// the table sink, the ingest), which may run on other threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavro::log {

inline constexpr std::chrono::seconds kProgressInterval{3};

struct StatementProgress {
  std::atomic<std::int64_t> rows{0};
  std::atomic<std::int64_t> bytes{0};

  void add(std::int64_t r, std::int64_t b) {
    rows.fetch_add(r, std::memory_order_relaxed);
    bytes.fetch_add(b, std::memory_order_relaxed);
  }
};

class StatementWatch {
 public:
  // `kind` names the call ("query", "update", "ingest"); `text` is the
  // statement (shortened in the log lines).
  StatementWatch(std::string_view kind, std::string_view text);
  ~StatementWatch();
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

  const std::shared_ptr<StatementProgress>& progress() const { return progress_; }
  // Ends the watch with its outcome ("ok", "cancelled", or the error text);
  // later calls change nothing.
  void finish(std::string_view outcome);

  struct Entry;

 private:
  std::shared_ptr<StatementProgress> progress_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace tavro::log
