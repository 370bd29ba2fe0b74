#pragma once

// Test support of the repository tests: a migrated catalog per case on either
// backend, statements run for their effect or their first column, and the
// tenants the cases share.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/catalog/repo/row_guards.h"
#include "db/catalog/testing/catalog_test_support.h"

namespace tavro::catalog::testing {

// The first column of every row of a query on the catalog, as text.
inline std::vector<std::string> first_column(const Catalog& catalog, const std::string& sql,
                                             const CatalogArgs& args = {}) {
  auto r = catalog.transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::vector<std::string>> {
        auto set = conn.query(sql, args);
        if (!set) return bfail(set.error());
        std::vector<std::string> out;
        for (std::size_t i = 0; i < set->rows.size(); ++i) {
          const Cell& cell = set->rows[i][0];
          out.push_back(cell.kind == Cell::Kind::Int ? std::to_string(cell.i) : cell.s);
        }
        return out;
      });
  if (!r) {
    ADD_FAILURE() << sql << ": " << r.error().display();
    return {};
  }
  return *r;
}

inline const TenantId& tenant_a() {
  static const TenantId t = TenantId::random();
  return t;
}
inline const TenantId& tenant_b() {
  static const TenantId t = TenantId::random();
  return t;
}

inline constexpr const char* kStamp = "2024-01-02T03:04:05.000000Z";

class RepoTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { catalog_.emplace(place.open_migrated()); }
  void TearDown() override { catalog_->close(); }
  const Catalog& c() const { return *catalog_; }
  SqlDialect dialect() const { return place.dialect(); }
  bool postgres() const { return dialect() == SqlDialect::Postgres; }

  // Affected rows, or -1 (with a failure) when the statement fails.
  std::int64_t run(const std::string& sql, const CatalogArgs& args = {}) const {
    auto r = c().transaction(false, CatalogIsolation::ReadCommitted,
                             [&](CatalogConn& conn) { return conn.execute(sql, args); });
    if (!r) {
      ADD_FAILURE() << sql << ": " << r.error().display();
      return -1;
    }
    return static_cast<std::int64_t>(*r);
  }
  // The first column of every row, as text.
  std::vector<std::string> column(const std::string& sql, const CatalogArgs& args = {}) const {
    return first_column(c(), sql, args);
  }
  // Every row of the query decoded as R.
  template <typename R>
  [[nodiscard]] BResult<std::vector<R>> fetch(const std::string& sql,
                                              const CatalogArgs& args = {}) const {
    return c().transaction(true, CatalogIsolation::ReadCommitted,
                           [&](CatalogConn& conn) { return conn.fetch_all<R>(sql, args); });
  }

  CatalogPlace place{GetParam()};
  std::optional<Catalog> catalog_;
};

inline std::string tenant_label(const std::optional<TenantId>& t) {
  if (!t) return "none";
  return *t == tenant_a() ? "A" : *t == tenant_b() ? "B" : t->to_string();
}

}  // namespace tavro::catalog::testing
