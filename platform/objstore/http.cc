#include "platform/objstore/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/objstore/store_common.h"
#include "platform/telemetry/log.h"

namespace tavro::objstore::detail {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread keeps connections alive across requests.
struct ThreadCurl {
  CURL* handle = nullptr;
  ThreadCurl() {
    global_init();
    handle = curl_easy_init();
  }
  ~ThreadCurl() {
    if (handle) curl_easy_cleanup(handle);
  }
};

CURL* thread_curl() {
  thread_local ThreadCurl tc;
  return tc.handle;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    resp->headers.emplace_back(lower_ascii(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

bool retryable_curl(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR: return true;
    default: return false;
  }
}

Result<HttpResponse> attempt(const HttpRequest& req, const RetryPolicy& retry,
                             std::string_view object_path, bool& retryable) {
  CURL* curl = thread_curl();
  if (!curl)
    return std::unexpected(
        make_error(ErrorKind::Other, "cannot create an HTTP client", object_path));
  curl_easy_reset(curl);
  HttpResponse resp;
  std::string url = req.url();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(retry.connect_timeout.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(retry.request_timeout.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method != "DELETE") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    if (lower_ascii(k) == "content-type") has_content_type = true;
    headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
  }
  // curl would otherwise add headers of its own that the signatures don't cover.
  headers = curl_slist_append(headers, "Expect:");
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    retryable = retryable_curl(rc);
    return std::unexpected(make_error(
        ErrorKind::Network,
        fmt::format("{} {}: {}", req.method, req.host(), curl_easy_strerror(rc)), object_path));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  retryable = resp.status >= 500 || resp.status == 429;
  return resp;
}

}  // namespace

std::string HttpRequest::host() const {
  auto pos = base.find("://");
  std::string_view rest =
      pos == std::string::npos ? std::string_view(base) : std::string_view(base).substr(pos + 3);
  auto slash = rest.find('/');
  return std::string(rest.substr(0, slash));
}

std::string HttpRequest::encoded_path() const {
  return uri_encode(path.empty() ? "/" : path, true);
}

std::string HttpRequest::canonical_query() const {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string HttpRequest::url() const {
  // The base may carry a path of its own (an emulator's account segment).
  std::string out = base + encoded_path();
  std::string q = canonical_query();
  if (!raw_query.empty()) q += (q.empty() ? "" : "&") + raw_query;
  if (!q.empty()) out += "?" + q;
  return out;
}

void HttpRequest::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (lower_ascii(k) == lower_ascii(name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower_ascii(k) == lower_ascii(name)) return &v;
  }
  return nullptr;
}

std::string HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers) {
    if (k == lower_name) return v;
  }
  return {};
}

Result<HttpResponse> send(const HttpRequest& request, const RetryPolicy& retry, const Signer& sign,
                          std::string_view object_path) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  auto backoff = retry.initial_backoff;
  for (unsigned n = 0;; ++n) {
    HttpRequest req = request;
    if (sign) {
      // A signer's own failure (a token fetch) names no object: name ours.
      if (auto ok = sign(req); !ok) {
        auto e = ok.error();
        e.path = std::string(object_path);
        return std::unexpected(std::move(e));
      }
    }
    bool retryable = false;
    auto resp = attempt(req, retry, object_path, retryable);
    if (!retryable || n >= retry.max_retries) return resp;
    // Full jitter keeps many clients from retrying in lockstep.
    auto wait = std::chrono::milliseconds(std::uniform_int_distribution<long>(
        backoff.count() / 2, std::max<long>(backoff.count(), 1))(rng));
    tavro::log::warn(
        "tavro::objstore", "retrying object-store request",
        {{"method", req.method},
         {"host", req.host()},
         {"path", std::string(object_path)},
         {"attempt", n + 1},
         {"cause", resp ? fmt::format("HTTP {}", resp->status) : resp.error().message}});
    std::this_thread::sleep_for(wait);
    backoff = std::min(retry.max_backoff, backoff * 2);
  }
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string http_date(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::chrono::system_clock::time_point parse_http_date(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::chrono::system_clock::time_point parse_iso8601(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return parse_http_date(text);  // Azure listings use HTTP dates
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (*rest == '.') {
    ++rest;
    long ms = 0;
    int digits = 0;
    while (*rest >= '0' && *rest <= '9') {
      if (digits < 3) {
        ms = ms * 10 + (*rest - '0');
        ++digits;
      }
      ++rest;
    }
    while (digits < 3) {
      ms *= 10;
      ++digits;
    }
    t += std::chrono::milliseconds(ms);
  }
  return t;
}

Status check_endpoint(std::string_view endpoint, bool allow_http, std::string_view what) {
  if (endpoint.starts_with("https://")) return {};
  if (endpoint.starts_with("http://")) {
    if (allow_http) return {};
    return std::unexpected(
        make_error(ErrorKind::Other,
                   fmt::format("{} endpoint uses plain HTTP but allow_http is not set", what), ""));
  }
  return std::unexpected(
      make_error(ErrorKind::Other, fmt::format("{} endpoint must be an http(s) URL", what), ""));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  }
  if (clean.size() % 4 != 0)
    return std::unexpected(make_error(ErrorKind::Other, "invalid base64 text", ""));
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::unexpected(make_error(ErrorKind::Other, "invalid base64 text", ""));
  std::size_t pad = 0;
  if (clean.ends_with("=="))
    pad = 2;
  else if (clean.ends_with('='))
    pad = 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace tavro::objstore::detail
