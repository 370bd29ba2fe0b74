#pragma once

// The client record of a declared remote model ([models.remote.<name>]):
// its resolved headers, endpoint and an HTTP client bounded by the
// declaration's request timeout. Built once when a session opens and shared
// read-only by every request of that model.
//
// Header values may be secrets: they are resolved here, once, kept as
// SecretString (never displayed or logged) and never written into an error
// text. A value with a control byte (other than tab) is refused, so no
// configured value can split or inject a header line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/config/config.h"

namespace tavro::model {

struct RemoteResponse {
  long status = 0;
  std::string body;
};

// One request at a time per call; the timeout bounds the whole exchange.
// Carries no default headers.
class RemoteHttpClient {
 public:
  static Result<RemoteHttpClient> create(std::chrono::seconds timeout);
  std::chrono::seconds timeout() const { return timeout_; }

  // POSTs a JSON body with the given headers (names lower case, each value
  // sent once per entry). The error is the client library's text.
  std::expected<RemoteResponse, std::string> post_json(
      const std::string& url, const std::string& body,
      const std::map<std::string, std::vector<config::SecretString>>& headers) const;

 private:
  explicit RemoteHttpClient(std::chrono::seconds timeout) : timeout_(timeout) {}
  std::chrono::seconds timeout_;
};

struct RemoteClient {
  // Lower-case names; several values when two configured names differ only
  // in letter case (in key order).
  std::map<std::string, std::vector<config::SecretString>> headers;
  std::string name;
  std::string url;
  std::string model;
  std::string revision;
  std::uint64_t dimensions = 0;
  RemoteHttpClient http_client;
  std::uint32_t max_retries = 0;
};

// The HTTP token rule of a header name; false for an empty name.
bool valid_header_name(std::string_view name);

[[nodiscard]] Result<std::shared_ptr<const RemoteClient>> build_remote_client(
    const std::string& name, const config::RemoteModelConfig& declaration);

}  // namespace tavro::model
