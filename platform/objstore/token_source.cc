#include "platform/objstore/token_source.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/objstore/http.h"
#include "platform/objstore/store_common.h"

namespace tavro::objstore::detail {
namespace {

constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";
constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
// A token is replaced this long before it expires, so a request never
// leaves with one that lapses on the way.
constexpr std::chrono::seconds kRefreshMargin{60};

std::string base64url(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return s;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Result<std::string> sign_rs256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return std::unexpected(make_error(ErrorKind::Other, "cannot sign the token request", ""));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected(make_error(ErrorKind::Other, "cannot sign the token request", ""));
  }
  sig.resize(len);
  return sig;
}

// Posts a form to a token endpoint and reads the token and its lifetime.
Result<std::pair<std::string, std::chrono::system_clock::time_point>> exchange_form(
    const std::string& token_uri, const std::string& body, const RetryPolicy& retry,
    std::chrono::system_clock::time_point now, std::string_view what) {
  HttpRequest req;
  req.method = "POST";
  auto scheme = token_uri.find("://");
  auto slash = token_uri.find('/', scheme + 3);
  req.base = token_uri.substr(0, slash);
  req.path = slash == std::string::npos ? "/" : token_uri.substr(slash);
  req.body = body;
  req.set_header("Content-Type", "application/x-www-form-urlencoded");
  auto resp = send(req, retry, nullptr, "");
  if (!resp) {
    auto e = resp.error();
    e.message = "token endpoint: " + e.message;
    return std::unexpected(std::move(e));
  }
  nlohmann::json answer = nlohmann::json::parse(resp->body, nullptr, false);
  if (resp->status != 200) {
    std::string code = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                           ? answer["error"].get<std::string>()
                           : std::string();
    ErrorKind kind = resp->status >= 500 ? ErrorKind::Network : ErrorKind::PermissionDenied;
    return std::unexpected(make_error(
        kind, fmt::format("token endpoint refused the {}: HTTP {} {}", what, resp->status, code),
        ""));
  }
  if (!answer.is_object() || !answer.contains("access_token") ||
      !answer["access_token"].is_string()) {
    return std::unexpected(
        make_error(ErrorKind::Other, "token endpoint answer has no access_token", ""));
  }
  long expires_in = 3600;
  if (answer.contains("expires_in") && answer["expires_in"].is_number_integer()) {
    expires_in = answer["expires_in"].get<long>();
  }
  return std::pair{answer["access_token"].get<std::string>(),
                   now + std::chrono::seconds(expires_in)};
}

class ClientCredentialsTokenSource final : public TokenSource {
 public:
  ClientCredentialsTokenSource(std::string token_url, std::string client_id, Secret client_secret,
                               std::string scope, RetryPolicy retry)
      : token_url_(std::move(token_url)),
        client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        scope_(std::move(scope)),
        retry_(retry) {}

  Result<std::string> token() override {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::system_clock::now();
    if (!token_.empty() && now + kRefreshMargin < expires_) return token_;
    std::string body = "grant_type=client_credentials&client_id=" + uri_encode(client_id_, false) +
                       "&client_secret=" + uri_encode(client_secret_.expose(), false) +
                       "&scope=" + uri_encode(scope_, false);
    auto got = exchange_form(token_url_, body, retry_, now, "service principal");
    if (!got) return std::unexpected(got.error());
    std::tie(token_, expires_) = std::move(*got);
    return token_;
  }

 private:
  std::mutex mutex_;
  std::string token_url_;
  std::string client_id_;
  Secret client_secret_;
  std::string scope_;
  RetryPolicy retry_;
  std::string token_;
  std::chrono::system_clock::time_point expires_{};
};

class ServiceAccountTokenSource final : public TokenSource {
 public:
  ServiceAccountTokenSource(Pkey key, std::string email, std::string token_uri, RetryPolicy retry)
      : key_(std::move(key)),
        email_(std::move(email)),
        token_uri_(std::move(token_uri)),
        retry_(retry) {}

  Result<std::string> token() override {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::system_clock::now();
    if (!token_.empty() && now + kRefreshMargin < expires_) return token_;
    auto fresh = fetch(now);
    if (!fresh) return std::unexpected(fresh.error());
    return token_;
  }

 private:
  Status fetch(std::chrono::system_clock::time_point now) {
    auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    nlohmann::json claims = {
        {"iss", email_}, {"scope", kScope}, {"aud", token_uri_}, {"iat", iat}, {"exp", iat + 3600}};
    std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
    auto sig = sign_rs256(key_.get(), signing_input);
    if (!sig) return std::unexpected(sig.error());
    std::string assertion = signing_input + "." + base64url(*sig);
    std::string body =
        "grant_type=" + uri_encode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
        "&assertion=" + assertion;
    auto got = exchange_form(token_uri_, body, retry_, now, "service-account key");
    if (!got) return std::unexpected(got.error());
    std::tie(token_, expires_) = std::move(*got);
    return {};
  }

  std::mutex mutex_;
  Pkey key_;
  std::string email_;
  std::string token_uri_;
  RetryPolicy retry_;
  std::string token_;
  std::chrono::system_clock::time_point expires_{};
};

}  // namespace

Result<std::shared_ptr<TokenSource>> make_service_account_token_source(const Secret& key_json,
                                                                       std::string token_endpoint,
                                                                       bool allow_http,
                                                                       RetryPolicy retry) {
  // Parse errors are reported without the text: it holds the private key.
  nlohmann::json doc = nlohmann::json::parse(key_json.expose(), nullptr, false);
  auto field = [&](const char* name) -> std::string {
    if (doc.is_object() && doc.contains(name) && doc[name].is_string())
      return doc[name].get<std::string>();
    return {};
  };
  if (!doc.is_object())
    return std::unexpected(
        make_error(ErrorKind::Other, "service-account key is not a JSON object", ""));
  std::string pem = field("private_key");
  std::string email = field("client_email");
  if (pem.empty() || email.empty()) {
    return std::unexpected(
        make_error(ErrorKind::Other, "service-account key lacks private_key or client_email", ""));
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return std::unexpected(
        make_error(ErrorKind::Other, "service-account private_key is not an RSA key", ""));
  }
  std::string uri = !token_endpoint.empty() ? token_endpoint : field("token_uri");
  if (uri.empty()) uri = std::string(kDefaultTokenUri);
  if (auto ok = check_endpoint(uri, allow_http, "token"); !ok) return std::unexpected(ok.error());
  return std::make_shared<ServiceAccountTokenSource>(std::move(key), std::move(email),
                                                     std::move(uri), retry);
}

Result<std::shared_ptr<TokenSource>> make_client_credentials_token_source(
    std::string token_url, std::string client_id, Secret client_secret, std::string scope,
    bool allow_http, RetryPolicy retry) {
  if (auto ok = check_endpoint(token_url, allow_http, "token"); !ok)
    return std::unexpected(ok.error());
  return std::make_shared<ClientCredentialsTokenSource>(std::move(token_url), std::move(client_id),
                                                        std::move(client_secret), std::move(scope),
                                                        retry);
}

}  // namespace tavro::objstore::detail
