#pragma once

// The model hub's HTTP exchange (internal to the model store): libcurl with
// a connect timeout and an idle (no progress) timeout but no overall
// deadline, a redirect policy, and the hub token sent only where it
// belongs.
//
// The token goes to the hub endpoint's own origin (scheme, host and port)
// and nowhere else: a request to a content host, sent directly or reached
// through a redirect, never carries it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::model::hub {

struct HubResponse {
  long status = 0;
  // Header names in lower case; the first value of each name.
  std::map<std::string, std::string> headers;
  std::string body;  // when no sink took it
  std::string url;   // the URL that answered (after redirects)
};

struct HttpFailure {
  bool timeout = false;
  bool aborted = false;  // the body sink refused a chunk
  std::string text;
};

// Takes the body chunk by chunk once the status is known; false aborts
// the transfer.
using BodySink = std::function<bool(std::string_view chunk, long status)>;

// "scheme://host:port" of an absolute URL, the port made explicit; none
// when the text is not an absolute http(s) URL.
std::optional<std::string> url_origin(std::string_view url);

class HubClient {
 public:
  // max_redirects 0: a redirect answer reaches the caller unchanged.
  HubClient(std::optional<std::string> token, std::string token_origin,
            std::chrono::seconds idle_timeout, int max_redirects);

  // The "Bearer ..." value of a token: tab and 0x20..0x7E, or bytes of
  // 0x80 and above; other control bytes are refused.
  static bool valid_header_value(std::string_view value);

  std::expected<HubResponse, HttpFailure> get(const std::string& url,
                                              const std::vector<std::string>& headers,
                                              const BodySink& sink = nullptr,
                                              std::size_t max_body = 64u << 20) const;

  std::chrono::seconds idle_timeout() const { return idle_timeout_; }

 private:
  std::optional<std::string> auth_header_;
  std::string token_origin_;
  std::chrono::seconds idle_timeout_;
  int max_redirects_;
};

}  // namespace tavro::model::hub
