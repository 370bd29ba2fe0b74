#pragma once

// The threads on which the Flight SQL layer runs blocking work (planning and
// executing SQL, encoding batches), so that gRPC's callback threads never
// wait on the query engine.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::flight {

class WorkerPool {
 public:
  // Threads are named `<name>-<index>` (from 0, cut to the 15 characters
  // Linux keeps).
  explicit WorkerPool(std::size_t threads, std::string name = "tavro-flight");
  // Runs what is queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::jthread> threads_;
};

}  // namespace tavro::flight
