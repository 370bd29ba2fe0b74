#pragma once

// Internal: the two catalog backends behind the Catalog handle.

#include <memory>
#include <string>

#include "db/catalog/backend/connection.h"
#include "db/catalog/backend/handle.h"
#include "db/catalog/backend/sqlite_file.h"

namespace tavro::catalog {

class SqliteCatalog {
 public:
  SqliteCatalog(std::shared_ptr<Pool> pool, std::unique_ptr<CatalogFileGuard> guard)
      : pool_(std::move(pool)), guard_(std::move(guard)) {}
  ~SqliteCatalog() {
    pool_.reset();
    guard_.reset();
  }

  [[nodiscard]] BResult<CatalogTransaction> begin(bool read_only);
  [[nodiscard]] BResult<void> health();
  void close();
  Pool& pool() { return *pool_; }
  const std::string& path() const { return guard_->path(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<CatalogFileGuard> guard_;
};

class PostgresCatalog {
 public:
  PostgresCatalog(std::shared_ptr<Pool> pool, std::uint32_t pool_size)
      : pool_(std::move(pool)), pool_size_(pool_size) {}

  [[nodiscard]] static BResult<std::shared_ptr<PostgresCatalog>> connect(
      const PostgresOpenOptions& options);
  [[nodiscard]] BResult<CatalogTransaction> begin(bool read_only, CatalogIsolation isolation);
  [[nodiscard]] BResult<void> health();
  void close();
  Pool& pool() { return *pool_; }
  std::uint32_t pool_size() const { return pool_size_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::uint32_t pool_size_;
};

// Opens one SQLite connection with the catalog's settings.
[[nodiscard]] BResult<std::unique_ptr<Connection>> open_sqlite_connection(
    const std::string& path, const std::optional<std::string>& vfs);
// SQLite's busy code in the low 8 bits of the failure's code.
bool is_sqlite_busy(const BackendError& error);

}  // namespace tavro::catalog
