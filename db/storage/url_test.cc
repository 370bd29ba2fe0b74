#include "db/storage/url.h"

#include "db/storage/root_identity.h"
#include "db/storage/storage.h"
#include "tests/support/assert_ok.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tavro::storage {
namespace {

TEST(StorageUrl, Parse) {
  struct Case {
    const char* input;
    const char* text;  // nullptr: refused
    const char* error;
  };
  const Case cases[] = {
      {"", nullptr, "invalid storage URL '': URL is empty"},
      {"data/results", "file://./data/results", nullptr},
      {"/srv/r", "file:///srv/r", nullptr},
      {"C:\\r\\t", "file://./C:/r/t", nullptr},
      {"\\\\host\\share", "file:////host/share", nullptr},
      {"S3://b/x", nullptr, "invalid storage URL 'S3': unknown scheme 'S3://'"},
      {"http://b/x", nullptr, "invalid storage URL 'http': unknown scheme 'http://'"},
      {"s3://", "s3://", nullptr},
      {"gs://b/x", "gs://b/x", nullptr},
      {"r2://b/a b/../x://y", "r2://b/a b/../x://y", nullptr},
  };
  for (const auto& c : cases) {
    auto url = StorageUrl::parse(c.input);
    if (c.text) {
      ASSERT_OK(url) << c.input;
      EXPECT_EQ(url->text(), c.text);
    } else {
      ASSERT_FALSE(url) << c.input;
      EXPECT_EQ(url.error().display(), c.error);
    }
  }
  EXPECT_EQ(StorageUrl::parse("gcs://b")->scheme(), StorageScheme::Gcs);
  EXPECT_EQ(StorageUrl::parse("gs://b")->scheme(), StorageScheme::Gcs);
  EXPECT_EQ(StorageUrl::parse("abfss://c/x")->scheme(), StorageScheme::Azure);
}

TEST(StorageUrl, ObjectPathsAndRoots) {
  auto url = [](const char* t) { return StorageUrl::parse(t).value(); };
  EXPECT_EQ(url("s3://").store_root().bucket, "");
  EXPECT_EQ(url("s3://").object_path().value(), "");
  EXPECT_EQ(object_path_for(url("s3://b/x"), "b/a/b.parquet").value(), "a/b.parquet");
  EXPECT_EQ(object_path_for(url("s3://b/x"), "a/b.parquet").value(), "b.parquet");
  EXPECT_EQ(url("file:///srv/x").object_path().value(), "srv/x");
  EXPECT_EQ(url("file:////srv/x").object_path().value(), "srv/x");
  EXPECT_EQ(url("memory://t/a.parquet").object_path().value(), "t/a.parquet");
  auto bad = url("s3://b/a//c").object_path();
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().is<StorageError::Layout>());
  EXPECT_EQ(bad.error().as<StorageError::Layout>()->path, "b/a//c");
  EXPECT_FALSE(url("file://./data/x").object_path());

  EXPECT_EQ(url("s3://b/x").store_root(), url("s3://b/y").store_root());
  EXPECT_NE(url("s3://b/x").store_root(), url("r2://b/x").store_root());
  EXPECT_EQ(url("memory://a/t").store_root(), url("memory://b/t").store_root());

  EXPECT_EQ(url("s3://b/t/seg.idx").object_path_with_extension("rowmap").value(), "t/seg.rowmap");
  EXPECT_EQ(url("s3://b/t/seg.idx").object_path_with_extension("manifest.json").value(),
            "t/seg.manifest.json");
  EXPECT_EQ(url("memory://t/a.parquet").object_path_with_extension("materialization.json").value(),
            "t/a.materialization.json");
  EXPECT_EQ(url("s3://b/noext").object_path_with_extension("json").error().display(),
            "layout error at 'b/noext': no file extension to swap");
  // A dotted bucket alone names no object: the sidecar would land on the root.
  EXPECT_EQ(url("s3://my.bucket").object_path_with_extension("manifest.json").error().display(),
            "layout error at 'my.bucket': no file extension to swap");

  EXPECT_EQ(url("file:///srv/t/seg.idx").local_stem(), "/srv/t/seg");
  EXPECT_EQ(url("file:///srv/t/archive.tar.gz").local_stem(), "/srv/t/archive.tar");
  EXPECT_EQ(url("file:///srv/t.d/.hidden").local_stem(), "/srv/t.d/.hidden");
}

