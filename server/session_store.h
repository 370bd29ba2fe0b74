#pragma once

// Client sessions and their tenants. A client names its session in the
// "tavro-session-id" metadata header; calls that carry it run scoped to the
// tenant bound to that session, and calls without it run with no tenant:
// they see rows that belong to no tenant, never another tenant's. A call
// naming an id the store does not know is refused at the call gate, never
// run as sessionless.
//
// Session ids are issued by the store, never chosen by the client: 128 random
// bits from the system's cryptographic generator, as 32 hex digits, so one
// client cannot name another's session. The store is bounded: when it is
// full, the session used least recently gives way to the new one (so a
// flood of new sessions never locks the store), and a session not used for
// the idle time is forgotten.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/tavro_error.h"

namespace tavro::server {

inline constexpr std::string_view kSessionHeader = "tavro-session-id";

// The header's value under the header rule: the first entry, visible ASCII
// and tab only; anything else counts as no header.
std::optional<std::string> session_id_from_header(const std::string* value);

class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::size_t max_sessions = 65536;
    std::chrono::seconds idle_expiry = std::chrono::hours(24);
    // The clock, replaced by tests.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  SessionStore() : SessionStore(Options{}) {}
  explicit SessionStore(Options options) : options_(std::move(options)) {}

  // A new session bound to the tenant (or none). When the store is full the
  // least recently used session is forgotten to make room.
  [[nodiscard]] Result<std::string> open(std::optional<TenantId> tenant);
  // Rebinds a session the store issued; NotFound for any other id.
  [[nodiscard]] Status bind(std::string_view id, std::optional<TenantId> tenant);
  // The tenant of a live session; none for an unknown, expired or unbound one.
  // A lookup counts as use.
  std::optional<TenantId> tenant_of(std::string_view id);
  // As tenant_of, telling a live session bound to no tenant (an inner none)
  // from a session the store does not know (an outer none).
  std::optional<std::optional<TenantId>> lookup(std::string_view id);
  // Whether the store knows the session (live, not expired).
  bool contains(std::string_view id);
  void remove(std::string_view id);
  std::size_t size();

 private:
  struct Entry {
    std::optional<TenantId> tenant;
    Clock::time_point last_used;
    std::list<std::string>::iterator place;  // in order_
  };
  using Entries = std::unordered_map<std::string, Entry>;
  // Marks the session used now: the last to give way.
  void touch_locked(Entries::iterator it, Clock::time_point now);
  void erase_locked(Entries::iterator it);

  Options options_;
  std::mutex mu_;
  Entries entries_;
  // Session ids, least recently used first.
  std::list<std::string> order_;
};

// Resolves a call's tenant from its metadata; never fails.
class SessionStoreResolver {
 public:
  explicit SessionStoreResolver(std::shared_ptr<SessionStore> store) : store_(std::move(store)) {}
  // header: the first value of the session header, or nullptr.
  std::optional<TenantId> resolve(const std::string* header) const;
  // The caller's tenant, and whether the header names a live session.
  struct Resolved {
    bool session = false;
    std::optional<TenantId> tenant;
  };
  Resolved resolve_session(const std::string* header) const;
  const std::shared_ptr<SessionStore>& store() const { return store_; }

 private:
  std::shared_ptr<SessionStore> store_;
};

}  // namespace tavro::server
