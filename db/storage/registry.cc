#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "base/hex.h"
#include "db/storage/detail.h"
#include "db/storage/storage.h"

extern char** environ;

namespace tavro::storage {
namespace {

using config::AzureSection;
using config::GcsSection;
using config::R2Section;
using config::S3Section;
using detail::driver_init;
using detail::env_flag;
using detail::env_text;

StorageScheme settings_scheme(const CloudConfig& cloud) {
  switch (cloud.value.index()) {
    case 0: return StorageScheme::S3;
    case 1: return StorageScheme::R2;
    case 2: return StorageScheme::Gcs;
    default: return StorageScheme::Azure;
  }
}

// A digest of every field of the settings, secrets included: two settings
// records share a store only when they are equal.
std::string fingerprint(const CloudConfig* cloud) {
  if (cloud == nullptr) return "none";
  std::string canon = fmt::format("{}", cloud->value.index());
  auto add = [&](std::string_view name, const auto& field) {
    using T = std::decay_t<decltype(field)>;
    canon += '\x1f';
    canon += name;
    canon += '=';
    if constexpr (std::is_same_v<T, bool>) {
      canon += field ? "1" : "0";
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      canon += field ? "+" + *field : "-";
    } else {
      canon += field ? "+" + field->expose() : "-";
    }
  };
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, S3Section>) {
          add("region", s.region), add("endpoint", s.endpoint),
              add("access_key_id", s.access_key_id);
          add("secret_access_key", s.secret_access_key), add("session_token", s.session_token);
          add("allow_http", s.allow_http);
        } else if constexpr (std::is_same_v<T, R2Section>) {
          add("account_id", s.account_id), add("endpoint", s.endpoint),
              add("access_key_id", s.access_key_id);
          add("secret_access_key", s.secret_access_key), add("allow_http", s.allow_http);
        } else if constexpr (std::is_same_v<T, GcsSection>) {
          add("service_account_json", s.service_account_json),
              add("service_account_path", s.service_account_path);
        } else {
          add("account_name", s.account_name), add("account_key", s.account_key),
              add("sas_token", s.sas_token);
          add("tenant_id", s.tenant_id), add("client_id", s.client_id),
              add("client_secret", s.client_secret);
        }
      },
      cloud->value);
  return sha256_hex(canon);
}

bool carries_credentials(const CloudConfig& cloud) {
  return std::visit(
      [](const auto& s) -> bool {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, S3Section> || std::is_same_v<T, R2Section>) {
          return s.access_key_id.has_value() && s.secret_access_key.has_value();
        } else if constexpr (std::is_same_v<T, GcsSection>) {
          return s.service_account_json.has_value() || s.service_account_path.has_value();
        } else {
          return s.account_key.has_value() || s.sas_token.has_value() ||
                 s.client_secret.has_value();
        }
      },
      cloud.value);
}

std::string cloud_bucket(const StorageUrl& url) {
  return url.store_root().bucket;
}

objstore::Secret secret_of(const std::optional<config::SecretString>& s) {
  return s ? objstore::Secret(s->expose()) : objstore::Secret();
}

StorageResult<std::shared_ptr<objstore::ObjectStore>> from_client(
    objstore::Result<std::shared_ptr<objstore::ObjectStore>> built, StorageScheme scheme) {
  if (!built) return storage_fail(driver_init(scheme, built.error().message));
  return std::move(*built);
}

// SAS token to query pairs: leading "?" removed, pieces split at "&" and at
// their first "=", pieces without "=" dropped; nothing is decoded.
std::vector<std::pair<std::string, objstore::Secret>> sas_pairs(std::string_view token) {
  while (token.starts_with('?')) token.remove_prefix(1);
  std::vector<std::pair<std::string, objstore::Secret>> out;
  while (true) {
    auto amp = token.find('&');
    std::string_view piece = token.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      out.emplace_back(std::string(piece.substr(0, eq)),
                       objstore::Secret(std::string(piece.substr(eq + 1))));
    }
    if (amp == std::string_view::npos) break;
    token.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

StorageResult<void> validate_cloud_config(const CloudConfig& cloud) {
  auto checked = cloud.validate();
  if (!checked) return storage_fail(driver_init(settings_scheme(cloud), checked.error().reason));
  return {};
}

Environment process_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(entry.substr(0, eq));
    if (key.starts_with("AWS_") || key.starts_with("AZURE_") || key.starts_with("GOOGLE_") ||
        key == "AZURITE_BLOB_STORAGE_URL") {
      env.emplace(std::move(key), std::string(entry.substr(eq + 1)));
    }
  }
  return env;
}

