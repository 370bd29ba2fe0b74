// Service-account tokens for GCS against a token endpoint written here, and
// the client's handling of faulty answers (5xx, truncated bodies) from a
// small HTTP server that misbehaves on purpose.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/objstore/object_store.h"
#include "platform/objstore/testing/tiny_http_server.h"
#include "tests/support/assert_ok.h"

namespace tavro::objstore {
namespace {

using testing::answer;
using testing::parse_form;
using testing::Request;
using testing::TinyServer;

std::string b64url_decode(std::string s) {
  for (auto& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  while (s.size() % 4) s += '=';
  std::string out(s.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  std::size_t pad = s.ends_with("==") ? 2 : s.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct KeyPair {
  std::string private_pem;
  EVP_PKEY* key = nullptr;
  KeyPair() {
    key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    private_pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  bool verify(std::string_view input, std::string_view sig) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
};

// A token endpoint that checks the JWT the way Google's does (signature by
// the account's public key, issuer, audience, scope, lifetime), and a bucket
// that serves one object to holders of the token it issued.
class GoogleLike {
 public:
  explicit GoogleLike(const KeyPair& trusted, long expires_in = 3600)
      : trusted_(trusted),
        expires_in_(expires_in),
        server_([this](const Request& r) { return handle(r); }) {}

  std::string url() const { return server_.url(); }
  int tokens_issued() const { return issued_; }
  std::string last_refusal() const {
    std::lock_guard l(m_);
    return refusal_;
  }

 private:
  std::string refuse(std::string why) {
    std::lock_guard l(m_);
    refusal_ = why;
    return answer(400, R"({"error":"invalid_grant"})", "Content-Type: application/json\r\n");
  }

  std::string handle(const Request& r) {
    if (r.method == "POST" && r.target == "/token") {
      auto form = parse_form(r.body);
      if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer")
        return refuse("grant_type");
      const std::string& jwt = form["assertion"];
      auto d1 = jwt.find('.'), d2 = jwt.rfind('.');
      if (d1 == std::string::npos || d1 == d2) return refuse("shape");
      auto header = nlohmann::json::parse(b64url_decode(jwt.substr(0, d1)), nullptr, false);
      auto claims =
          nlohmann::json::parse(b64url_decode(jwt.substr(d1 + 1, d2 - d1 - 1)), nullptr, false);
      if (!header.is_object() || header.value("alg", "") != "RS256") return refuse("alg");
      if (!trusted_.verify(jwt.substr(0, d2), b64url_decode(jwt.substr(d2 + 1))))
        return refuse("signature");
      if (!claims.is_object() || claims.value("iss", "") != "robot@project.iam.gserviceaccount.com")
        return refuse("iss");
      if (claims.value("aud", "") != url() + "/token") return refuse("aud");
      if (claims.value("scope", "").find("devstorage") == std::string::npos) return refuse("scope");
      if (claims.value("exp", 0L) - claims.value("iat", 0L) != 3600) return refuse("lifetime");
      int n = ++issued_;
      return answer(
          200,
          fmt::format(R"({{"access_token":"tok-{}","expires_in":{},"token_type":"Bearer"}})", n,
                      expires_in_),
          "Content-Type: application/json\r\n");
    }
    if (r.method == "GET" && r.target == "/bkt/obj") {
      auto auth = r.headers.find("authorization");
      std::string want = fmt::format("Bearer tok-{}", issued_.load());
      if (auth == r.headers.end() || auth->second != want) {
        return answer(401, "<Error><Code>AuthenticationRequired</Code></Error>");
      }
      return answer(200, "payload",
                    "ETag: \"e1\"\r\nLast-Modified: Thu, 17 Dec 2026 10:00:00 GMT\r\n");
    }
    return answer(404, "<Error><Code>NoSuchKey</Code></Error>");
  }

  const KeyPair& trusted_;
  long expires_in_;
  std::atomic<int> issued_{0};
  mutable std::mutex m_;
  std::string refusal_;
  TinyServer server_;
};

GcsOptions gcs_options(const std::string& url, const KeyPair& key) {
  GcsOptions o;
  o.bucket = "bkt";
  o.endpoint = url;
  o.allow_http = true;
  nlohmann::json sa = {{"type", "service_account"},
                       {"client_email", "robot@project.iam.gserviceaccount.com"},
                       {"private_key", key.private_pem},
                       {"token_uri", "https://oauth2.googleapis.com/token"}};
  o.service_account_json = Secret(sa.dump());
  o.token_endpoint = url + "/token";
  o.retry.max_retries = 0;
  return o;
}

TEST(GcsServiceAccount, SignedJwtIsExchangedForABearerTokenAndCached) {
  KeyPair key;
  GoogleLike google(key);
  auto store = make_gcs_store(gcs_options(google.url(), key));
  ASSERT_OK(store);
  for (int i = 0; i < 3; ++i) {
    auto got = (*store)->get("obj");
    ASSERT_OK(got) << "endpoint refusal: " << google.last_refusal();
    EXPECT_EQ(got->bytes, "payload");
  }
  EXPECT_EQ(google.tokens_issued(), 1);
}

TEST(GcsServiceAccount, TokenNearExpiryIsRenewed) {
  KeyPair key;
  GoogleLike google(key, /*expires_in=*/30);
  auto store = make_gcs_store(gcs_options(google.url(), key));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->get("obj"));
  ASSERT_TRUE((*store)->get("obj"));
  EXPECT_EQ(google.tokens_issued(), 2);
}

TEST(GcsServiceAccount, RefusedKeyIsAPermissionErrorThatShowsNoSecret) {
  KeyPair key, other;
  GoogleLike google(other);  // trusts another key
  auto options = gcs_options(google.url(), key);
  auto store = make_gcs_store(options);
  ASSERT_TRUE(store);
  auto got = (*store)->get("obj");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::PermissionDenied) << got.error().display();
  EXPECT_EQ(google.last_refusal(), "signature");
  std::string text = got.error().display() + (*store)->describe();
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(text.find("tok-"), std::string::npos);
}

TEST(GcsServiceAccount, MalformedKeysAreRefusedWithoutQuotingThem) {
  GcsOptions o;
  o.bucket = "b";
  o.service_account_json =
      Secret(R"({"client_email":"x","private_key":"-----BEGIN PRIVATE KEY-----\nnot-a-key"})");
  auto store = make_gcs_store(o);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().display().find("not-a-key"), std::string::npos);
}

// A Microsoft identity platform stand-in: client-credentials tokens for the
// storage scope, and a blob served to holders of the token it issued.
TEST(AzureServicePrincipal, ClientCredentialsBecomeBearerTokens) {
  std::atomic<int> issued{0};
  std::mutex m;
  std::string refusal;
  TinyServer server([&](const Request& r) {
    if (r.method == "POST" && r.target == "/tenant-1/oauth2/v2.0/token") {
      auto form = parse_form(r.body);
      if (form["grant_type"] != "client_credentials" || form["client_id"] != "app-1" ||
          form["scope"] != "https://storage.azure.com/.default" ||
          form["client_secret"] != "s3cr+t/=") {
        std::lock_guard l(m);
        refusal = form["client_secret"];
        return answer(401, R"({"error":"invalid_client"})");
      }
      return answer(200, fmt::format(R"({{"access_token":"az-{}","expires_in":3600}})", ++issued));
    }
    if (r.method == "GET" && r.target == "/acct/c/blob") {
      auto auth = r.headers.find("authorization");
      if (auth == r.headers.end() || auth->second != fmt::format("Bearer az-{}", issued.load()) ||
          !r.headers.count("x-ms-version")) {
        return answer(403, "", "x-ms-error-code: AuthenticationFailed\r\n");
      }
      return answer(200, "blob!", "ETag: \"0x1\"\r\n");
    }
    return answer(404, "", "x-ms-error-code: BlobNotFound\r\n");
  });
  AzureOptions o;
  o.account = "acct";
  o.container = "c";
  o.endpoint = server.url() + "/acct";
  o.allow_http = true;
  o.tenant_id = "tenant-1";
  o.client_id = "app-1";
  o.client_secret = Secret("s3cr+t/=");
  o.authority_host = server.url();
  o.retry.max_retries = 0;
  auto store = make_azure_store(o);
  ASSERT_OK(store);
  for (int i = 0; i < 2; ++i) {
    auto got = (*store)->get("blob");
    ASSERT_OK(got);
    EXPECT_EQ(got->bytes, "blob!");
  }
  EXPECT_EQ(issued.load(), 1);

  o.client_secret = Secret("wrong-secret");
  auto wrong = make_azure_store(o);
  ASSERT_TRUE(wrong);
  auto refused = (*wrong)->get("blob");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied) << refused.error().display();
  EXPECT_EQ(refused.error().display().find("wrong-secret"), std::string::npos);
  EXPECT_EQ(refusal, "wrong-secret");

  AzureOptions partial = o;
  partial.client_secret = Secret();
  EXPECT_FALSE(make_azure_store(partial));
}

S3Options plain_s3(const std::string& url, unsigned retries) {
  S3Options o;
  o.bucket = "bkt";
  o.endpoint = url;
  o.allow_http = true;
  o.retry.max_retries = retries;
  o.retry.initial_backoff = std::chrono::milliseconds(1);
  o.retry.max_backoff = std::chrono::milliseconds(5);
  return o;
}

TEST(Retries, ServerErrorsAreRetriedUpToTheBound) {
  struct Case {
    int failures;
    unsigned retries;
    bool ok;
    int attempts;
  };
  for (const auto& c : {Case{2, 3, true, 3}, Case{10, 3, false, 4}, Case{1, 0, false, 1}}) {
    std::atomic<int> hits{0};
    TinyServer server([&](const Request&) {
      int n = ++hits;
      if (n <= c.failures)
        return answer(503, "<Error><Code>SlowDown</Code><Message>busy</Message></Error>");
      return answer(200, "fine", "ETag: \"x\"\r\n");
    });
    auto store = make_s3_store(plain_s3(server.url(), c.retries));
    ASSERT_TRUE(store);
    auto got = (*store)->get("k");
    EXPECT_EQ(got.has_value(), c.ok) << c.failures << "/" << c.retries;
    if (!c.ok) {
      EXPECT_EQ(got.error().kind, ErrorKind::Network) << got.error().display();
    }
    EXPECT_EQ(hits.load(), c.attempts);
  }
}

TEST(Retries, TruncatedBodyIsAFaultNeverShortData) {
  std::atomic<int> hits{0};
  TinyServer server([&](const Request&) {
    ++hits;
    // Promises 100 bytes, sends 50 and hangs up.
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nETag: \"x\"\r\nConnection: close\r\n\r\n{}",
        std::string(50, 'z'));
  });
  auto store = make_s3_store(plain_s3(server.url(), 2));
  ASSERT_TRUE(store);
  auto got = (*store)->get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::Network) << got.error().display();
  EXPECT_EQ(hits.load(), 3);
}

