#include "db/tenancy/tenant_scope.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/tavro_error.h"

namespace tavro::db {
namespace {

TenantId tenant(std::string_view text) {
  return *parse_tenant_id(text);
}

const TenantId kA = tenant("11111111-1111-4111-8111-111111111111");
const TenantId kB = tenant("22222222-2222-4222-8222-222222222222");

TEST(TenantScope, OutsideAnyScopeTheBindingDecides) {
  auto binding = TenantBinding::make();
  EXPECT_EQ(current_tenant(*binding), std::nullopt);
  binding->set(kA);
  EXPECT_EQ(current_tenant(*binding), kA);
  binding->set(std::nullopt);
  EXPECT_EQ(current_tenant(*binding), std::nullopt);
  EXPECT_EQ(TenantBinding::make(kB)->get(), kB);
}

TEST(TenantScope, ScopeHidesTheBindingAndNestsUntilItEnds) {
  auto binding = TenantBinding::make(kA);
  {
    TenantScope none(std::nullopt);
    EXPECT_EQ(current_tenant(*binding), std::nullopt);
    {
      TenantScope inner(kB);
      EXPECT_EQ(current_tenant(*binding), kB);
    }
    EXPECT_EQ(current_tenant(*binding), std::nullopt);
  }
  EXPECT_EQ(current_tenant(*binding), kA);
  EXPECT_EQ(with_tenant_scope(kB, [&] { return current_tenant(*binding); }), kB);
}

TEST(TenantScope, HolderWithoutBindingAnswersNoTenantEvenInsideAScope) {
  TenantScope scope(kA);
  EXPECT_EQ(current_tenant(std::shared_ptr<TenantBinding>{}), std::nullopt);
  EXPECT_EQ(current_tenant(TenantBinding::make()), kA);
}

TEST(TenantScope, UnscopedSectionEndsWithItsWork) {
  EXPECT_FALSE(is_unscoped());
  EXPECT_TRUE(run_unscoped([] { return is_unscoped(); }));
  EXPECT_FALSE(is_unscoped());
}

TEST(TenantScope, AnotherThreadSeesNothingUnlessTheTenancyIsCarried) {
  auto binding = TenantBinding::make();
  TenantScope scope(kA);
  UnscopedSection unscoped;

  std::optional<TenantId> plain_tenant = kB;
  bool plain_unscoped = true;
  std::thread([&] {
    plain_tenant = current_tenant(*binding);
    plain_unscoped = is_unscoped();
  }).join();
  EXPECT_EQ(plain_tenant, std::nullopt);
  EXPECT_FALSE(plain_unscoped);

  auto carried = carry_tenancy([&] { return std::pair(current_tenant(*binding), is_unscoped()); });
  std::pair<std::optional<TenantId>, bool> seen;
  std::thread([&] {
    seen = carried();
    // The carried tenancy ends with the work.
    EXPECT_EQ(current_tenant(*binding), std::nullopt);
  }).join();
  EXPECT_EQ(seen.first, kA);
  EXPECT_TRUE(seen.second);
}

TEST(SourceTenantColumns, EntriesAreReplacedAndAnEntryWithoutColumnReadsAsNothing) {
  auto cols = SourceTenantColumns::make();
  EXPECT_EQ(cols->get("s"), std::nullopt);
  cols->set("s", std::nullopt);
  EXPECT_EQ(cols->get("s"), std::nullopt);
  cols->set("s", "org");
  EXPECT_EQ(cols->get("s"), "org");
  cols->set("s", "tenant");
  EXPECT_EQ(cols->get("s"), "tenant");
  EXPECT_EQ(cols->debug(), "SourceTenantColumns { \"s\": Some(\"tenant\") }");
}

TEST(TenantBinding, DebugShowsTheTenant) {
  EXPECT_EQ(TenantBinding::make()->debug(), "TenantBinding(None)");
  EXPECT_EQ(TenantBinding::make(kA)->debug(),
            "TenantBinding(Some(TenantId(11111111-1111-4111-8111-111111111111)))");
}

}  // namespace
}  // namespace tavro::db
