#include "base/engine_bridge.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <deque>
#include <mutex>
#include <unordered_map>

namespace tavro {
namespace {

// Errors are normally taken back within the same statement; the bound keeps a
// statement that never reports its error from growing the stash forever.
constexpr std::size_t kMaxCarried = 4096;

struct Stash {
  std::mutex mu;
  std::unordered_map<std::string, TavroError> errors;
  std::deque<std::string> order;
};

Stash& stash() {
  static Stash s;
  return s;
}

}  // namespace

std::shared_ptr<const EngineError> own_engine_error(std::string type, std::string message) {
  return std::make_shared<EngineError>(
      std::move(type), std::move(message),
      std::map<std::string, std::string>{{std::string(kOwnTextKey), "1"}});
}

bool is_own_engine_error(const EngineError& error) {
  return error.extra().contains(std::string(kOwnTextKey));
}

std::string stash_carried_error(TavroError error) {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  std::string token;
  for (unsigned char b : raw) token += fmt::format("{:02x}", b);

  auto& s = stash();
  std::lock_guard lock(s.mu);
  while (s.order.size() >= kMaxCarried) {
    s.errors.erase(s.order.front());
    s.order.pop_front();
  }
  s.errors.emplace(token, std::move(error));
  s.order.push_back(token);
  return token;
}

std::optional<TavroError> take_carried_error(std::string_view token) {
  auto& s = stash();
  std::lock_guard lock(s.mu);
  auto it = s.errors.find(std::string(token));
  if (it == s.errors.end()) return std::nullopt;
  TavroError error = std::move(it->second);
  s.errors.erase(it);
  // The order entry goes stale and is skipped by eviction's erase.
  return error;
}

}  // namespace tavro
