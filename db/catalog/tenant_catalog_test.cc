// The tenant a repository's catalog works for, and the tenant guard of writes.

#include <gtest/gtest.h>

#include "db/catalog/tenant_catalog.h"
#include "db/catalog/testing/catalog_test_support.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::CatalogPlace;

TEST(TenantCatalogTest, CurrentTenantFollowsBindingAndScope) {
  CatalogPlace place(Backend::Sqlite);
  Catalog c = place.open();
  const TenantId a = TenantId::random(), b = TenantId::random();

  TenantCatalog unbound(c, nullptr);
  {
    db::TenantScope scope(a);
    EXPECT_EQ(unbound.current_tenant(), std::nullopt);
  }

  auto session = db::TenantBinding::make();
  TenantCatalog bound(c, session);
  EXPECT_EQ(bound.current_tenant(), std::nullopt);
  {
    db::TenantScope scope(a);
    EXPECT_EQ(bound.current_tenant(), a);
  }
  session->set(b);
  EXPECT_EQ(bound.current_tenant(), b);
  {
    db::TenantScope none(std::nullopt);
    EXPECT_EQ(bound.current_tenant(), std::nullopt);
  }

  // A derived catalog keeps its own tenant and shares the backend.
  TenantCatalog for_a = bound.for_tenant(a);
  TenantCatalog for_none = bound.for_tenant(std::nullopt);
  session->set(std::nullopt);
  EXPECT_EQ(for_a.current_tenant(), a);
  EXPECT_EQ(for_none.current_tenant(), std::nullopt);
  EXPECT_NE(for_none.binding(), nullptr);
  EXPECT_EQ(std::get<0>(for_a.catalog().backend()).get(), std::get<0>(c.backend()).get());
  c.close();
}

TEST(TenantCatalogTest, WritesAreGuardedByTheRowTenant) {
  const TenantId a = TenantId::random(), b = TenantId::random();
  EXPECT_TRUE(ensure_tenant_matches(std::nullopt, std::nullopt, "jobs"));
  EXPECT_TRUE(ensure_tenant_matches(a, a, "jobs"));
  for (auto [expected, got] :
       {std::pair<std::optional<TenantId>, std::optional<TenantId>>{a, std::nullopt},
        {std::nullopt, a},
        {a, b}}) {
    auto r = ensure_tenant_matches(expected, got, "models");
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<BackendError::TenantMismatch>());
    auto some = [](const std::optional<TenantId>& t) {
      return t ? fmt::format("Some(TenantId({}))", t->to_string()) : std::string("None");
    };
    EXPECT_EQ(r.error().display(), fmt::format("tenant mismatch writing models: session={}, row={}",
                                               some(expected), some(got)));
  }
}

}  // namespace
}  // namespace tavro::catalog