TEST(SidecarFiles, ByPrecision) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(segment_sidecar_files(StoragePrecision::F32),
            (V{"usearch", "rowmap", "manifest.json"}));
  EXPECT_EQ(segment_sidecar_files(StoragePrecision::Int8),
            (V{"usearch", "rowmap", "manifest.json", "rawf32"}));
  EXPECT_EQ(segment_sidecar_files(StoragePrecision::Binary),
            (V{"usearch", "rowmap", "manifest.json", "rawf32", "threshold"}));
  EXPECT_EQ(required_sidecar_files(StoragePrecision::Binary, 5),
            (V{"usearch", "rowmap", "manifest.json", "threshold"}));
  EXPECT_EQ(required_sidecar_files(StoragePrecision::F16, 5),
            (V{"usearch", "rowmap", "manifest.json", "rawf32"}));
  EXPECT_TRUE(required_sidecar_files(StoragePrecision::F32, 0).empty());
}

TEST(StorageError, Texts) {
  EXPECT_EQ(StorageError(StorageError::NotFound{"a/b.json", "d"}).display(),
            "no object at 'a/b.json': d");
  EXPECT_EQ(StorageError(StorageError::SchemeNotEnabled{StorageScheme::S3}).display().substr(0, 47),
            "storage scheme S3 is not enabled in this build.");
  EXPECT_EQ(StorageError(StorageError::DriverInit{StorageScheme::Gcs, "r"}).display(),
            "driver init failed for Gcs: r");
  EXPECT_EQ(StorageError(StorageError::NotLicensed{"m/a1"}).display(),
            "cannot delete 'm/a1': the presented licence does not cover it");
  TavroError e = to_tavro_error(StorageError::Layout{"p", "Parquet write: x"});
  EXPECT_EQ(e.kind(), TavroError::Kind::Storage);
  EXPECT_EQ(static_cast<int>(e.kind()), 22);
  EXPECT_EQ(e.display(), "Storage error: layout error at 'p': Parquet write: x");
  ASSERT_NE(storage_error_of(e), nullptr);
  EXPECT_TRUE(storage_error_of(e)->is<StorageError::Layout>());
}

TEST(StorageError, EngineNotFoundBecomesStorageNotFound) {
  auto engine = std::make_shared<EngineError>(
      "IO", "no such object",
      std::map<std::string, std::string>{
          {std::string(TavroError::kObjectStoreErrorKey), "not_found"},
          {std::string(TavroError::kObjectStorePathKey), "t/a.parquet"}});
  TavroError e = TavroError::from_engine_error(engine);
  ASSERT_EQ(e.kind(), TavroError::Kind::Storage);
  EXPECT_EQ(e.display(), "Storage error: no object at 't/a.parquet': no such object");
}

}  // namespace
}  // namespace tavro::storage

