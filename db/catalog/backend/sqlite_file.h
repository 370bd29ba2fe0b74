#pragma once

// The SQLite catalog file: the registry of files this process has open as
// catalogs, and the choice of VFS from TAVRO_SQLITE_VFS.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "db/config/environment.h"

namespace tavro::catalog {

using config::EnvLookup;

// The open-file registry of SQLite catalogs in this process.
class CatalogFileGuard {
 public:
  explicit CatalogFileGuard(std::string path) : path_(std::move(path)) {}
  ~CatalogFileGuard() { release(); }
  CatalogFileGuard(const CatalogFileGuard&) = delete;
  CatalogFileGuard& operator=(const CatalogFileGuard&) = delete;
  // True when this call ended the last registration of the file.
  bool release();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::atomic<bool> released_{false};
};
std::unique_ptr<CatalogFileGuard> register_catalog_file(const std::string& canonical_path);
// How many pools of this process are registered on the file (0 when none).
std::size_t registered_catalog_files(const std::string& canonical_path);

// The VFS for the SQLite catalog from TAVRO_SQLITE_VFS; none means SQLite's
// platform default. Logs the diagnostic warnings.
std::optional<std::string> choose_sqlite_vfs(const EnvLookup& env);

}  // namespace tavro::catalog
