#pragma once

// OAuth2 bearer tokens for Google service accounts (internal): a JWT signed
// RS256 with the account's key, exchanged at the token endpoint, cached until
// shortly before it expires.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/objstore/object_store.h"

namespace tavro::objstore::detail {

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  [[nodiscard]] virtual Result<std::string> token() = 0;
};

// Reads a service-account key (JSON text). token_endpoint overrides the
// key's token_uri when not empty.
[[nodiscard]] Result<std::shared_ptr<TokenSource>> make_service_account_token_source(
    const Secret& key_json, std::string token_endpoint, bool allow_http, RetryPolicy retry);

// OAuth2 client credentials (a service principal's id and secret) for one
// scope, at token_url.
[[nodiscard]] Result<std::shared_ptr<TokenSource>> make_client_credentials_token_source(
    std::string token_url, std::string client_id, Secret client_secret, std::string scope,
    bool allow_http, RetryPolicy retry);

}  // namespace tavro::objstore::detail
