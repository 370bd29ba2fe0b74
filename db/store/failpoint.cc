#include "db/store/failpoint.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>

namespace tavro::store {
namespace {

std::atomic<bool> g_armed{false};
std::mutex g_mu;
std::set<std::string, std::less<>>& armed() {
  static std::set<std::string, std::less<>> s;
  return s;
}

}  // namespace

void arm_failpoint_kill(std::string_view name) {
  std::lock_guard lock(g_mu);
  armed().emplace(name);
  g_armed.store(true);
}

void disarm_failpoints() {
  std::lock_guard lock(g_mu);
  armed().clear();
  g_armed.store(false);
}

void failpoint(std::string_view name) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_mu);
  if (armed().contains(name)) ::raise(SIGKILL);
}

}  // namespace tavro::store
