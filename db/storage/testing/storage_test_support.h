#pragma once

// Registries over the test backends: a temporary local directory, the S3
// emulator and the Azure emulator, each with a fresh root of its own.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/storage/storage.h"
#include "tests/support/assert_ok.h"
#include "tests/support/fixture_env.h"
#include "tests/support/unique_name.h"

namespace tavro::storage::testing {

enum class Backend { Local, S3, Azure };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::Local: return "Local";
    case Backend::S3: return "S3";
    case Backend::Azure: return "Azure";
  }
  return "?";
}

using ::tavro::testing::unique_name;

inline std::string required(const std::string& service, const std::string& key) {
  auto v = tavro::testing::fixture_value(service, key);
  if (!v) ADD_FAILURE() << "fixture " << service << " did not provide " << key;
  return v.value_or("");
}

inline config::S3Section s3_settings(bool wrong_secret = false) {
  config::S3Section s;
  s.region = required("s3rver", "TAVRO_TEST_S3_REGION");
  s.endpoint = required("s3rver", "TAVRO_TEST_S3_ENDPOINT");
  s.access_key_id = required("s3rver", "TAVRO_TEST_S3_ACCESS_KEY_ID");
  s.secret_access_key =
      config::SecretString(wrong_secret ? std::string("wrong-secret-0123456789")
                                        : required("s3rver", "TAVRO_TEST_S3_SECRET_ACCESS_KEY"));
  s.allow_http = true;
  return s;
}

// The Azure emulator's base URL (the account endpoint without the account).
inline std::string azurite_base() {
  std::string endpoint = required("azurite", "TAVRO_TEST_AZURE_ENDPOINT");
  return endpoint.substr(0, endpoint.rfind('/'));
}

inline config::AzureSection azure_settings() {
  config::AzureSection s;
  s.account_name = required("azurite", "TAVRO_TEST_AZURE_ACCOUNT");
  s.account_key = config::SecretString(required("azurite", "TAVRO_TEST_AZURE_KEY"));
  return s;
}

// A registry whose result root is a fresh location on the backend.
struct BackendRoot {
  std::filesystem::path dir;  // Local only
  std::string root;           // the result root URL, no trailing "/"
  std::unique_ptr<StorageRegistry> registry;

  explicit BackendRoot(Backend backend) {
    RegistryOptions o;
    switch (backend) {
      case Backend::Local: {
        dir = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
              ("storage-" + unique_name());
        std::filesystem::create_directories(dir);
        root = "file://" + dir.string();
        o.local_directories = {dir.string()};
        break;
      }
      case Backend::S3:
        root = fmt::format("s3://{}/{}", required("s3rver", "TAVRO_TEST_S3_BUCKET"), unique_name());
        o.cloud = CloudConfig{s3_settings()};
        break;
      case Backend::Azure:
        root = fmt::format("azure://{}/{}", required("azurite", "TAVRO_TEST_AZURE_CONTAINER"),
                           unique_name());
        o.cloud = CloudConfig{azure_settings()};
        o.environment = {{"AZURE_STORAGE_USE_EMULATOR", "true"},
                         {"AZURITE_BLOB_STORAGE_URL", azurite_base()}};
        break;
    }
    o.result_root = StorageUrl::parse(root).value();
    registry = std::make_unique<StorageRegistry>(std::move(o));
  }
  ~BackendRoot() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  StorageUrl url(const std::string& rel) const {
    return StorageUrl::parse(root + "/" + rel).value();
  }
  ObjectStoreHandle handle(const std::string& rel) const {
    auto h = ObjectStoreHandle::resolve(*registry, url(rel));
    EXPECT_OK(h);
    return std::move(*h);
  }
};

}  // namespace tavro::storage::testing
