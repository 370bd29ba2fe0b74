#include "ai/model/remote_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tavro::model {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != 0x09) || c == 0x7F;
  });
}

// What one transfer gathers from the reply as it arrives.
struct Transfer {
  RemoteResponse response;
  std::size_t max_body = 0;
  bool headers_done = false;
  bool too_large = false;
  const std::stop_token* stop = nullptr;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// The charset parameter of a Content-Type value, unquoted.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    auto rest = content_type.substr(at + 1);
    auto next = rest.find(';');
    auto param = trim(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
      auto value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return std::nullopt;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim reply): start over.
    t->response.retry_after.reset();
    t->response.charset.reset();
    t->headers_done = false;
    return size * n;
  }
  if (trim(line).empty()) {
    t->headers_done = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  const auto name = lower(trim(line.substr(0, colon)));
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  if (name == "retry-after" && !t->response.retry_after)
    t->response.retry_after = std::string(value);
  if (name == "content-type") t->response.charset = charset_of(value);
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->response.body.size() + size * n > t->max_body) {
    t->too_large = true;
    return 0;  // ends the transfer: nothing past the bound is read
  }
  t->response.body.append(data, size * n);
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop != nullptr && t->stop->stop_requested() ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [&](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) != 0 || kSpecials.find(ch) != std::string_view::npos;
  });
}

Result<RemoteHttpClient> RemoteHttpClient::create(std::chrono::seconds timeout) {
  global_init();
  std::unique_ptr<CURL, CurlFree> probe(curl_easy_init());
  if (!probe) return fail(TavroError::other("the HTTP library could not start a session"));
  return RemoteHttpClient(timeout);
}

std::expected<RemoteResponse, RemoteFailure> RemoteHttpClient::post_json(
    const std::string& url, const std::string& body,
    const std::map<std::string, std::vector<config::SecretString>>& headers,
    const PostOptions& options) const {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(RemoteFailure{"the HTTP library could not start a session"});
  std::unique_ptr<curl_slist, SlistFree> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  bool has_content_type = false;
  for (const auto& [name, values] : headers) {
    has_content_type = has_content_type || lower(name) == "content-type";
    for (const auto& v : values) append(name + ": " + v.expose());
  }
  if (!has_content_type) append("content-type: application/json");
  // No "Expect: 100-continue" round trip before the body.
  append("Expect:");

  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
  if (options.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *options.deadline - std::chrono::steady_clock::now());
    timeout = std::max(std::min(timeout, left), std::chrono::milliseconds(1));
  }
  Transfer t;
  t.max_body = options.max_body_bytes;
  t.stop = &options.stop;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(RemoteFailure{"the call was cancelled", false, true});
  if (rc != CURLE_OK && !(t.headers_done && t.response.status != 0)) {
    return std::unexpected(RemoteFailure{
        curl_easy_strerror(rc), rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_CONNECT});
  }
  if (t.too_large) {
    t.response.body_error =
        fmt::format("the reply body is larger than the {} bytes allowed", options.max_body_bytes);
  } else if (rc != CURLE_OK) {
    t.response.body_error = curl_easy_strerror(rc);
  }
  return std::move(t.response);
}

Result<std::shared_ptr<const RemoteClient>> build_remote_client(
    const std::string& name, const config::RemoteModelConfig& declaration) {
  std::map<std::string, std::vector<config::SecretString>> headers;
  for (const auto& [header, secret] : declaration.headers) {
    if (!valid_header_name(header)) {
      return fail(TavroError::config(
          fmt::format("models.remote.{}.headers.{}: invalid HTTP header name", name, header)));
    }
    auto value = secret.resolve();
    if (!value) return fail(std::move(value.error()));
    if (!valid_header_value(value->expose())) {
      return fail(TavroError::config(fmt::format(
          "models.remote.{}.headers.{}: the value is not a valid header value", name, header)));
    }
    std::string lower = header;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    headers[lower].push_back(std::move(*value));
  }
  auto http = RemoteHttpClient::create(std::chrono::seconds(declaration.timeout_secs));
  if (!http) {
    return fail(TavroError(TavroError::Backend{
        fmt::format("remote:{}: HTTP client: {}", name, http.error().display())}));
  }
  return std::make_shared<const RemoteClient>(RemoteClient{
      std::move(headers), name, declaration.url, declaration.model, declaration.revision,
      declaration.dimensions, std::move(*http), declaration.max_retries});
}

}  // namespace tavro::model