namespace {

// Whether `url` lies under the result root: the same store and, below it, the
// root's path or something beneath it. The server's own credentials serve
// only these URLs, not the rest of a bucket the root shares with others.
bool within_result_root(const StorageUrl& url, const StorageUrl& result_root) {
  if (!(url.store_root() == result_root.store_root())) return false;
  auto root_path = result_root.object_path();
  std::string_view prefix = root_path ? std::string_view(*root_path) : std::string_view();
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (prefix.empty()) return true;
  auto path = url.object_path();
  if (!path) return false;
  std::string_view p = *path;
  return p == prefix || (p.starts_with(prefix) && p[prefix.size()] == '/');
}

}  // namespace

StorageRegistry::StorageRegistry(RegistryOptions options)
    : options_(std::move(options)), memory_(objstore::make_memory_store()) {}

std::size_t StorageRegistry::cached_stores() const {
  std::lock_guard lock(mutex_);
  return stores_.size();
}

StorageResult<std::shared_ptr<objstore::ObjectStore>> StorageRegistry::handle_for(
    const StorageUrl& url, const CloudConfig* settings) {
  // Every settings record given is checked, also when its store is cached.
  if (settings != nullptr) {
    if (auto ok = validate_cloud_config(*settings); !ok) return storage_fail(std::move(ok.error()));
  }
  StorageRootKey root = url.store_root();
  bool server_root = settings == nullptr && options_.result_root.has_value() &&
                     within_result_root(url, *options_.result_root);
  const CloudConfig* in_use = settings;
  if (in_use == nullptr && server_root && options_.cloud) in_use = &*options_.cloud;

  std::string key_root = fmt::format("{}://{}", scheme_name(root.scheme), root.bucket);
  std::string key_settings =
      fmt::format("{}:{}", server_root ? "server" : "client", fingerprint(in_use));

  std::lock_guard lock(mutex_);
  auto key = std::make_pair(key_root, key_settings);
  if (auto it = stores_.find(key); it != stores_.end()) return it->second;
  auto built = build_store(url, in_use, server_root);
  if (!built) return built;
  stores_.emplace(key, *built);
  return built;
}

