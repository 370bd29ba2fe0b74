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

namespace {
constexpr std::string_view kMissingTableKey = "tavro_missing_table";

std::string_view extra_field(const EngineError& error, std::string_view key) {
  auto it = error.extra().find(std::string(key));
  return it == error.extra().end() ? std::string_view() : std::string_view(it->second);
}
}  // namespace

std::shared_ptr<const EngineError> missing_table_error(const EngineError& engine_error) {
  if (engine_error.type() != "Catalog" || is_own_engine_error(engine_error)) return nullptr;
  if (extra_field(engine_error, "error_subtype") != "MISSING_ENTRY" ||
      extra_field(engine_error, "type") != "Table")
    return nullptr;
  const std::string name(extra_field(engine_error, "name"));
  if (name.empty()) return nullptr;
  return std::make_shared<EngineError>("Catalog", fmt::format("table `{}` does not exist", name),
                                       std::map<std::string, std::string>{
                                           {std::string(kOwnTextKey), "1"},
                                           {std::string(kMissingTableKey), name},
                                       });
}

std::optional<std::string> missing_table(const EngineError& error) {
  if (!is_own_engine_error(error)) return std::nullopt;
  auto it = error.extra().find(std::string(kMissingTableKey));
  if (it == error.extra().end()) return std::nullopt;
  return it->second;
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
