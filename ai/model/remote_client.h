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
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/config/config.h"

namespace tavro::model {

// A reply whose status line and headers arrived. When its body could not
// be read whole (too large, or the transfer broke or timed out after the
// headers), `body_error` says why and `body` holds what came.
struct RemoteResponse {
  long status = 0;
  std::string body;
  // The first Retry-After value as sent, and the Content-Type's charset
  // parameter (unquoted), when the reply carries them.
  std::optional<std::string> retry_after;
  std::optional<std::string> charset;
  std::optional<std::string> body_error;
};

// No reply: the client library's description (never the URL), and whether
// trying again may help (a time-out or a failure to connect, told apart by
// the library's code, never by its text).
struct RemoteFailure {
  std::string text;
  bool retryable = false;
  bool cancelled = false;
};

struct PostOptions {
  // The reply body is cut off past this many bytes.
  std::size_t max_body_bytes = std::numeric_limits<std::size_t>::max();
  // Ends the transfer when stopped.
  std::stop_token stop;
  // The transfer ends by then at the latest, whatever the client's timeout.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// One request at a time per call; the timeout bounds the whole exchange.
// Carries no default headers and follows no redirect: the configured
// headers carry credentials, which must reach the configured URL only.
class RemoteHttpClient {
 public:
  static Result<RemoteHttpClient> create(std::chrono::seconds timeout);
  std::chrono::seconds timeout() const { return timeout_; }

  // POSTs a JSON body with the given headers (names lower case, each value
  // sent once per entry); "content-type: application/json" only when no
  // configured header names a content type.
  std::expected<RemoteResponse, RemoteFailure> post_json(
      const std::string& url, const std::string& body,
      const std::map<std::string, std::vector<config::SecretString>>& headers,
      const PostOptions& options = {}) const;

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
