#pragma once

// A change of a result table publishes a new version by compare-and-set
// against the version it was built on. One that loses to another writer's
// publish (ParentMoved) is not the caller's fault and is carried out again
// on the version now current: a bounded number of times, after a pause
// that doubles each time (with jitter, so that writers of other processes
// do not meet again in step), the table held alone among this process's
// writers (table_write_turns.h). Only after the last attempt does the
// caller see ParentMoved.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "base/tavro_error.h"
#include "db/store/statement/table_write_turns.h"
#include "platform/telemetry/log.h"

namespace tavro::store {

// Attempts in all, the first included.
inline constexpr int kChangeAttempts = 6;

// The pause before attempt `attempt` + 1.
std::chrono::milliseconds change_back_off(int attempt);

// Runs `attempt` (which returns a Result) for a change of `table` until it
// succeeds, fails otherwise than by ParentMoved, or has been tried
// kChangeAttempts times; the last outcome.
template <typename Attempt>
auto run_on_current_parent(TableWriteTurns& turns, const std::string& table,
                           std::string_view statement, Attempt attempt) -> decltype(attempt()) {
  for (int n = 1;; ++n) {
    auto turn = n == 1 ? turns.beside(table) : turns.alone(table);
    auto done = attempt();
    if (done || done.error().kind() != TavroError::Kind::ParentMoved || n == kChangeAttempts)
      return done;
    turn.release();
    const auto pause = change_back_off(n);
    log::info("store/statement", "statement: another version was published first; running again",
              {{"table", table},
               {"statement", statement},
               {"attempt", n + 1},
               {"pause_ms", static_cast<std::int64_t>(pause.count())}});
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tavro::store
