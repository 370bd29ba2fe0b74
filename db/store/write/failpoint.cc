#include "db/store/write/failpoint.h"

#include <atomic>
#include <csignal>
#include <map>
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

std::map<std::string, std::function<void()>, std::less<>>& calls() {
  static std::map<std::string, std::function<void()>, std::less<>> m;
  return m;
}

}  // namespace

void arm_failpoint_call(std::string_view name, std::function<void()> call) {
  std::lock_guard lock(g_mu);
  calls().insert_or_assign(std::string(name), std::move(call));
  g_armed.store(true);
}

void arm_failpoint_kill(std::string_view name) {
  std::lock_guard lock(g_mu);
  armed().emplace(name);
  g_armed.store(true);
}

void disarm_failpoints() {
  std::lock_guard lock(g_mu);
  armed().clear();
  calls().clear();
  g_armed.store(false);
}

void failpoint(std::string_view name) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  std::function<void()> call;
  {
    std::lock_guard lock(g_mu);
    if (armed().contains(name)) ::raise(SIGKILL);
    auto it = calls().find(name);
    if (it == calls().end()) return;
    call = it->second;
  }
  call();
}

}  // namespace tavro::store
