// Stores are keyed by root and settings; server credentials never serve a
// store built from client settings; sidecar names never leave their segment.

#include <gtest/gtest.h>

#include "db/storage/storage.h"
#include "db/storage/testing/storage_test_support.h"

namespace tavro::storage {
namespace {

using testing::required;
using testing::s3_settings;
using testing::unique_name;

TEST(StorageHazards, TwoSettingsOnOneBucketEachUseTheirOwnCredentials) {
  std::string bucket = required("s3rver", "TAVRO_TEST_S3_BUCKET");
  RegistryOptions o;
  o.result_root = StorageUrl::parse("memory://root").value();
  StorageRegistry registry(std::move(o));

  CloudConfig good{s3_settings(false)};
  CloudConfig bad{s3_settings(true)};
  StorageUrl a = StorageUrl::parse(fmt::format("s3://{}/{}/a.bin", bucket, unique_name())).value();
  StorageUrl b = StorageUrl::parse(fmt::format("s3://{}/{}/b.bin", bucket, unique_name())).value();

  // The wrong-key store comes first: a cache keyed by bucket alone would hand
  // it to the second request too.
  auto hb = ObjectStoreHandle::resolve(registry, b, &bad);
  auto ha = ObjectStoreHandle::resolve(registry, a, &good);
  ASSERT_TRUE(ha && hb);
  EXPECT_NE(ha->store(), hb->store());
  EXPECT_EQ(registry.cached_stores(), 2u);

  EXPECT_TRUE(ha->put(a.object_path().value(), "1")) << "good credentials";
  auto refused = hb->put(b.object_path().value(), "1");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<StorageError::Io>()) << refused.error().display();
  EXPECT_EQ(refused.error().display().find("wrong-secret"), std::string::npos);
  EXPECT_EQ(refused.error().debug().find("wrong-secret"), std::string::npos);

  // The same settings again reuse their store.
  auto again = ObjectStoreHandle::resolve(registry, a, &good);
  EXPECT_EQ(again->store(), ha->store());
}

TEST(StorageHazards, ClientStoresNeverBorrowServerOrEnvironmentCredentials) {
  std::string bucket = required("s3rver", "TAVRO_TEST_S3_BUCKET");
  RegistryOptions o;
  o.result_root = StorageUrl::parse(fmt::format("s3://{}/root", bucket)).value();
  o.cloud = CloudConfig{s3_settings()};
  o.environment = {{"AWS_ACCESS_KEY_ID", "env-key"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}};
  StorageRegistry registry(std::move(o));

  // The server's own root builds from the server's settings.
  EXPECT_TRUE(
      registry.handle_for(StorageUrl::parse(fmt::format("s3://{}/root/x", bucket)).value()));

  // The root's bucket outside the root's prefix, or beside it under a longer
  // name, is not the server's: no settings, no store.
  for (const char* outside : {"elsewhere/x", "rootx/y", "root/../other/z"}) {
    auto got =
        registry.handle_for(StorageUrl::parse(fmt::format("s3://{}/{}", bucket, outside)).value());
    EXPECT_FALSE(got) << outside;
  }

  // Another bucket, no settings: refused rather than read with the server's
  // or the environment's keys.
  auto other = registry.handle_for(StorageUrl::parse("s3://someone-elses-bucket/x").value());
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is<StorageError::DriverInit>());
  EXPECT_NE(other.error().display().find("is not the server's result root"), std::string::npos);

  // Client settings without credentials, even for the server's own bucket.
  config::S3Section keyless;
  keyless.region = "us-east-1";
  CloudConfig keyless_cloud{keyless};
  auto client = registry.handle_for(
      StorageUrl::parse(fmt::format("s3://{}/root/x", bucket)).value(), &keyless_cloud);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is<StorageError::DriverInit>());
  EXPECT_EQ(client.error().display().find("env-secret"), std::string::npos);
}

TEST(StorageHazards, EverySettingsRecordIsValidatedEvenWhenItsRootIsCached) {
  RegistryOptions o;
  StorageRegistry registry(std::move(o));
  StorageUrl url = StorageUrl::parse("memory://t").value();
  ASSERT_TRUE(registry.handle_for(url));
  config::S3Section broken;
  broken.secret_access_key = config::SecretString("s");
  CloudConfig broken_cloud{broken};
  auto got = registry.handle_for(url, &broken_cloud);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(),
            "driver init failed for S3: secret_access_key is set but access_key_id is missing");
}

TEST(StorageHazards, SidecarSwapStaysInTheLastSegment) {
  struct Case {
    const char* url;
    const char* extension;
    const char* path;  // nullptr: refused
  };
  const Case cases[] = {
      {"s3://b/t.v1/seg", "rowmap", nullptr},
      {"s3://b.x/noext", "json", nullptr},
      {"s3://b/rel.2/data", "json", nullptr},
      {"file:///srv/t.d/.hidden", "rowmap", nullptr},
      {"s3://b/t.v1/seg.idx", "rowmap", "t.v1/seg.rowmap"},
  };
  for (const auto& c : cases) {
    auto got = StorageUrl::parse(c.url).value().object_path_with_extension(c.extension);
    if (c.path == nullptr) {
      ASSERT_FALSE(got) << c.url << " gave " << got.value_or("");
      EXPECT_TRUE(got.error().is<StorageError::Layout>());
      EXPECT_NE(got.error().display().find("no file extension to swap"), std::string::npos);
    } else {
      EXPECT_EQ(got.value(), c.path);
    }
  }
}

}  // namespace
}  // namespace tavro::storage
