#pragma once

// Test support: a fresh catalog per test case on either backend. SQLite gets
// its own temporary directory; Postgres gets its own database on the fixture
// server, dropped when the case ends.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "db/catalog/catalog.h"
#include "db/catalog/lease.h"
#include "tests/support/assert_ok.h"
#include "tests/support/fixture_env.h"
#include "tests/support/unique_name.h"

namespace tavro::catalog::testing {

using ::tavro::testing::unique_name;

enum class Backend { Sqlite, Postgres };

inline void PrintTo(Backend b, std::ostream* os) {
  *os << (b == Backend::Sqlite ? "Sqlite" : "Postgres");
}

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

inline std::string pg_base_url() {
  auto url = tavro::testing::fixture_value("postgres", "TAVRO_TEST_PG_URL");
  if (!url) ADD_FAILURE() << "the postgres fixture has not run";
  return url.value_or("");
}

// The base URL with another database name.
inline std::string pg_url_for(const std::string& database) {
  std::string base = pg_base_url();
  return base.substr(0, base.rfind('/') + 1) + database;
}

inline Catalog must(Result<Catalog> r) {
  if (!r) {
    ADD_FAILURE() << r.error().display();
    std::abort();
  }
  return std::move(*r);
}

// Runs one statement on the fixture's base database (CREATE/DROP DATABASE
// cannot run inside a transaction, so it goes through the pool directly).
inline void pg_admin(const std::string& sql) {
  auto admin = must(Catalog::open_postgres({pg_base_url(), 1, std::nullopt}));
  auto r = admin.query_on_pool(sql, {});
  EXPECT_OK(r) << sql;
  admin.close();
}

class CatalogPlace {
 public:
  explicit CatalogPlace(Backend b) : backend_(b) {
    if (b == Backend::Sqlite) {
      dir_ = std::filesystem::temp_directory_path() / unique_name("tavro-catalog-");
      std::filesystem::create_directories(dir_);
    } else {
      database_ = unique_name("tavro_t_");
      pg_admin(fmt::format("CREATE DATABASE {} OWNER tavro", database_));
    }
  }
  ~CatalogPlace() {
    if (backend_ == Backend::Sqlite) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    } else {
      pg_admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database_));
    }
  }

  Backend backend() const { return backend_; }
  SqlDialect dialect() const {
    return backend_ == Backend::Sqlite ? SqlDialect::Sqlite : SqlDialect::Postgres;
  }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& database() const { return database_; }
  std::string url() const { return pg_url_for(database_); }
  std::string sqlite_path() const { return (dir_ / "catalog.db").string(); }

  [[nodiscard]] Result<Catalog> try_open(std::uint32_t pool_size = 8) const {
    if (backend_ == Backend::Sqlite) {
      SqliteOpenOptions o;
      o.artifact_dir = dir_.string();
      o.env = env_from_map({});
      return Catalog::open_sqlite(o);
    }
    return Catalog::open_postgres({url(), pool_size, std::nullopt});
  }
  Catalog open(std::uint32_t pool_size = 8) const { return must(try_open(pool_size)); }
  Catalog open_migrated() const {
    Catalog c = open();
    auto m = c.migrate();
    EXPECT_OK(m);
    return c;
  }
  CatalogConnector connector() const {
    return [this] { return try_open(); };
  }

 private:
  Backend backend_;
  std::filesystem::path dir_;
  std::string database_;
};

// One value read back from a single-row, single-column query.
inline std::optional<std::string> scalar_text(const Catalog& c, const std::string& sql,
                                              const CatalogArgs& args = {}) {
  auto r = c.transaction(true, CatalogIsolation::ReadCommitted,
                         [&](CatalogConn& conn) -> BResult<std::optional<std::string>> {
                           auto set = conn.query(sql, args);
                           if (!set) return bfail(set.error());
                           if (set->rows.empty()) return std::optional<std::string>{};
                           return CatalogRow(*set, 0).get_opt_string(set->names.at(0));
                         });
  if (!r) {
    ADD_FAILURE() << sql << ": " << r.error().display();
    return std::nullopt;
  }
  return *r;
}

inline std::int64_t scalar_int(const Catalog& c, const std::string& sql,
                               const CatalogArgs& args = {}) {
  auto r = c.transaction(true, CatalogIsolation::ReadCommitted,
                         [&](CatalogConn& conn) -> BResult<std::int64_t> {
                           auto set = conn.query(sql, args);
                           if (!set) return bfail(set.error());
                           if (set->rows.empty()) return std::int64_t{-1};
                           return CatalogRow(*set, 0).get_i64(set->names.at(0));
                         });
  if (!r) {
    ADD_FAILURE() << sql << ": " << r.error().display();
    return -1;
  }
  return *r;
}

inline void exec(const Catalog& c, const std::string& sql, const CatalogArgs& args = {}) {
  auto r = c.transaction(false, CatalogIsolation::ReadCommitted,
                         [&](CatalogConn& conn) { return conn.execute(sql, args); });
  EXPECT_OK(r) << sql;
}

}  // namespace tavro::catalog::testing
