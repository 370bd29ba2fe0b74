#pragma once

// The process-wide CPU pool: the threads on which data-parallel CPU work
// runs, named "tavro-cpu-<index>" (from 0) so that a profiler or `top -H`
// tells them apart. It is sized once: configure_cpu_pool before first use
// fixes its size, a first use without it takes the machine's parallelism,
// and a later configuration with another size is refused, never applied by
// replacing the pool under the work already queued on it.

#include <algorithm>
#include <cstddef>
#include <functional>

#include "base/tavro_error.h"
#include "platform/flight/worker_pool.h"

namespace tavro::server {

class CpuPool {
 public:
  explicit CpuPool(std::size_t threads)
      : size_(std::max<std::size_t>(threads, 1)), pool_(size_, "tavro-cpu") {}

  std::size_t size() const { return size_; }
  // Runs the task on one of the pool's threads; tasks start in the order
  // given.
  void submit(std::function<void()> task) { pool_.submit(std::move(task)); }

 private:
  std::size_t size_;
  flight::WorkerPool pool_;
};

// The pool, started with the machine's parallelism when nothing sized it.
CpuPool& cpu_pool();

// Sizes the pool; a pool already running with another size is a Config
// error and stays as it is.
[[nodiscard]] Status configure_cpu_pool(std::size_t threads);

}  // namespace tavro::server
