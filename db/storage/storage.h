#pragma once

// Object storage of the database layer: one store per store root and
// settings, guarded handles for every single-object operation, and read-only
// views lent to the query engine.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/config/config.h"
#include "db/storage/storage_error.h"
#include "db/storage/url.h"
#include "platform/objstore/object_store.h"

namespace tavro::objstore {
class UrlStoreRegistry;
}

namespace tavro::storage {

// The connection settings of one cloud store (region, endpoint, credentials).
using CloudConfig = config::CloudSection;

// Checks the credential pairing rules; a refusal is DriverInit for the
// settings' provider.
[[nodiscard]] StorageResult<void> validate_cloud_config(const CloudConfig& cloud);

// Environment variables that prime cloud stores (AWS_*, AZURE_STORAGE_*,
// AZURITE_BLOB_STORAGE_URL, GOOGLE_*). Tests pass their own map.
using Environment = std::map<std::string, std::string>;
Environment process_environment();

struct RegistryOptions {
  // The server's own result root. Server settings and environment
  // credentials serve this root alone.
  std::optional<StorageUrl> result_root;
  // The result root's settings, from [storage] cloud.
  std::optional<CloudConfig> cloud;
  Environment environment;
  // Directories the local-file store may reach (canonical paths, symlinks
  // resolved); nothing else on the local disk is readable or writable.
  std::vector<std::string> local_directories;
};

class StorageRegistry {
 public:
  explicit StorageRegistry(RegistryOptions options);

  // The shared store for the URL's root. `settings` are a file source's own
  // connection settings; every other caller passes none. Stores are cached
  // by root and by a fingerprint of the settings in use, so different
  // settings for one bucket never share a store. Every settings record given
  // is validated. A cloud store outside the server's result root is built
  // only from settings that carry their own credentials.
  [[nodiscard]] StorageResult<std::shared_ptr<objstore::ObjectStore>> handle_for(
      const StorageUrl& url, const CloudConfig* settings = nullptr);

  // Lends the URL's store, read-only, to the engine's object-store registry.
  // file:// and memory:// URLs need no registration.
  [[nodiscard]] Status register_with_query_engine(objstore::UrlStoreRegistry& engine,
                                                  const StorageUrl& url,
                                                  std::shared_ptr<objstore::ObjectStore> store);

  const RegistryOptions& options() const { return options_; }
  std::size_t cached_stores() const;

 private:
  [[nodiscard]] StorageResult<std::shared_ptr<objstore::ObjectStore>> build_store(
      const StorageUrl& url, const CloudConfig* settings, bool server_root);

  RegistryOptions options_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<objstore::ObjectStore>> stores_;
  std::shared_ptr<objstore::ObjectStore> memory_;
  std::shared_ptr<objstore::ObjectStore> local_;
};

// The environment the cloud-store builders are primed from, for store
// identities.
struct StoreBuilders {
  Environment environment;
};
StoreBuilders default_store_builders(Environment environment = process_environment());

// The identity of the store behind a root: pairs that two instances share
// exactly when they reach the same physical store. Secrets never enter it.
// file:// and memory:// roots have none.
using IdentityParams = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] StorageResult<IdentityParams> store_identity_params(const StorageUrl& url,
                                                                  const CloudConfig* cloud,
                                                                  const StoreBuilders& builders);

// Registers a read-only view of the local file system, confined to
// `directories`, under "file://".
[[nodiscard]] Status register_local_file_root(objstore::UrlStoreRegistry& engine,
                                              std::vector<std::string> directories);

// A store that passes every read through and refuses every write, delete,
// copy and rename.
class ReadView final : public objstore::ObjectStore {
 public:
  explicit ReadView(std::shared_ptr<objstore::ObjectStore> driver) : driver_(std::move(driver)) {}
  static objstore::Error refuse(std::string_view operation, std::string_view path);

  std::string describe() const override;
  objstore::Result<objstore::PutResult> put(std::string_view path, std::string_view bytes,
                                            const objstore::PutOptions& options) override;
  objstore::Result<objstore::GetResult> get(std::string_view path,
                                            const objstore::GetOptions& options) override;
  objstore::Status remove(std::string_view path) override;
  objstore::Result<objstore::ListPage> list_page(std::string_view prefix,
                                                 const objstore::ListOptions& options,
                                                 std::string_view page_token) override;
  objstore::Result<std::unique_ptr<objstore::Upload>> put_multipart(
      std::string_view path, const objstore::PutOptions& options) override;
  objstore::Result<std::unique_ptr<objstore::ReadStream>> open_read(
      std::string_view path, std::size_t chunk_size) override;

 private:
  std::shared_ptr<objstore::ObjectStore> driver_;
};

// Authorisation to delete the objects directly inside one model-artifact
// prefix; issued by the catalog's artifact repository alone.
struct DeletionPermit {
  StorageUrl url;
  std::string prefix;
  // True when `path` names a file directly inside the prefix.
  bool covers(std::string_view path) const;
};

// A URL paired with the shared store of its root. Every failure is a
// StorageError naming the object path; a missing object is NotFound from
// reads and a flag from deletes and probes.
class ObjectStoreHandle {
 public:
  ObjectStoreHandle(StorageUrl url, std::shared_ptr<objstore::ObjectStore> store)
      : url_(std::move(url)), store_(std::move(store)) {}
  [[nodiscard]] static StorageResult<ObjectStoreHandle> resolve(
      StorageRegistry& registry, const StorageUrl& url, const CloudConfig* settings = nullptr);

  const StorageUrl& url() const { return url_; }
  const std::shared_ptr<objstore::ObjectStore>& store() const { return store_; }

  // Unconditional overwrite in one request.
  [[nodiscard]] StorageResult<void> put(std::string_view path, std::string_view bytes) const;
  StorageResult<std::string> get(std::string_view path) const;
  // Bytes [start, end).
  [[nodiscard]] StorageResult<std::string> get_range(std::string_view path, std::uint64_t start,
                                                     std::uint64_t end) const;
  // Whether the object exists.
  [[nodiscard]] StorageResult<bool> head(std::string_view path) const;
  // Removes the object; true when it was already absent.
  [[nodiscard]] StorageResult<bool> delete_object(std::string_view path) const;
  // As delete_object, for a path the permit covers; NotLicensed otherwise,
  // before any request.
  [[nodiscard]] StorageResult<bool> delete_permitted(const DeletionPermit& permit,
                                                     std::string_view path) const;
  // Every object below the prefix, at any depth (one level with
  // options.delimited).
  [[nodiscard]] StorageResult<std::vector<objstore::ObjectMeta>> list(
      std::string_view prefix, const objstore::ListOptions& options = {}) const;

 private:
  StorageUrl url_;
  std::shared_ptr<objstore::ObjectStore> store_;
};

// NotFound for the client's not-found kind, else Io keeping the failure.
StorageError storage_error_from_object_store(objstore::Error error, std::string_view path);
// An object-store request that failed on its way (connection faults and
// server errors that outlived the client's retries).
bool is_network_failure(const StorageError& error);

}  // namespace tavro::storage
