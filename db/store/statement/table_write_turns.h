#pragma once

// Turns of the statements that write new versions of one table, within this
// process. A version is published by compare-and-set against the version it
// builds on, so of two writers of one table the slower always loses: a whole
// table rewrite would lose to a stream of small inserts for ever. Writers
// run side by side on their first attempt; one that lost and runs again
// takes the table alone: it waits for the attempts under way to end, and
// attempts that begin meanwhile wait for it. So a retried change meets
// only writers of other processes.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tavro::store {

class TableWriteTurns {
 public:
  // Held for one attempt; releases on destruction.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();
    void release();

   private:
    friend class TableWriteTurns;
    Turn(TableWriteTurns* turns, std::string table, bool alone)
        : turns_(turns), table_(std::move(table)), alone_(alone) {}
    TableWriteTurns* turns_ = nullptr;
    std::string table_;
    bool alone_ = false;
  };

  // A first attempt: beside other first attempts, never beside a retry.
  Turn beside(std::string_view table);
  // A retry: the table alone.
  Turn alone(std::string_view table);

 private:
  struct State {
    int running = 0;    // first attempts under way
    int entering = 0;   // first attempts waiting to begin
    int waiting = 0;    // retries waiting for the table
    bool held = false;  // a retry has the table
    bool idle() const { return running == 0 && entering == 0 && waiting == 0 && !held; }
  };
  void end(const std::string& table, bool alone);

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, State, std::less<>> tables_;
};

}  // namespace tavro::store
