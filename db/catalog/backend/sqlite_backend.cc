// The SQLite catalog backend: one file, exclusive to this process through the
// "unix-excl" VFS, in WAL mode, reached through a pool of up to 8 connections.

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "db/catalog/backend/backends.h"
#include "db/catalog/backend/statement_cancel.h"
#include "platform/telemetry/log.h"

namespace tavro::catalog {
namespace {

constexpr std::string_view kSqliteTarget = "tavro_db::catalog::backend_sqlite";

DriverFailure sqlite_failure(sqlite3* db, int rc, std::string message = {}) {
  DriverFailure f;
  f.library = "sqlite";
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  if (ext == 0 || (ext & 0xff) != (rc & 0xff)) ext = rc;
  f.code = std::to_string(ext);
  f.message = !message.empty()
                  ? std::move(message)
                  : (db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc)));
  f.kind = DriverFailure::Kind::Database;
  f.unique_violation = ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY;
  f.check_violation = ext == SQLITE_CONSTRAINT_CHECK;
  return f;
}

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    for (auto& [_, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  SqlDialect dialect() const override { return SqlDialect::Sqlite; }
  bool ping() override { return !broken_; }
  bool broken() const override { return broken_; }
  void mark_broken() override { broken_ = true; }

  BResult<void> exec_simple(std::string_view sql) override {
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    if (rc != SQLITE_OK) return bfail(CatalogError::from_driver(sqlite_failure(db_, rc, msg)));
    return {};
  }

  BResult<std::uint64_t> execute(std::string_view sql, const CatalogArgs& args) override {
    auto stmt = prepare(sql, args);
    if (!stmt) return bfail(std::move(stmt.error()));
    int rc;
    {
      StatementCancelGuard guard([db = db_] { sqlite3_interrupt(db); });
      while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
      }
    }
    if (rc != SQLITE_DONE) {
      auto e = CatalogError::from_driver(sqlite_failure(db_, rc));
      sqlite3_reset(*stmt);
      return bfail(std::move(e));
    }
    sqlite3_reset(*stmt);
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
  }

  BResult<RowSet> query(std::string_view sql, const CatalogArgs& args) override {
    auto stmt = prepare(sql, args);
    if (!stmt) return bfail(std::move(stmt.error()));
    RowSet set;
    set.dialect = SqlDialect::Sqlite;
    int n = sqlite3_column_count(*stmt);
    for (int i = 0; i < n; ++i) set.names.emplace_back(sqlite3_column_name(*stmt, i));
    int rc;
    // A stop of the work's token interrupts the statement (SQLITE_INTERRUPT).
    StatementCancelGuard guard([db = db_] { sqlite3_interrupt(db); });
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
      std::vector<Cell> row(n);
      for (int i = 0; i < n; ++i) {
        Cell& c = row[i];
        switch (sqlite3_column_type(*stmt, i)) {
          case SQLITE_INTEGER:
            c.kind = Cell::Kind::Int;
            c.i = sqlite3_column_int64(*stmt, i);
            break;
          case SQLITE_FLOAT:
            c.kind = Cell::Kind::Real;
            c.d = sqlite3_column_double(*stmt, i);
            break;
          case SQLITE_TEXT:
            c.kind = Cell::Kind::Text;
            c.s.assign(reinterpret_cast<const char*>(sqlite3_column_text(*stmt, i)),
                       sqlite3_column_bytes(*stmt, i));
            break;
          case SQLITE_BLOB: {
            c.kind = Cell::Kind::Blob;
            const void* p = sqlite3_column_blob(*stmt, i);
            if (p) c.s.assign(static_cast<const char*>(p), sqlite3_column_bytes(*stmt, i));
            break;
          }
          default: c.kind = Cell::Kind::Null;
        }
      }
      set.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      auto e = CatalogError::from_driver(sqlite_failure(db_, rc));
      sqlite3_reset(*stmt);
      return bfail(std::move(e));
    }
    sqlite3_reset(*stmt);
    return set;
  }

 private:
  // Prepares once per connection and binds $k to the k-th argument wherever
  // it stands in the text.
  BResult<sqlite3_stmt*> prepare(std::string_view sql, const CatalogArgs& args) {
    std::string key(sql);
    sqlite3_stmt* stmt = nullptr;
    if (auto it = cache_.find(key); it != cache_.end()) {
      stmt = it->second;
    } else {
      int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                  SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      if (rc != SQLITE_OK) return bfail(CatalogError::from_driver(sqlite_failure(db_, rc)));
      cache_.emplace(std::move(key), stmt);
    }
    sqlite3_clear_bindings(stmt);
    int count = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= count; ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt, i);
      std::size_t k = 0;
      if (name && name[0] == '$') k = std::strtoull(name + 1, nullptr, 10);
      if (k == 0 || k > args.len()) continue;  // unbound parameters stay NULL
      int rc = bind(stmt, i, args.values()[k - 1]);
      if (rc != SQLITE_OK) {
        auto e = CatalogError::from_driver(sqlite_failure(db_, rc));
        return bfail(std::move(e));
      }
    }
    return stmt;
  }

  static int bind(sqlite3_stmt* stmt, int i, const CatalogValue& v) {
    return std::visit(
        [&](const auto& p) -> int {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, CatalogValue::Null>)
            return sqlite3_bind_null(stmt, i);
          else if constexpr (std::is_same_v<T, bool>)
            return sqlite3_bind_int64(stmt, i, p ? 1 : 0);
          else if constexpr (std::is_same_v<T, std::int64_t>)
            return sqlite3_bind_int64(stmt, i, p);
          else if constexpr (std::is_same_v<T, double>)
            return sqlite3_bind_double(stmt, i, p);
          else if constexpr (std::is_same_v<T, std::string>)
            return sqlite3_bind_text64(stmt, i, p.data(), p.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          else if constexpr (std::is_same_v<T, CatalogValue::Bytes>)
            return sqlite3_bind_blob64(stmt, i, p.data.data(), p.data.size(), SQLITE_TRANSIENT);
          else if constexpr (std::is_same_v<T, CatalogValue::Uuid>) {
            std::string s = uuid_text(p.bytes);
            return sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else if constexpr (std::is_same_v<T, CatalogValue::Json>)
            return sqlite3_bind_text64(stmt, i, p.compact.data(), p.compact.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
          else {
            std::string s = sqlite_timestamp_text(p.at);
            return sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          }
        },
        v.payload);
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  bool broken_ = false;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::size_t> counts;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

BResult<std::unique_ptr<Connection>> open_sqlite_connection(const std::string& path,
                                                            const std::optional<std::string>& vfs) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs ? vfs->c_str() : nullptr);
  if (rc != SQLITE_OK) {
    auto f = sqlite_failure(db, rc);
    sqlite3_close_v2(db);
    return bfail(CatalogError::from_driver(std::move(f)));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  auto conn = std::make_unique<SqliteConnection>(db);
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    auto r = conn->exec_simple(pragma);
    if (!r) return bfail(std::move(r.error()));
  }
  return std::unique_ptr<Connection>(std::move(conn));
}

bool is_sqlite_busy(const BackendError& error) {
  const auto* d = error.as<BackendError::Driver>();
  if (!d || d->error->library() != "sqlite") return false;
  long code = 0;
  try {
    code = std::stol(d->error->code());
  } catch (...) {
    return false;
  }
  return (code & 0xff) == SQLITE_BUSY;
}

// ---------------------------------------------------------------------------
// Open-file registry.

bool CatalogFileGuard::release() {
  if (released_.exchange(true)) return false;
  auto& r = registry();
  std::lock_guard g(r.mu);
  auto it = r.counts.find(path_);
  if (it == r.counts.end()) return false;
  if (it->second == 1) {
    r.counts.erase(it);
    return true;
  }
  --it->second;
  return false;
}

std::unique_ptr<CatalogFileGuard> register_catalog_file(const std::string& canonical_path) {
  auto& r = registry();
  {
    std::lock_guard g(r.mu);
    ++r.counts[canonical_path];
  }
  return std::make_unique<CatalogFileGuard>(canonical_path);
}

std::size_t registered_catalog_files(const std::string& canonical_path) {
  auto& r = registry();
  std::lock_guard g(r.mu);
  auto it = r.counts.find(canonical_path);
  return it == r.counts.end() ? 0 : it->second;
}

std::optional<std::string> choose_sqlite_vfs(const EnvLookup& env) {
  constexpr std::string_view kEnv = "TAVRO_SQLITE_VFS";
  std::optional<std::string> value = env ? env(kEnv) : process_env()(kEnv);
  if (!value || value->empty()) return std::string("unix-excl");
  if (*value == "default") {
    log::warn(kSqliteTarget,
              "SQLite catalog opening with the PLATFORM DEFAULT VFS: the single-process contract "
              "is not mechanically enforced and a foreign SQLite library instance can crash this "
              "process. Diagnostic use only.",
              {{"env", kEnv}});
    return std::nullopt;
  }
  log::warn(kSqliteTarget,
            "SQLite catalog opening with an operator-supplied VFS instead of the single-process "
            "seam. Diagnostic use only.",
            {{"env", kEnv}, {"vfs", *value}});
  return value;
}

// ---------------------------------------------------------------------------
// Backend operations.

BResult<CatalogTransaction> SqliteCatalog::begin(bool read_only) {
  auto conn = pool_->acquire();
  if (!conn) return bfail(std::move(conn.error()));
  auto r = (*conn)->exec_simple(read_only ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE");
  if (!r) return bfail(std::move(r.error()));
  return CatalogTransaction(std::move(*conn));
}

BResult<void> SqliteCatalog::health() {
  auto conn = pool_->acquire();
  if (!conn) return bfail(std::move(conn.error()));
  auto r = (*conn)->query("SELECT 1", {});
  if (!r) return bfail(std::move(r.error()));
  return {};
}

void SqliteCatalog::close() {
  pool_->close_with_ceiling("tavro_db::catalog::backend");
  if (!guard_->release()) return;
  // The last pool of this process on the file is closed: SQLite checkpoints
  // and removes the log when its last connection goes; watch for that.
  const std::string wal = guard_->path() + "-wal";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int misses = 0;
  for (;;) {
    std::error_code ec;
    bool present = std::filesystem::exists(wal, ec) && !ec;
    if (!present) {
      if (++misses >= 25) return;
    } else {
      misses = 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(kSqliteTarget,
                "SQLite catalog close: the last pool on this file is closed, but `-wal` is still "
                "present after the bounded settle wait — SQLite's close-time PASSIVE checkpoint "
                "declined to complete. The close is done and nothing is lost; the next open "
                "replays the WAL.",
                {{"path", guard_->path()}, {"ceiling_secs", std::uint64_t{2}}});
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Result<Catalog> Catalog::open_sqlite(const SqliteOpenOptions& options) {
  std::string path;
  if (options.path) {
    path = *options.path;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(options.artifact_dir, ec);
    if (ec) return fail(TavroError::io(ec.value(), options.artifact_dir));
    path = (std::filesystem::path(options.artifact_dir) / "catalog.db").string();
  }
  std::optional<std::string> vfs = choose_sqlite_vfs(options.env);

  PoolOptions po;
  po.max_connections = 8;
  po.close_tail = "the backing file may still be held";
  auto pool = std::make_shared<Pool>(po, [path, vfs](std::chrono::steady_clock::time_point) {
    return open_sqlite_connection(path, vfs);
  });
  {
    auto first = pool->acquire();
    if (!first) {
      if (is_sqlite_busy(first.error())) {
        return fail(TavroError::backend(BackendError::Unavailable{fmt::format(
            "SQLite catalog {} is locked and could not be opened within the 5 s busy timeout. "
            "The SQLite catalog is single-process only (one tavro process per catalog directory) "
            "and that contract is enforced by a process-exclusive lock, so the expected cause is "
            "another process holding this directory: stop it, or move to the Postgres backend to "
            "share one catalog across processes. Underlying error: {}",
            path, first.error().display())}));
      }
      // The driver's own text does not say which file it could not open.
      return fail(TavroError::backend(BackendError::Unavailable{fmt::format(
          "SQLite catalog {} could not be opened: {}", path, first.error().display())}));
    }
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    pool.reset();
    return fail(TavroError::backend(BackendError::Unavailable{fmt::format(
        "SQLite catalog {} could not be resolved after opening: {}", path, ec.message())}));
  }
  auto guard = register_catalog_file(canonical.string());
  return Catalog(std::make_shared<SqliteCatalog>(std::move(pool), std::move(guard)));
}

}  // namespace tavro::catalog