TEST(Retries, ClientErrorsAreNotRetried) {
  std::atomic<int> hits{0};
  TinyServer server([&](const Request&) {
    ++hits;
    return answer(403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
  });
  auto store = make_s3_store(plain_s3(server.url(), 3));
  ASSERT_TRUE(store);
  auto got = (*store)->put("k", "v");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(got.error().display(),
            "permission denied at 'k': HTTP 403 AccessDenied: Access Denied");
  EXPECT_EQ(hits.load(), 1);
}

TEST(Endpoints, PlainHttpNeedsAllowHttp) {
  S3Options o;
  o.bucket = "b";
  o.endpoint = "http://127.0.0.1:1";
  EXPECT_FALSE(make_s3_store(o));
  o.allow_http = true;
  EXPECT_TRUE(make_s3_store(o));
  AzureOptions a;
  a.account = "acct";
  a.container = "c";
  a.endpoint = "http://127.0.0.1:1/acct";
  EXPECT_FALSE(make_azure_store(a));
}

TEST(Endpoints, BucketUrls) {
  S3Options o;
  o.bucket = "b";
  o.region = "eu-west-1";
  EXPECT_EQ(s3_bucket_url(o), "https://s3.eu-west-1.amazonaws.com/b");
  o.virtual_hosted_style = true;
  EXPECT_EQ(s3_bucket_url(o), "https://b.s3.eu-west-1.amazonaws.com");
  o.virtual_hosted_style = false;
  o.endpoint = "http://minio:9000/";
  EXPECT_EQ(s3_bucket_url(o), "http://minio:9000/b");
  EXPECT_EQ(r2_account_endpoint("abc"), "https://abc.r2.cloudflarestorage.com");
}

}  // namespace
}  // namespace tavro::objstore
