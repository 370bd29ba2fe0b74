#include "server/cpu_pool.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace tavro::server {
namespace {

std::mutex g_pool_mu;
std::unique_ptr<CpuPool> g_pool;

CpuPool& start_locked(std::size_t threads) {
  if (!g_pool) g_pool = std::make_unique<CpuPool>(threads);
  return *g_pool;
}

}  // namespace

CpuPool::CpuPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    // Linux keeps at most 15 characters of a thread's name.
    const std::string name = fmt::format("tavro-cpu-{}", i).substr(0, 15);
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

CpuPool::~CpuPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void CpuPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void CpuPool::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

CpuPool& cpu_pool() {
  std::lock_guard lock(g_pool_mu);
  return start_locked(std::max<std::size_t>(std::thread::hardware_concurrency(), 1));
}

Status configure_cpu_pool(std::size_t threads) {
  std::lock_guard lock(g_pool_mu);
  if (g_pool && g_pool->size() != threads)
    return fail(TavroError::config(fmt::format(
        "[engine] execution_threads = {}: cannot apply: this process's CPU pool is already "
        "running {} threads",
        threads, g_pool->size())));
  start_locked(threads);
  return {};
}

}  // namespace tavro::server
