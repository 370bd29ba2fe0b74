// The reconcile pass's grace refusal, key ownership and capped tally.

#include "db/store/reconcile_report.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tavro::store {
namespace {

using catalog::Duration;

TEST(ReconcileGrace, ApplyNeedsAGraceOfAtLeastTheLease) {
  struct Case {
    Duration grace;
    bool apply;
    bool ok;
  };
  for (const Case& k :
       {Case{Duration::seconds(29), true, false}, Case{Duration::seconds(30), true, true},
        Case{Duration::seconds(31), true, true}, Case{Duration{}, false, true}}) {
    auto r = check_reconcile_grace(Duration::seconds(30), k.grace, k.apply);
    EXPECT_EQ(r.has_value(), k.ok) << k.grace.secs;
  }
  auto r = check_reconcile_grace(Duration::seconds(30), Duration::millis(1500), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Configuration error: reconcile: apply=true requires grace (1.5s) >= the configured "
            "lease duration (30s); a shorter grace could reclaim a live writer's still-in-progress "
            "bytes");
  EXPECT_EQ(short_duration(Duration::millis(250)), "250ms");
}

TEST(ReconcileKeys, OwnerOfAKey) {
  const std::string tenant = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
  const std::string v4 = "0b8a3c2d-1e4f-4a5b-9c6d-7e8f9a0b1c2d";
  const std::string v1 = "0b8a3c2d-1e4f-1a5b-9c6d-7e8f9a0b1c2d";
  using K = KeyOwner::Kind;
  struct Case {
    std::string key;
    KeyOwner owner;
  };
  for (const Case& k : {
           Case{"_global/t.parquet", {K::TenantScoped, {}}},
           Case{tenant + "/t.parquet", {K::TenantScoped, {}}},
           Case{"other/t.parquet", {}},
           Case{"models/_global/" + v4, {K::ArtifactPrefix, "_global"}},
           Case{"models/" + tenant + "/" + v4 + "/adapter.safetensors",
                {K::ArtifactPrefix, tenant}},
           Case{"models/_global/" + std::string("0B8A3C2D-1E4F-4A5B-9C6D-7E8F9A0B1C2D"), {}},
           Case{"models/_global/" + v1, {}},
           Case{"models/_global", {}},
           Case{"models", {}},
       }) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(key_owner(k.key), k.owner);
  }
}

TEST(ReconcileTally, CapsListsAndCreditsOnce) {
  ReconcileTally tally;
  for (std::size_t i = 0; i < MAX_REPORT_ENTRIES; ++i)
    EXPECT_FALSE(tally.push_failed(fmt::format("k{:05}", MAX_REPORT_ENTRIES - i)));
  EXPECT_TRUE(tally.push_failed("late"));
  tally.credit_deleted({"a", "b", "unlisted"}, {{"a", 10}, {"b", 5}});
  tally.credit_deleted({"a"}, {{"a", 10}});
  auto r = std::move(tally).finish("pass", true);
  EXPECT_EQ(r.failed.size(), MAX_REPORT_ENTRIES);
  EXPECT_EQ(r.failed_count, MAX_REPORT_ENTRIES + 1);
  EXPECT_EQ(r.failed.front(), "k00001");  // sorted
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.reclaimed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.reclaimed_count, 2u);
  EXPECT_EQ(r.reclaimed_bytes, 15u);
  EXPECT_TRUE(r.apply);
}

}  // namespace
}  // namespace tavro::store
