#include "ai/model/hub/hub_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/version.h"

namespace tavro::model::hub {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Exchange {
  HubResponse response;
  const BodySink* sink = nullptr;
  std::size_t max_body = 0;
  bool aborted = false;
  bool new_response = true;
  CURL* curl = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a followed redirect): its headers replace the last.
    ex->response.headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto name = lower(line.substr(0, colon));
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  ex->response.headers.emplace(std::move(name), std::string(value));
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (ex->sink != nullptr && *ex->sink) {
    long status = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!(*ex->sink)(std::string_view(data, len), status)) {
      ex->aborted = true;
      return 0;
    }
    return len;
  }
  if (ex->response.body.size() + len > ex->max_body) {
    ex->aborted = true;
    return 0;
  }
  ex->response.body.append(data, len);
  return len;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string s = lower(scheme);
    if (s == "http" || s == "https") out = s + "://" + lower(host) + ":" + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return out;
}

HubClient::HubClient(std::optional<std::string> token, std::string token_origin,
                     std::chrono::seconds idle_timeout, int max_redirects)
    : token_origin_(std::move(token_origin)),
      idle_timeout_(idle_timeout),
      max_redirects_(max_redirects) {
  if (token) auth_header_ = "Authorization: Bearer " + *token;
}

bool HubClient::valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7f);
  });
}

std::expected<HubResponse, HttpFailure> HubClient::get(const std::string& url,
                                                       const std::vector<std::string>& headers,
                                                       const BodySink& sink,
                                                       std::size_t max_body) const {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(HttpFailure{false, false, "cannot create an HTTP handle"});
  CURL* c = curl.get();
  Exchange ex;
  ex.sink = &sink;
  ex.max_body = max_body;
  ex.curl = c;

  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // The token travels only to the endpoint's own origin. curl drops a
  // custom Authorization header when a followed redirect leaves the host,
  // port or scheme it was set for (CURLOPT_UNRESTRICTED_AUTH stays off).
  if (auth_header_ && url_origin(url) == std::optional<std::string>(token_origin_)) {
    list = curl_slist_append(list, auth_header_->c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(list, &curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  static const std::string user_agent = std::string("tavro/") + kVersion;
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, max_redirects_ > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects_));
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  auto secs = static_cast<long>(idle_timeout_.count());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, secs);
  // No progress (fewer than one byte a second) for the idle timeout ends it.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, secs);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    HttpFailure f;
    f.timeout = rc == CURLE_OPERATION_TIMEDOUT;
    f.aborted = ex.aborted && rc == CURLE_WRITE_ERROR;
    f.text = curl_easy_strerror(rc);
    return std::unexpected(std::move(f));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) ex.response.url = effective;
  return std::move(ex.response);
}

}  // namespace tavro::model::hub