StorageResult<std::shared_ptr<objstore::ObjectStore>> StorageRegistry::build_store(
    const StorageUrl& url, const CloudConfig* settings, bool server_root) {
  if (settings != nullptr) {
    if (auto ok = validate_cloud_config(*settings); !ok) return storage_fail(std::move(ok.error()));
  }
  StorageScheme scheme = url.scheme();
  const Environment& env = options_.environment;
  if (scheme == StorageScheme::Memory) return memory_;
  if (scheme == StorageScheme::File) {
    if (!local_) {
      auto local = objstore::make_local_store(objstore::LocalOptions{options_.local_directories});
      if (!local) return storage_fail(driver_init(scheme, local.error().message));
      local_ = *local;
    }
    return local_;
  }

  std::string bucket = cloud_bucket(url);
  if (bucket.empty()) {
    switch (scheme) {
      case StorageScheme::S3: return storage_fail(driver_init(scheme, "S3 URL has no bucket"));
      case StorageScheme::Gcs: return storage_fail(driver_init(scheme, "GCS URL has no bucket"));
      case StorageScheme::Azure:
        return storage_fail(driver_init(scheme, "Azure URL has no container"));
      default: return storage_fail(driver_init(scheme, "R2 URL has no bucket"));
    }
  }
  // A store that is not the server's own result root reads with the
  // credentials its own settings carry, never the server's or the
  // environment's.
  if (!server_root && (settings == nullptr || !carries_credentials(*settings))) {
    return storage_fail(driver_init(
        scheme,
        fmt::format("'{}' is not the server's result root: its store needs connection settings "
                    "with their own credentials",
                    url.text())));
  }

  const auto* s3 = settings ? std::get_if<S3Section>(&settings->value) : nullptr;
  const auto* r2 = settings ? std::get_if<R2Section>(&settings->value) : nullptr;
  const auto* gcs = settings ? std::get_if<GcsSection>(&settings->value) : nullptr;
  const auto* azure = settings ? std::get_if<AzureSection>(&settings->value) : nullptr;

  if (scheme == StorageScheme::S3 || scheme == StorageScheme::R2) {
    objstore::S3Options o;
    o.bucket = bucket;
    o.region = env_text(env, "AWS_REGION");
    if (o.region.empty()) o.region = env_text(env, "AWS_DEFAULT_REGION");
    o.endpoint = env_text(env, "AWS_ENDPOINT_URL");
    o.allow_http = env_flag(env, "AWS_ALLOW_HTTP");
    o.virtual_hosted_style = env_flag(env, "AWS_VIRTUAL_HOSTED_STYLE_REQUEST");
    if (server_root) {
      o.access_key_id = objstore::Secret(env_text(env, "AWS_ACCESS_KEY_ID"));
      o.secret_access_key = objstore::Secret(env_text(env, "AWS_SECRET_ACCESS_KEY"));
      o.session_token = objstore::Secret(env_text(env, "AWS_SESSION_TOKEN"));
    }
    if (scheme == StorageScheme::S3 && s3 != nullptr) {
      if (s3->region) o.region = *s3->region;
      if (s3->endpoint) o.endpoint = *s3->endpoint;
      if (s3->access_key_id) o.access_key_id = objstore::Secret(*s3->access_key_id);
      if (s3->secret_access_key) o.secret_access_key = secret_of(s3->secret_access_key);
      if (s3->session_token) o.session_token = secret_of(s3->session_token);
      if (s3->allow_http) o.allow_http = true;
    }
    if (scheme == StorageScheme::R2) {
      auto endpoint = detail::r2_endpoint(settings);
      if (!endpoint) return storage_fail(std::move(endpoint.error()));
      o.region = "auto";
      o.endpoint = std::move(*endpoint);
      if (r2->access_key_id) o.access_key_id = objstore::Secret(*r2->access_key_id);
      if (r2->secret_access_key) o.secret_access_key = secret_of(r2->secret_access_key);
      if (r2->allow_http) o.allow_http = true;
    }
    return from_client(objstore::make_s3_store(o), scheme);
  }

  if (scheme == StorageScheme::Gcs) {
    objstore::GcsOptions o;
    o.bucket = bucket;
    o.endpoint = env_text(env, "GOOGLE_STORAGE_ENDPOINT");
    o.allow_http = env_flag(env, "GOOGLE_ALLOW_HTTP");
    if (server_root) {
      o.service_account_path = env_text(env, "GOOGLE_SERVICE_ACCOUNT_PATH");
      o.service_account_json = objstore::Secret(env_text(env, "GOOGLE_SERVICE_ACCOUNT_KEY"));
    }
    if (gcs != nullptr) {
      if (gcs->service_account_json) o.service_account_json = secret_of(gcs->service_account_json);
      if (gcs->service_account_path) o.service_account_path = *gcs->service_account_path;
    }
    return from_client(objstore::make_gcs_store(o), scheme);
  }

  objstore::AzureOptions o;
  o.container = bucket;
  o.account = env_text(env, "AZURE_STORAGE_ACCOUNT_NAME");
  if (server_root) {
    o.access_key = objstore::Secret(env_text(env, "AZURE_STORAGE_ACCOUNT_KEY"));
    std::string sas = env_text(env, "AZURE_STORAGE_SAS_TOKEN");
    if (!sas.empty()) o.sas_query_pairs = sas_pairs(sas);
  }
  // The token endpoint of service principals; the Azure client's own
  // variable, for clouds other than the public one.
  o.authority_host = env_text(env, "AZURE_AUTHORITY_HOST");
  if (azure != nullptr) {
    // Key, SAS token and service principal exclude each other: a credential
    // chosen in the settings replaces the one the environment primed, never
    // joins it (the client would refuse the pair).
    if (azure->account_key || azure->sas_token || azure->tenant_id || azure->client_id ||
        azure->client_secret) {
      o.access_key = objstore::Secret();
      o.sas_query_pairs.clear();
    }
    if (azure->account_name) o.account = *azure->account_name;
    if (azure->account_key) o.access_key = secret_of(azure->account_key);
    if (azure->sas_token) o.sas_query_pairs = sas_pairs(azure->sas_token->expose());
    if (azure->tenant_id) o.tenant_id = *azure->tenant_id;
    if (azure->client_id) o.client_id = *azure->client_id;
    if (azure->client_secret) o.client_secret = secret_of(azure->client_secret);
  }
  if (env_flag(env, "AZURE_STORAGE_USE_EMULATOR")) {
    if (o.account.empty()) o.account = "devstoreaccount1";
    std::string base = env_text(env, "AZURITE_BLOB_STORAGE_URL");
    if (base.empty()) base = "http://127.0.0.1:10000";
    while (base.ends_with('/')) base.pop_back();
    o.endpoint = base + "/" + o.account;
    o.allow_http = true;
  }
  return from_client(objstore::make_azure_store(o), scheme);
}

}  // namespace tavro::storage
