#include "server/session_store.h"

#include <openssl/rand.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace tavro::server {

std::optional<std::string> session_id_from_header(const std::string* value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  return *value;
}

namespace {

Result<std::string> random_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return fail(TavroError::other("session id: the system's random generator failed"));
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

void SessionStore::touch_locked(Entries::iterator it, Clock::time_point now) {
  it->second.last_used = now;
  order_.splice(order_.end(), order_, it->second.place);
}

void SessionStore::erase_locked(Entries::iterator it) {
  order_.erase(it->second.place);
  entries_.erase(it);
}

Result<std::string> SessionStore::open(std::optional<TenantId> tenant) {
  auto id = random_id();
  if (!id) return id;
  std::lock_guard lock(mu_);
  auto now = options_.now();
  // The least recently used session is the first to have expired, and the
  // one that gives way when none has.
  while (!entries_.empty() && entries_.size() >= std::max<std::size_t>(options_.max_sessions, 1))
    erase_locked(entries_.find(order_.front()));
  order_.push_back(*id);
  entries_[*id] = Entry{tenant, now, std::prev(order_.end())};
  return id;
}

Status SessionStore::bind(std::string_view id, std::optional<TenantId> tenant) {
  std::lock_guard lock(mu_);
  auto now = options_.now();
  auto it = entries_.find(std::string(id));
  if (it == entries_.end() || now - it->second.last_used >= options_.idle_expiry) {
    if (it != entries_.end()) erase_locked(it);
    return fail(TavroError::other("unknown session: open a session first"));
  }
  it->second.tenant = tenant;
  touch_locked(it, now);
  return {};
}

std::optional<TenantId> SessionStore::tenant_of(std::string_view id) {
  auto found = lookup(id);
  return found ? *found : std::nullopt;
}

std::optional<std::optional<TenantId>> SessionStore::lookup(std::string_view id) {
  std::lock_guard lock(mu_);
  auto now = options_.now();
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.last_used >= options_.idle_expiry) {
    erase_locked(it);
    return std::nullopt;
  }
  touch_locked(it, now);
  return it->second.tenant;
}

bool SessionStore::contains(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(id));
  return it != entries_.end() && options_.now() - it->second.last_used < options_.idle_expiry;
}

void SessionStore::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(std::string(id)); it != entries_.end()) erase_locked(it);
}

std::size_t SessionStore::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<TenantId> SessionStoreResolver::resolve(const std::string* header) const {
  return resolve_session(header).tenant;
}

SessionStoreResolver::Resolved SessionStoreResolver::resolve_session(
    const std::string* header) const {
  auto id = session_id_from_header(header);
  if (!id) return {};
  auto found = store_->lookup(*id);
  if (!found) return {};
  return Resolved{true, std::move(*found)};
}

}  // namespace tavro::server
