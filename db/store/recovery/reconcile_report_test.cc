// The reconcile pass's grace refusal, key classes and capped report.

#include "db/store/recovery/reconcile_report.h"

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

TEST(ReconcileKeys, ClassOfAKey) {
  const std::string tenant = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
  const std::string v4 = "0b8a3c2d-1e4f-4a5b-9c6d-7e8f9a0b1c2d";
  const std::string v1 = "0b8a3c2d-1e4f-1a5b-9c6d-7e8f9a0b1c2d";
  using K = ObjectClass::Kind;
  struct Case {
    std::string key;
    ObjectClass cls;
  };
  for (const Case& k : {
           Case{"_global/t.parquet", {K::TableData, {}}},
           Case{tenant + "/t.parquet", {K::TableData, {}}},
           Case{"other/t.parquet", {}},
           Case{"3F2B8C1E-9A4D-4E6F-8B7A-1C2D3E4F5A6B/t.parquet", {}},
           Case{"00000000-0000-0000-0000-000000000000/t.parquet", {}},
           Case{"models/_global/" + v4, {K::ModelArtifact, "_global"}},
           Case{"models/" + tenant + "/" + v4 + "/adapter.safetensors", {K::ModelArtifact, tenant}},
           Case{"models/_global/" + std::string("0B8A3C2D-1E4F-4A5B-9C6D-7E8F9A0B1C2D"), {}},
           Case{"models/_global/" + v1, {}},
           Case{"models/_global", {}},
           Case{"models", {}},
       }) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(classify_object_key(k.key), k.cls);
  }
  auto global = parse_tenant_segment("_global");
  ASSERT_TRUE(global);
  EXPECT_FALSE(*global);
  EXPECT_EQ(parse_tenant_segment(tenant).value().value().to_string(), tenant);
  EXPECT_FALSE(parse_tenant_segment("global"));
}

TEST(ReconcileAccumulator, CapsListsAndCreditsOnce) {
  ReconcileAccumulator acc;
  for (std::size_t i = 0; i < MAX_REPORT_ENTRIES; ++i)
    EXPECT_FALSE(
        acc.push_capped(ReportList::Deferred, fmt::format("k{:05}", MAX_REPORT_ENTRIES - i)));
  EXPECT_TRUE(acc.push_capped(ReportList::Deferred, "late"));
  acc.push_capped(ReportList::Unrecognized, "u");
  acc.credit_reclaimed({"a", "b", "unlisted"}, {{"a", 10}, {"b", 5}});
  acc.credit_reclaimed({"a"}, {{"a", 10}});
  EXPECT_TRUE(acc.credited("a"));
  EXPECT_FALSE(acc.credited("unlisted"));
  auto r = std::move(acc).finish("all", true);
  EXPECT_EQ(r.scope, "all");
  EXPECT_EQ(r.deferred.size(), MAX_REPORT_ENTRIES);
  EXPECT_EQ(r.deferred_count, MAX_REPORT_ENTRIES + 1);
  EXPECT_EQ(r.deferred.front(), "k00001");  // sorted
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.unrecognized, (std::vector<std::string>{"u"}));
  EXPECT_EQ(r.reclaimed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.reclaimed_count, 2u);
  EXPECT_EQ(r.reclaimed_bytes, 15u);
  EXPECT_TRUE(r.damaged_tables.empty());
  EXPECT_TRUE(r.apply);
}

TEST(ReconcileAccumulator, AFreshAccumulatorFinishesEmpty) {
  auto r = ReconcileAccumulator{}.finish("_global", false);
  EXPECT_EQ(r.reclaimed_count + r.deferred_count + r.damaged_tables_count + r.reclaimed_bytes, 0u);
  EXPECT_FALSE(r.truncated);
}

}  // namespace
}  // namespace tavro::store
