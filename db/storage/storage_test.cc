#include "db/storage/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "db/storage/testing/storage_test_support.h"
#include "platform/objstore/testing/tiny_http_server.h"
#include "tests/support/assert_ok.h"

namespace tavro::storage {
namespace {

using testing::Backend;
using testing::BackendRoot;

class HandleCase : public ::testing::TestWithParam<Backend> {};

TEST_P(HandleCase, PutGetRangeHeadListDelete) {
  BackendRoot b(GetParam());
  ObjectStoreHandle h = b.handle("t/a.json");
  std::string path = h.url().object_path().value();
  std::string dir = path.substr(0, path.rfind('/'));

  ASSERT_TRUE(h.put(path, "hello world")) << "put";
  EXPECT_EQ(h.get(path).value(), "hello world");
  EXPECT_EQ(h.get_range(path, 6, 11).value(), "world");
  EXPECT_TRUE(h.head(path).value());
  ASSERT_TRUE(h.put(path, "replaced"));
  EXPECT_EQ(h.get(path).value(), "replaced");
  ASSERT_TRUE(h.put(dir + "/empty", ""));
  EXPECT_EQ(h.get(dir + "/empty").value(), "");
  ASSERT_TRUE(h.put(dir + "/sub/deep.bin", "x"));

  auto listed = h.list(dir);
  ASSERT_OK(listed);
  std::vector<std::string> names;
  for (const auto& m : *listed) names.push_back(m.location.substr(dir.size() + 1));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "empty", "sub/deep.bin"}));

  EXPECT_FALSE(h.delete_object(path).value());
  EXPECT_TRUE(h.delete_object(path).value());
  EXPECT_FALSE(h.head(path).value());
  auto missing = h.get(path);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<StorageError::NotFound>()) << missing.error().display();
  EXPECT_TRUE(missing.error().display().starts_with("no object at '" + path + "': "))
      << missing.error().display();
  auto missing_range = h.get_range(path, 0, 1);
  ASSERT_FALSE(missing_range);
  EXPECT_TRUE(missing_range.error().is<StorageError::NotFound>());
}

TEST_P(HandleCase, PermittedDeletesStayInsideThePrefix) {
  BackendRoot b(GetParam());
  ObjectStoreHandle h = b.handle("m/a1/manifest.json");
  std::string base = h.url().object_path().value();
  std::string prefix = base.substr(0, base.rfind('/'));
  for (const char* rel : {"/manifest.json", "/x/y"}) ASSERT_TRUE(h.put(prefix + rel, "1"));
  ASSERT_TRUE(h.put(prefix + "x/y", "1"));

  DeletionPermit permit{h.url(), prefix};
  for (std::string p : {prefix, prefix + "/x/y", prefix + "x/y"}) {
    auto refused = h.delete_permitted(permit, p);
    ASSERT_FALSE(refused) << p;
    EXPECT_EQ(refused.error().display(),
              "cannot delete '" + p + "': the presented licence does not cover it");
  }
  EXPECT_TRUE(h.head(prefix + "/x/y").value());
  EXPECT_TRUE(h.head(prefix + "x/y").value());
  EXPECT_FALSE(h.delete_permitted(permit, prefix + "/manifest.json").value());
  EXPECT_TRUE(h.delete_permitted(permit, prefix + "/manifest.json").value());
}

TEST_P(HandleCase, ReadViewReadsAndRefusesWrites) {
  BackendRoot b(GetParam());
  ObjectStoreHandle h = b.handle("v/a.bin");
  std::string path = h.url().object_path().value();
  ASSERT_TRUE(h.put(path, "abc"));
  ReadView view(h.store());
  EXPECT_EQ(view.describe(), "ReadView(" + h.store()->describe() + ")");
  EXPECT_EQ(view.get(path, {})->bytes, "abc");
  EXPECT_EQ(view.list(path.substr(0, path.rfind('/')))->objects.size(), 1u);
  auto put = view.put(path, "", {});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, objstore::ErrorKind::NotSupported);
  EXPECT_TRUE(
      put.error().message.starts_with("`put` through the query engine's object-store registry"));
  EXPECT_TRUE(view.remove(path).error().message.starts_with("`delete` through"));
  EXPECT_TRUE(view.put_multipart(path, {}).error().message.starts_with("`put_multipart` through"));
  EXPECT_EQ(h.get(path).value(), "abc");
  EXPECT_EQ(view.get(path + ".missing", {}).error().kind, objstore::ErrorKind::NotFound);
}

