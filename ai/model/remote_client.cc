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

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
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

std::expected<RemoteResponse, std::string> RemoteHttpClient::post_json(
    const std::string& url, const std::string& body,
    const std::map<std::string, std::vector<config::SecretString>>& headers) const {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::unexpected("the HTTP library could not start a session");
  std::unique_ptr<curl_slist, SlistFree> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  append("content-type: application/json");
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) append(name + ": " + v.expose());
  }
  RemoteResponse response;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count() * 1000));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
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
