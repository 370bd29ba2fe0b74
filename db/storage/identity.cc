#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "db/storage/detail.h"
#include "db/storage/root_identity.h"
#include "db/storage/storage.h"

namespace tavro::storage {
namespace {

using detail::driver_init;
using detail::env_flag;
using detail::env_text;

// The standard serialisation of a plain http(s) URL: scheme and host in lower
// case, the scheme's default port dropped, an empty path written as "/".
// Texts of other shapes are kept as they are.
std::string serialise_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  std::string scheme(text.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::string(text);
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string host(rest.substr(0, slash));
  std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (host.empty() || host.find('@') != std::string::npos) return std::string(text);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string default_port = scheme == "http" ? ":80" : ":443";
  if (host.ends_with(default_port)) host.resize(host.size() - default_port.size());
  std::string path(tail);
  if (path.empty() || path[0] != '/') path = "/" + path;
  return fmt::format("{}://{}{}", scheme, host, path);
}

StorageResult<std::string> cloud_bucket(const StorageUrl& url, std::string_view label) {
  std::string bucket = url.store_root().bucket;
  if (bucket.empty())
    return storage_fail(driver_init(url.scheme(), fmt::format("{} URL has no bucket", label)));
  return bucket;
}

struct S3Builder {
  std::string region;
  std::string endpoint;
  std::string bucket_endpoint;
  bool express = false;
  bool virtual_hosted = false;
};

S3Builder s3_from_env(const Environment& env) {
  S3Builder b;
  b.region = env_text(env, "AWS_REGION");
  if (b.region.empty()) b.region = env_text(env, "AWS_DEFAULT_REGION");
  b.endpoint = env_text(env, "AWS_ENDPOINT_URL");
  if (b.endpoint.empty()) b.endpoint = env_text(env, "AWS_ENDPOINT");
  b.bucket_endpoint = env_text(env, "AWS_BUCKET_ENDPOINT");
  b.express = env_flag(env, "AWS_S3_EXPRESS");
  b.virtual_hosted = env_flag(env, "AWS_VIRTUAL_HOSTED_STYLE_REQUEST");
  return b;
}

StorageResult<std::string> s3_bucket_endpoint(const S3Builder& b, const std::string& bucket,
                                              StorageScheme scheme) {
  std::string region = b.region.empty() ? "us-east-1" : b.region;
  std::string endpoint = !b.bucket_endpoint.empty() ? b.bucket_endpoint : b.endpoint;
  std::string express;
  if (b.express) {
    std::string_view rest = bucket;
    if (rest.ends_with("--x-s3"))
      rest.remove_suffix(6);
    else if (rest.ends_with("--xa-s3"))
      rest.remove_suffix(7);
    else
      return storage_fail(driver_init(
          scheme, fmt::format("S3 Express bucket '{}' carries no zone suffix", bucket)));
    auto dash = rest.rfind("--");
    if (dash == std::string_view::npos) {
      return storage_fail(driver_init(
          scheme, fmt::format("S3 Express bucket '{}' carries no zone suffix", bucket)));
    }
    std::string zone(rest.substr(dash + 2));
    express = fmt::format("https://{}.s3express-{}.{}.amazonaws.com", bucket, zone, region);
  }
  if (!endpoint.empty()) {
    if (b.virtual_hosted) return endpoint;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    return fmt::format("{}/{}", endpoint, bucket);
  }
  if (!express.empty()) return express;
  if (b.virtual_hosted) return fmt::format("https://{}.s3.{}.amazonaws.com", bucket, region);
  return fmt::format("https://s3.{}.amazonaws.com/{}", region, bucket);
}

}  // namespace

StoreBuilders default_store_builders(Environment environment) {
  return StoreBuilders{std::move(environment)};
}

StorageResult<IdentityParams> store_identity_params(const StorageUrl& url, const CloudConfig* cloud,
                                                    const StoreBuilders& builders) {
  const Environment& env = builders.environment;
  StorageScheme scheme = url.scheme();
  switch (scheme) {
    case StorageScheme::File:
    case StorageScheme::Memory: return IdentityParams{};
    case StorageScheme::S3: {
      auto bucket = cloud_bucket(url, "S3");
      if (!bucket) return storage_fail(std::move(bucket.error()));
      S3Builder b = s3_from_env(env);
      if (const auto* s3 = cloud ? std::get_if<config::S3Section>(&cloud->value) : nullptr) {
        if (s3->region) b.region = *s3->region;
        if (s3->endpoint) b.endpoint = *s3->endpoint;
      }
      auto ep = s3_bucket_endpoint(b, *bucket, scheme);
      if (!ep) return storage_fail(std::move(ep.error()));
      return IdentityParams{{"bucket_endpoint", *ep}};
    }
    case StorageScheme::R2: {
      auto bucket = cloud_bucket(url, "R2");
      if (!bucket) return storage_fail(std::move(bucket.error()));
      auto endpoint = detail::r2_endpoint(cloud);
      if (!endpoint) return storage_fail(std::move(endpoint.error()));
      S3Builder b = s3_from_env(env);
      b.region = "auto";
      b.endpoint = std::move(*endpoint);
      auto ep = s3_bucket_endpoint(b, *bucket, scheme);
      if (!ep) return storage_fail(std::move(ep.error()));
      return IdentityParams{{"bucket_endpoint", *ep}};
    }
    case StorageScheme::Gcs: {
      auto bucket = cloud_bucket(url, "GCS");
      if (!bucket) return storage_fail(std::move(bucket.error()));
      std::string base = env_text(env, "GOOGLE_STORAGE_ENDPOINT");
      if (base.empty()) return IdentityParams{};
      return IdentityParams{{"base_url", base}};
    }
    case StorageScheme::Azure: {
      auto container = cloud_bucket(url, "Azure");
      if (!container) return storage_fail(std::move(container.error()));
      std::string account = env_text(env, "AZURE_STORAGE_ACCOUNT_NAME");
      if (const auto* az = cloud ? std::get_if<config::AzureSection>(&cloud->value) : nullptr) {
        if (az->account_name) account = *az->account_name;
      }
      IdentityParams pairs;
      if (env_flag(env, "AZURE_STORAGE_USE_EMULATOR")) {
        std::string emulator = env_text(env, "AZURITE_BLOB_STORAGE_URL");
        if (emulator.empty()) emulator = "http://127.0.0.1:10000";
        pairs = {{"use_emulator", "true"},
                 {"emulator_url", serialise_url(emulator)},
                 {"account", account.empty() ? std::string("devstoreaccount1") : account}};
      } else {
        if (!account.empty()) pairs.emplace_back("account", account);
        std::string endpoint = env_text(env, "AZURE_STORAGE_ENDPOINT");
        if (!endpoint.empty()) {
          pairs.emplace_back("endpoint", serialise_url(endpoint));
        } else if (env_flag(env, "AZURE_USE_FABRIC_ENDPOINT")) {
          pairs.emplace_back("use_fabric_endpoint", "true");
        }
      }
      std::sort(pairs.begin(), pairs.end());
      return pairs;
    }
  }
  return IdentityParams{};
}

namespace {

TavroError root_refused(std::string message) {
  return TavroError::config(std::move(message));
}

std::string_view identity_scheme(StorageScheme scheme) {
  switch (scheme) {
    case StorageScheme::S3: return "s3";
    case StorageScheme::Gcs: return "gs";
    case StorageScheme::Azure: return "azure";
    case StorageScheme::R2: return "r2";
    default: return "";
  }
}

Result<std::string> local_root_identity(const std::string& root, std::string_view after_scheme) {
  namespace fs = std::filesystem;
  fs::path path(after_scheme);
  std::error_code ec;
  if (path.is_relative()) {
    const fs::path cwd = fs::current_path(ec);
    if (ec)
      return fail(root_refused(
          fmt::format("result root '{}' is relative and the working directory is unreadable: {}",
                      root, ec.message())));
    path = cwd / path;
  }
  fs::create_directories(path, ec);
  if (ec)
    return fail(root_refused(fmt::format("result root '{}' cannot be created at '{}': {}", root,
                                         path.string(), ec.message())));
  const fs::path real = fs::canonical(path, ec);
  if (ec)
    return fail(root_refused(fmt::format("result root '{}' cannot be resolved at '{}': {}", root,
                                         path.string(), ec.message())));
  const std::string text = real.string();
  if (!valid_utf8(text))
    return fail(root_refused(fmt::format(
        "result root '{}' resolves to a path that is not valid UTF-8: {}", root, text)));
  return "file://" + text;
}

}  // namespace

Result<std::pair<std::string, std::string>> resolve_result_root_identity(
    const config::TavroConfig& config, const StoreBuilders& builders) {
  const std::string root =
      config.storage.result_root.value_or((config.artifact_dir / "tavro_db").string());
  auto url = StorageUrl::parse(root);
  if (!url)
    return fail(root_refused(
        fmt::format("result root '{}' has no identity \u2014 the store's own URL parser rejects "
                    "it: {}",
                    root, url.error().display())));
  const std::string_view rest = url->after_scheme();
  switch (url->scheme()) {
    case StorageScheme::Memory:
      return fail(root_refused(fmt::format(
          "result root '{}' is an in-memory store: it lives in this process alone and can never "
          "be shared with a gang peer \u2014 unset `[server] peer_advertise`, or point `[storage] "
          "result_root` at a root every member can reach",
          root)));
    case StorageScheme::File: {
      auto identity = local_root_identity(root, rest);
      if (!identity) return fail(std::move(identity.error()));
      return std::pair{root, std::move(*identity)};
    }
    default: break;
  }
  const auto slash = rest.find('/');
  const std::string_view bucket = rest.substr(0, slash);
  const std::string_view key = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  auto prefix = objstore::parse_path(key);
  if (!prefix)
    return fail(root_refused(fmt::format(
        "result root '{}' has no identity \u2014 the store's own key parser rejects it: {}", root,
        prefix.error().display())));
  const auto scheme = identity_scheme(url->scheme());
  std::string identity = prefix->empty() ? fmt::format("{}://{}", scheme, bucket)
                                         : fmt::format("{}://{}/{}", scheme, bucket, *prefix);
  const CloudConfig* cloud = config.storage.cloud ? &*config.storage.cloud : nullptr;
  auto settings = store_identity_params(*url, cloud, builders);
  if (!settings)
    return fail(root_refused(fmt::format(
        "result root '{}' has no identity \u2014 the store's own builder rejects it: {}", root,
        settings.error().display())));
  for (std::size_t i = 0; i < settings->size(); ++i)
    identity +=
        fmt::format("{}{}={}", i == 0 ? "@" : ";", (*settings)[i].first, (*settings)[i].second);
  return std::pair{root, std::move(identity)};
}

}  // namespace tavro::storage