INSTANTIATE_TEST_SUITE_P(Backends, HandleCase,
                         ::testing::Values(Backend::Local, Backend::S3, Backend::Azure),
                         testing::backend_name);

TEST(StorageRegistry, OneStorePerRootAndSettings) {
  RegistryOptions o;
  o.result_root = StorageUrl::parse("memory://r").value();
  StorageRegistry registry(std::move(o));
  auto a = registry.handle_for(StorageUrl::parse("memory://a/t").value());
  auto b = registry.handle_for(StorageUrl::parse("memory://b/t").value());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(registry.cached_stores(), 1u);
}

TEST(StorageRegistry, BuildRefusals) {
  RegistryOptions o;
  o.result_root = StorageUrl::parse("s3://b/root").value();
  o.cloud = CloudConfig{config::S3Section{}};
  StorageRegistry registry(std::move(o));
  struct Case {
    const char* url;
    std::optional<CloudConfig> settings;
    const char* error;
  };
  config::R2Section r2_keys_only;
  r2_keys_only.access_key_id = "k";
  r2_keys_only.secret_access_key = config::SecretString("s");
  config::AzureSection azure_bad;
  azure_bad.account_key = config::SecretString("k");
  azure_bad.sas_token = config::SecretString("sv=1");
  config::S3Section s3_token_only;
  s3_token_only.session_token = config::SecretString("t");
  const Case cases[] = {
      {"s3:///x", CloudConfig{s3_token_only},
       "driver init failed for S3: session_token requires access_key_id and secret_access_key"},
      {"s3:///x", std::nullopt, "driver init failed for S3: S3 URL has no bucket"},
      {"azure:///x", std::nullopt, "driver init failed for Azure: Azure URL has no container"},
      {"r2://b/x", CloudConfig{r2_keys_only},
       "driver init failed for R2: R2 requires either account_id or an explicit endpoint"},
      {"memory://m", CloudConfig{azure_bad},
       "driver init failed for Azure: account_name is required when any other Azure credential "
       "field is set"},
  };
  for (const auto& c : cases) {
    auto got =
        registry.handle_for(StorageUrl::parse(c.url).value(), c.settings ? &*c.settings : nullptr);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().display(), c.error) << c.url;
  }
  EXPECT_EQ(registry.cached_stores(), 0u);
}

