#include "server/tenant_auth.h"

#include <cctype>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fmt/format.h>

namespace tavro::server {

namespace {

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// The token of "Bearer <token>" (the scheme's case is not significant).
std::optional<std::string_view> bearer_token(const std::string* header) {
  if (!header) return std::nullopt;
  std::string_view v(*header);
  constexpr std::string_view kScheme = "bearer ";
  if (v.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != kScheme[i]) return std::nullopt;
  return v.substr(kScheme.size());
}

}  // namespace

Result<TenantAuth> TenantAuth::from_config(const config::AuthConfig& auth) {
  TenantAuth out;
  for (const auto& [name, entry] : auth.tokens) {
    if (!entry.token || !entry.token->is_file())
      return fail(TavroError::config(fmt::format(
          "server.auth.tokens.{}.token must name a file (token = {{ file = \"...\" }}); a token "
          "is not written into the configuration",
          name)));
    auto token = entry.token->resolve();
    if (!token) return fail(token.error());
    if (token->empty())
      return fail(TavroError::config(fmt::format(
          "server.auth.tokens.{}.token: the token file `{}` is empty", name, entry.token->path())));
    Entry e;
    e.digest = sha256(token->expose());
    for (const auto& text : entry.tenants) {
      if (text.empty()) {
        e.no_tenant = true;
        continue;
      }
      auto tenant = parse_tenant_id(text);
      if (!tenant)
        return fail(TavroError::config(
            fmt::format("server.auth.tokens.{}.tenants: {}", name, tenant.error().display())));
      e.tenants.insert(*tenant);
    }
    out.entries_.push_back(std::move(e));
  }
  return out;
}

TenantAuth::Verdict TenantAuth::may_bind(const std::string* authorization,
                                         const std::optional<TenantId>& tenant) const {
  auto token = bearer_token(authorization);
  if (!token) return Verdict::Unauthenticated;
  const auto digest = sha256(*token);
  const Entry* match = nullptr;
  // Every entry is compared, so the time taken does not tell which matched.
  for (const auto& e : entries_)
    if (CRYPTO_memcmp(e.digest.data(), digest.data(), digest.size()) == 0) match = &e;
  if (!match) return Verdict::Unauthenticated;
  if (tenant ? !match->tenants.contains(*tenant) : !match->no_tenant) return Verdict::Forbidden;
  return Verdict::Allowed;
}

}  // namespace tavro::server
