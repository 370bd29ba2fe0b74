#pragma once

// Who may bind a client session to a tenant. With [server.auth] set, a
// client proves itself with the metadata header
//   authorization: Bearer <token>
// and a token may bind only the tenants listed beside it. No tenant (the
// shared scope, whose tables every tenant reads) is one of them, listed as
// "": a token that does not list it may not bind a session to no tenant. The tokens are read from
// their files once, at start-up, and kept only as SHA-256 digests; a presented token is compared
// with every digest in constant time, so neither the comparison nor a log
// line reveals one.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/config/config.h"

namespace tavro::server {

inline constexpr std::string_view kAuthorizationHeader = "authorization";

class TenantAuth {
 public:
  // Config errors name the entry: a token given inline rather than in a
  // file, an unreadable or empty token file, a tenant that is not a UUID.
  [[nodiscard]] static Result<TenantAuth> from_config(const config::AuthConfig& auth);

  enum class Verdict : std::uint8_t { Allowed, Unauthenticated, Forbidden };
  // authorization: the header's first value, or nullptr.
  Verdict may_bind(const std::string* authorization, const std::optional<TenantId>& tenant) const;

 private:
  struct Entry {
    std::array<std::uint8_t, 32> digest{};
    std::set<TenantId> tenants;
    bool no_tenant = false;
  };
  std::vector<Entry> entries_;
};

}  // namespace tavro::server