namespace tavro::storage {
namespace {

TEST(StoreIdentity, ParamsByScheme) {
  auto url = [](const char* t) { return StorageUrl::parse(t).value(); };
  StoreBuilders none = default_store_builders({});
  config::S3Section eu;
  eu.region = "eu-west-1";
  eu.access_key_id = "AKIA";
  eu.secret_access_key = config::SecretString("very-secret");
  CloudConfig eu_cloud{eu};
  EXPECT_EQ(store_identity_params(url("s3://b/x"), &eu_cloud, none).value(),
            (IdentityParams{{"bucket_endpoint", "https://s3.eu-west-1.amazonaws.com/b"}}));
  config::S3Section custom;
  custom.endpoint = "http://minio.local:9000/";
  CloudConfig custom_cloud{custom};
  EXPECT_EQ(store_identity_params(url("s3://b/x"), &custom_cloud, none).value(),
            (IdentityParams{{"bucket_endpoint", "http://minio.local:9000/b"}}));
  auto express = store_identity_params(url("s3://bucket--x-s3/x"), nullptr,
                                       default_store_builders({{"AWS_S3_EXPRESS", "TRUE"}}));
  ASSERT_FALSE(express);
  EXPECT_EQ(express.error().display(),
            "driver init failed for S3: S3 Express bucket 'bucket--x-s3' carries no zone suffix");
  EXPECT_EQ(
      store_identity_params(url("s3://b--use1-az4--x-s3/x"), nullptr,
                            default_store_builders({{"AWS_S3_EXPRESS", "1"}}))
          .value(),
      (IdentityParams{{"bucket_endpoint",
                       "https://b--use1-az4--x-s3.s3express-use1-az4.us-east-1.amazonaws.com"}}));
  EXPECT_EQ(store_identity_params(url("azure://c/x"), nullptr,
                                  default_store_builders({{"AZURE_STORAGE_USE_EMULATOR", "true"}}))
                .value(),
            (IdentityParams{{"account", "devstoreaccount1"},
                            {"emulator_url", "http://127.0.0.1:10000/"},
                            {"use_emulator", "true"}}));
  EXPECT_EQ(store_identity_params(url("s3:///x"), nullptr, none).error().display(),
            "driver init failed for S3: S3 URL has no bucket");
  EXPECT_EQ(store_identity_params(url("azure:///x"), nullptr, none).error().display(),
            "driver init failed for Azure: Azure URL has no bucket");
  EXPECT_EQ(store_identity_params(url("r2://b/x"), nullptr, none).error().display(),
            "driver init failed for R2: R2 requires an R2Config with account_id or endpoint");
  config::R2Section r2;
  r2.account_id = "acc";
  CloudConfig r2_cloud{r2};
  EXPECT_EQ(store_identity_params(url("r2://b/x"), &r2_cloud, none).value(),
            (IdentityParams{{"bucket_endpoint", "https://acc.r2.cloudflarestorage.com/b"}}));
  EXPECT_TRUE(store_identity_params(url("file:///srv/r"), nullptr, none).value().empty());
  EXPECT_TRUE(store_identity_params(url("memory://r"), nullptr, none).value().empty());
  auto params = store_identity_params(url("s3://b/x"), &eu_cloud, none);
  ASSERT_TRUE(params);
  for (const auto& [k, v] : *params) {
    EXPECT_EQ(v.find("very-secret"), std::string::npos);
  }
}

// Two instances share a root exactly when their identities are equal,
// whatever text each was given.
TEST(StoreIdentity, ResultRootIdentity) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("tavro-root-identity-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string real = fs::canonical(dir / "real").string();
  StoreBuilders none = default_store_builders({});
  auto identity = [&](std::optional<std::string> root) {
    config::TavroConfig c;
    c.artifact_dir = dir / "art";
    c.storage.result_root = std::move(root);
    return resolve_result_root_identity(c, none);
  };
  EXPECT_EQ(identity((dir / "link").string())->second, "file://" + real);
  EXPECT_EQ(identity("file://" + (dir / "real").string() + "/")->second, "file://" + real);
  EXPECT_EQ(identity((dir / "link").string())->first, (dir / "link").string());
  // Unset: artifact_dir/tavro_db, made when missing.
  auto defaulted = identity(std::nullopt);
  ASSERT_OK(defaulted);
  EXPECT_TRUE(fs::is_directory(dir / "art" / "tavro_db"));
  EXPECT_EQ(defaulted->second, "file://" + fs::canonical(dir / "art" / "tavro_db").string());

  EXPECT_EQ(identity("s3://b/x/")->second,
            "s3://b/x@bucket_endpoint=https://s3.us-east-1.amazonaws.com/b");
  EXPECT_EQ(identity("s3://b")->second,
            "s3://b@bucket_endpoint=https://s3.us-east-1.amazonaws.com/b");
  EXPECT_EQ(identity("gs://g/p")->second, "gs://g/p");
  EXPECT_EQ(identity("memory://r").error().display(),
            "Configuration error: result root 'memory://r' is an in-memory store: it lives in this "
            "process alone and can never be shared with a gang peer \u2014 unset `[server] "
            "peer_advertise`, or point `[storage] result_root` at a root every member can reach");
  const auto bad_key = identity("s3://b/a//c");
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().display().starts_with(
      "Configuration error: result root 's3://b/a//c' has no identity \u2014 the store's own key "
      "parser rejects it: "))
      << bad_key.error().display();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavro::storage
