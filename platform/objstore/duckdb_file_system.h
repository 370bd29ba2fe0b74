#pragma once

// Object-store URLs for DuckDB: a FileSystem that serves s3://, r2://, gs://,
// gcs://, azure:// and abfss:// URLs through the stores registered here, so
// DuckDB reads and writes Parquet objects with our client. This header does
// not include DuckDB.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/objstore/object_store.h"

namespace tavro::engine {
class Engine;
}

namespace tavro::objstore {

// Stores reachable by URL, keyed by scheme and authority (bucket or
// container): "s3://b/x/y.parquet" resolves to the store registered under
// ("s3", "b") and the object path "x/y.parquet".
class UrlStoreRegistry {
 public:
  // Registers store under scheme and authority; hands back the store it
  // replaces (nullptr when there was none).
  std::shared_ptr<ObjectStore> register_store(std::string scheme, std::string authority,
                                              std::shared_ptr<ObjectStore> store);
  // The store and object path of a URL; NotFound when nothing is registered
  // for its scheme and authority, InvalidPath for a malformed URL.
  [[nodiscard]] Result<std::pair<std::shared_ptr<ObjectStore>, std::string>> resolve(
      std::string_view url) const;

  // The URL schemes the file system answers for.
  static bool handles_url(std::string_view url);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<ObjectStore>> stores_;
};

// Adds the object-store FileSystem to the engine's virtual file system.
// Call once per engine, before queries touch object-store URLs. Files open
// for reading carry the object's etag as their version tag, and every ranged
// read is pinned to it, so a rewritten object is never served from stale
// cached ranges nor spliced from two versions. Writes stream into an upload
// that becomes visible when DuckDB closes the file.
[[nodiscard]] Status install_file_system(engine::Engine& engine,
                                         std::shared_ptr<UrlStoreRegistry> registry);
// The same file system under its own name, answering only URLs of one
// scheme of the caller's ("<scheme>://<authority>/<path>"), which the
// file system above leaves alone.
[[nodiscard]] Status install_scheme_file_system(engine::Engine& engine,
                                                std::shared_ptr<UrlStoreRegistry> registry,
                                                std::string name, std::string scheme);

}  // namespace tavro::objstore