TEST(StorageRegistry, WrongKeysAndMissingContainersAreStorageErrors) {
  std::string container = testing::required("azurite", "TAVRO_TEST_AZURE_CONTAINER");
  config::AzureSection wrong = testing::azure_settings();
  wrong.account_key = config::SecretString("d3Jvbmcta2V5LXdyb25nLWtleS13cm9uZy1rZXktd3Jvbmcta2V5");
  RegistryOptions o;
  o.result_root = StorageUrl::parse(fmt::format("azure://{}/r", container)).value();
  o.cloud = CloudConfig{wrong};
  o.environment = {{"AZURE_STORAGE_USE_EMULATOR", "true"},
                   {"AZURITE_BLOB_STORAGE_URL", testing::azurite_base()}};
  StorageRegistry registry(o);
  auto h = ObjectStoreHandle::resolve(registry, *registry.options().result_root).value();
  auto refused = h.put("r/x", "1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StorageError::Io>()) << refused.error().display();
  EXPECT_EQ(refused.error().display().find(wrong.account_key->expose()), std::string::npos);
  EXPECT_EQ(to_tavro_error(refused.error()).debug().find(wrong.account_key->expose()),
            std::string::npos);

  o.cloud = CloudConfig{testing::azure_settings()};
  o.result_root =
      StorageUrl::parse("azure://no-such-container-" + testing::unique_name().substr(1, 8) + "/r")
          .value();
  StorageRegistry missing(o);
  auto m = ObjectStoreHandle::resolve(missing, *missing.options().result_root).value();
  auto gone = m.put("r/x", "1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is<StorageError::NotFound>() || gone.error().is<StorageError::Io>())
      << gone.error().display();
}

// A service principal in the settings reaches the Azure store: its token is
// fetched with the principal's id and secret and the blob requests carry it,
// also where the environment primed the server's root with an account key
// (the settings' credential replaces it). Refusals never show the secret.
TEST(StorageRegistry, AzureServicePrincipalsAreAccepted) {
  using objstore::testing::answer;
  std::atomic<int> issued{0};
  std::mutex m;
  std::vector<std::string> secrets_seen;
  objstore::testing::TinyServer server([&](const objstore::testing::Request& r) {
    if (r.method == "POST" && r.target == "/tenant-1/oauth2/v2.0/token") {
      auto form = objstore::testing::parse_form(r.body);
      {
        std::lock_guard l(m);
        secrets_seen.push_back(form["client_secret"]);
      }
      if (form["grant_type"] != "client_credentials" || form["client_id"] != "app-1" ||
          form["client_secret"] != "pr1ncipal-s3cret") {
        return answer(401, R"({"error":"invalid_client"})");
      }
      return answer(200, fmt::format(R"({{"access_token":"az-{}","expires_in":3600}})", ++issued));
    }
    if (r.method == "GET" && r.target == "/acct/c/r/blob") {
      auto auth = r.headers.find("authorization");
      if (auth == r.headers.end() || auth->second != fmt::format("Bearer az-{}", issued.load())) {
        return answer(403, "", "x-ms-error-code: AuthenticationFailed\r\n");
      }
      return answer(200, "blob!", "ETag: \"0x1\"\r\n");
    }
    return answer(404, "", "x-ms-error-code: BlobNotFound\r\n");
  });
  config::AzureSection principal;
  principal.account_name = "acct";
  principal.tenant_id = "tenant-1";
  principal.client_id = "app-1";
  principal.client_secret = config::SecretString("pr1ncipal-s3cret");
  RegistryOptions o;
  o.result_root = StorageUrl::parse("azure://c/r").value();
  o.cloud = CloudConfig{principal};
  o.environment = {{"AZURE_STORAGE_USE_EMULATOR", "true"},
                   {"AZURITE_BLOB_STORAGE_URL", server.url()},
                   {"AZURE_AUTHORITY_HOST", server.url()},
                   {"AZURE_STORAGE_ACCOUNT_KEY", "ZW52aXJvbm1lbnQta2V5"}};
  StorageRegistry registry(o);
  auto h = ObjectStoreHandle::resolve(registry, *registry.options().result_root);
  ASSERT_OK(h);
  for (int i = 0; i < 2; ++i) {
    auto got = h->get("r/blob");
    ASSERT_OK(got);
    EXPECT_EQ(*got, "blob!");
  }
  EXPECT_EQ(issued.load(), 1);

  // A wrong secret is refused by the token endpoint; nothing shows it.
  principal.client_secret = config::SecretString("wr0ng-s3cret");
  o.cloud = CloudConfig{principal};
  StorageRegistry wrong(o);
  auto w = ObjectStoreHandle::resolve(wrong, *wrong.options().result_root);
  ASSERT_OK(w);
  auto refused = w->get("r/blob");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display().find("wr0ng-s3cret"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(to_tavro_error(refused.error()).debug().find("wr0ng-s3cret"), std::string::npos);
  EXPECT_EQ(secrets_seen.back(), "wr0ng-s3cret");

  // One or two of the three are refused before any store is built.
  config::AzureSection partial = principal;
  partial.client_secret.reset();
  CloudConfig partial_cloud{partial};
  auto p = wrong.handle_for(StorageUrl::parse("azure://c/r").value(), &partial_cloud);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().display(),
            "driver init failed for Azure: tenant_id, client_id, and client_secret must all be set "
            "together");
}

TEST(StorageRegistry, UnknownBucketIsAStorageError) {
  BackendRoot b(Backend::S3);
  RegistryOptions o;
  o.result_root =
      StorageUrl::parse("s3://no-such-bucket-" + testing::unique_name().substr(1, 8) + "/r")
          .value();
  o.cloud = CloudConfig{testing::s3_settings()};
  StorageRegistry registry(std::move(o));
  auto h = ObjectStoreHandle::resolve(registry, *registry.options().result_root);
  ASSERT_OK(h);
  auto put = h->put("r/x", "1");
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().is<StorageError::NotFound>() || put.error().is<StorageError::Io>());
  auto wrong = registry.handle_for(StorageUrl::parse("s3://x/y").value());
  ASSERT_FALSE(wrong);
}

}  // namespace
}  // namespace tavro::storage
