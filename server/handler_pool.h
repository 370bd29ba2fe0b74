#pragma once

// Internal to server/: the threads that run the router's unary handlers.
// gRPC's callback threads only start and end calls; a handler that reads
// the catalog or runs a query blocks, and run there it would hold up every
// other call of the listener (and the stream reactors' writes). So a
// handler runs on a thread of this pool, and its call is answered from
// there through the call's reactor.
//
// The pool never hides work in a queue: a task is taken only when a thread
// is free for it, or waits at most `wait` for one (in the order the tasks
// came), after which it is refused, never run. Submitting never blocks the
// caller. A refused task's refusal runs on the pool's own timer thread.
//
// A task goes to the thread that became free last: its caches, and the
// per-thread state a handler builds on first use (a tensor library's
// intra-op thread team, say), are still warm, and a steady trickle of calls
// keeps to a few threads instead of cycling through all of them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavro::server {

class HandlerPool {
 public:
  using Clock = std::chrono::steady_clock;

  // threads >= 1.
  HandlerPool(std::size_t threads, Clock::duration wait);
  // Runs or refuses every task still waiting, then joins the threads.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // `run` on a pool thread as soon as one is free; `refuse` instead when
  // none is free within the pool's wait. Exactly one of the two runs.
  void submit(std::function<void()> run, std::function<void()> refuse);

  std::size_t threads() const { return workers_.size(); }
  Clock::duration wait() const { return wait_; }
  // The threads waiting for a task now.
  std::size_t idle_threads();

 private:
  struct Task {
    std::function<void()> run;
    std::function<void()> refuse;
    Clock::time_point until;
  };
  // A free thread waiting for the task handed to it.
  struct Idle {
    std::condition_variable wake;  // a task was handed over, or the pool stops
    std::optional<Task> task;
  };
  void work();
  void expire();

  const Clock::duration wait_;
  std::mutex mu_;
  // Free threads, the one free the longest first; tasks are handed to the back.
  std::vector<Idle*> idle_;
  std::condition_variable expiry_;  // the earliest wait changed, or the pool stops
  // FIFO, and every task waits equally long: the front expires first.
  std::deque<Task> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread timer_;
};

}  // namespace tavro::server
