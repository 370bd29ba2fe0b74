#include "server/cpu_pool.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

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
