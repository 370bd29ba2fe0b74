#pragma once

// The HTTP exchange of the cloud stores (internal): libcurl with one
// connection cache per thread, bounded retries with backoff, and the URL
// built from the same encoded path and query text that the signers sign.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "platform/objstore/object_store.h"

namespace tavro::objstore::detail {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string base;       // "https://host[:port]", no trailing "/"
  std::string path;       // raw (not encoded), starting with "/"
  HeaderList query;       // raw pairs
  std::string raw_query;  // appended as given (already encoded SAS pairs), never signed
  HeaderList headers;     // as sent
  std::string_view body;

  std::string host() const;             // host[:port] of base
  std::string encoded_path() const;     // each segment percent-encoded, "/" kept
  std::string canonical_query() const;  // sorted by encoded key, then value
  std::string url() const;
  void set_header(std::string name, std::string value);
  const std::string* header(std::string_view name) const;  // case-insensitive
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // names lower-cased
  std::string body;
  std::string header(std::string_view lower_name) const;
};

// Called before every attempt on a fresh copy of the request: signatures
// carry the time of sending, and bearer tokens may have been refreshed.
using Signer = std::function<Status(HttpRequest&)>;

// Sends the request. Network faults, 5xx and 429 are retried up to the
// policy's bound; the final answer (any status) or fault is returned.
// object_path is only for error texts: every failure names it.
[[nodiscard]] Result<HttpResponse> send(const HttpRequest& request, const RetryPolicy& retry,
                                        const Signer& sign, std::string_view object_path);

// ASCII letters lower-cased (header names).
std::string lower_ascii(std::string_view text);

// RFC 3986 percent-encoding of everything but unreserved characters
// (and "/" when keep_slash).
std::string uri_encode(std::string_view text, bool keep_slash);

// HTTP dates: "Sun, 06 Nov 1994 08:49:37 GMT", and ISO 8601 as in listings.
std::string http_date(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point parse_http_date(std::string_view text);
std::chrono::system_clock::time_point parse_iso8601(std::string_view text);

// Checks an endpoint URL: http or https, and http only when allowed.
[[nodiscard]] Status check_endpoint(std::string_view endpoint, bool allow_http,
                                    std::string_view what);

// Crypto helpers over OpenSSL (hex and sha256_hex are in base/hex.h).
using tavro::hex;
using tavro::sha256_hex;
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string base64_encode(std::string_view bytes);
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

}  // namespace tavro::objstore::detail
