// The reusable-table lookup and the freshness records, on both catalog
// backends over a local root: which ready table a producer may reuse (and
// in which order ties fall), which tables derive from an input, and whether
// a table is stale against its definition and its sources.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "db/catalog/testing/catalog_test_support.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/store/artifact/freshness.h"
#include "db/store/artifact/reusable_table.h"
#include "db/store/testing/store_test_env.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;
using catalog::testing::Backend;

constexpr std::string_view kHash = "def-1";

struct TableSpec {
  std::string name;
  std::string created_at = "2024-01-01T00:00:00.000000Z";
  std::optional<std::string> anchors = "[]";
  std::optional<std::string> definition = std::string(kHash);
  std::optional<TenantId> tenant{};
  std::string status = "ready";
  std::string kind = "statement";
  bool object = true;  // its Parquet object exists
};

std::string anchors_json(std::vector<InputAnchor> anchors) {
  return InputAnchor::list_to_json(anchors);
}

class FreshnessTest : public ::testing::TestWithParam<Backend> {
 protected:
  FreshnessTest() : place_(GetParam()) {}
  void SetUp() override {
    dir_ = fs::canonical(fs::temp_directory_path()) / ("fresh-" + storage::testing::unique_name());
    fs::create_directories(dir_);
    registry_ = testing::registry_for("file://" + dir_.string());
    catalog_.emplace(place_.open_migrated());
  }
  void TearDown() override {
    catalog_->close();
    fs::remove_all(dir_);
  }
  catalog::TenantCatalog tc(std::optional<TenantId> tenant = std::nullopt) const {
    return catalog::TenantCatalog(*catalog_, db::TenantBinding::make(tenant));
  }
  std::string url_of(const std::string& name) const {
    return fmt::format("file://{}/{}.parquet", dir_.string(), name);
  }
  void add(const TableSpec& t) {
    catalog::CatalogArgs a;
    using V = catalog::CatalogValue;
    auto opt = [](const std::optional<std::string>& s) {
      return s ? V::text(*s) : V::null(catalog::CatalogNullKind::Text);
    };
    a.push(V::text(t.name));
    a.push(V::text(url_of(t.name)));
    a.push(V::text(t.status));
    a.push(V::text(t.created_at));
    a.push(t.tenant ? V::text(t.tenant->to_string()) : V::null(catalog::CatalogNullKind::Text));
    a.push(V::text(t.kind));
    a.push(opt(t.definition));
    a.push(opt(t.anchors));
    catalog::testing::exec(
        *catalog_,
        "INSERT INTO result_tables (table_name, source_id, parquet_path, status, created_at, "
        "tenant_id, kind, definition_hash, input_anchors_json) VALUES ($1, 'src', $2, $3, $4, $5, "
        "$6, $7, $8)",
        a);
    if (t.object) std::ofstream(dir_ / (t.name + ".parquet")) << "PAR1";
  }
  std::vector<std::string> names(const Result<std::vector<catalog::ResultTableRow>>& rows) {
    std::vector<std::string> out;
    EXPECT_TRUE(rows) << rows.error().display();
    if (rows)
      for (const auto& r : *rows) out.push_back(r.table_name);
    return out;
  }
  std::optional<std::string> reusable(const std::vector<InputAnchor>& anchors,
                                      std::optional<TenantId> tenant = std::nullopt) {
    auto r = find_reusable_table(tc(tenant), *registry_, kHash, anchors);
    EXPECT_TRUE(r) << r.error().display();
    if (!r || !*r) return std::nullopt;
    return (*r)->table_name;
  }

  catalog::testing::CatalogPlace place_;
  std::optional<catalog::Catalog> catalog_;
  fs::path dir_;
  std::shared_ptr<storage::StorageRegistry> registry_;
};

const InputAnchor kX = InputAnchor::result_digest("x", "dx");
const InputAnchor kY{"y", "7", AnchorKind::SourceVersion};

TEST_P(FreshnessTest, LookupMatchesDefinitionAndAnchorSetNewestFirst) {
  add({.name = "older",
       .created_at = "2024-01-01T00:00:00.000000Z",
       .anchors = anchors_json({kY, kX})});
  add({.name = "newer",
       .created_at = "2024-02-01T00:00:00.000000Z",
       .anchors = anchors_json({kX, kY})});
  // Equal stamps fall by name, as bytes: "t_a" (0x61) above "t_B" (0x42),
  // whatever the catalog's collation would say.
  add({.name = "t_B", .created_at = "2024-03-01T00:00:00.000000Z", .anchors = anchors_json({kX})});
  add({.name = "t_a", .created_at = "2024-03-01T00:00:00.000000Z", .anchors = anchors_json({kX})});
  add({.name = "untracked", .anchors = std::nullopt});
  add({.name = "other_def", .anchors = anchors_json({kX}), .definition = "def-2"});
  add({.name = "building", .anchors = anchors_json({kX}), .status = "building"});
  add({.name = "empty", .created_at = "2023-01-01T00:00:00.000000Z"});

  struct Case {
    std::vector<InputAnchor> anchors;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{kX, kY}, {"newer", "older"}},
      {{kX}, {"t_a", "t_B"}},
      {{}, {"empty"}},
      {{kX, kY, InputAnchor::unpinned_at_instant("now", "2024-01-01T00:00:00Z")}, {}},
      {{kY}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(InputAnchor::list_to_json(c.anchors));
    EXPECT_EQ(names(matching_ready_tables(tc(), kHash, c.anchors)), c.want);
  }
  EXPECT_EQ(reusable({kX}), "t_a");
  // The newest one's object is gone: the next one is reused, then none.
  fs::remove(dir_ / "t_a.parquet");
  EXPECT_EQ(reusable({kX}), "t_B");
  fs::remove(dir_ / "t_B.parquet");
  EXPECT_EQ(reusable({kX}), std::nullopt);
}

TEST_P(FreshnessTest, LookupSeesOwnAndGlobalTablesOnlyAndFailsOnABadAnchorList) {
  const auto a = catalog::testing::tenant_a(), b = catalog::testing::tenant_b();
  add({.name = "of_b", .created_at = "2024-05-01T00:00:00.000000Z", .tenant = b});
  add({.name = "global", .created_at = "2024-01-01T00:00:00.000000Z"});
  EXPECT_EQ(reusable({}, a), "global");
  EXPECT_EQ(reusable({}, b), "of_b");
  add({.name = "garbled", .anchors = R"([{"source":"x"}])", .tenant = a});
  auto r = find_reusable_table(tc(a), *registry_, kHash, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TavroError::Kind::Json);
  // A path that is no storage URL ends the lookup rather than skipping.
  catalog::testing::exec(*catalog_, "DELETE FROM result_tables WHERE table_name = 'garbled'");
  catalog::testing::exec(*catalog_,
                         "UPDATE result_tables SET parquet_path = 'bogus://x' WHERE table_name = "
                         "'of_b'");
  auto bad = find_reusable_table(tc(b), *registry_, kHash, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TavroError::Kind::Storage);
}

TEST_P(FreshnessTest, DependentsMatchTheSourceExactly) {
  const InputAnchor odd{"a%b_c", "d", AnchorKind::ResultDigest};
  add({.name = "exact",
       .created_at = "2024-01-01T00:00:00.000000Z",
       .anchors = anchors_json({odd, InputAnchor{"a%b_c", "t", AnchorKind::UnpinnedAtInstant}})});
  add({.name = "lookalike",
       .created_at = "2024-01-02T00:00:00.000000Z",
       .anchors = anchors_json({InputAnchor{"aXbYc", "d", AnchorKind::ResultDigest}})});
  add({.name = "case",
       .created_at = "2024-01-03T00:00:00.000000Z",
       .anchors = anchors_json({InputAnchor{"A%B_C", "d", AnchorKind::ResultDigest}})});
  auto edges = direct_dependent_edges(tc(), std::nullopt, "a%b_c");
  ASSERT_OK(edges);
  EXPECT_EQ(*edges,
            (std::vector<DependentEdge>{{"a%b_c", "exact", AnchorKind::ResultDigest},
                                        {"a%b_c", "exact", AnchorKind::UnpinnedAtInstant}}));
}

TEST_P(FreshnessTest, LineageWalksEachTableOnceAndStopsAtACycle) {
  auto feeds = [](std::vector<std::string> sources) {
    std::vector<InputAnchor> a;
    for (auto& s : sources) a.push_back({s, "d", AnchorKind::ResultDigest});
    return anchors_json(a);
  };
  // Diamond A -> B, C -> D; and a loop below: E -> F -> G -> F.
  add({.name = "b", .created_at = "2024-01-01T00:00:01.000000Z", .anchors = feeds({"a"})});
  add({.name = "c", .created_at = "2024-01-01T00:00:02.000000Z", .anchors = feeds({"a"})});
  add({.name = "d", .created_at = "2024-01-01T00:00:03.000000Z", .anchors = feeds({"b", "c"})});
  add({.name = "f", .anchors = feeds({"e", "g"})});
  add({.name = "g", .anchors = feeds({"f"})});
  add({.name = "self", .anchors = feeds({"self"})});
  // R -> A -> R: the edge back meets R on the path.
  add({.name = "loop_a", .anchors = feeds({"loop_r"})});
  add({.name = "loop_r", .anchors = feeds({"loop_a"})});
  auto diamond = walk_dependent_edges(tc(), std::nullopt, "a");
  ASSERT_OK(diamond);
  EXPECT_EQ(*diamond, (std::vector<DependentEdge>{{"a", "b", AnchorKind::ResultDigest},
                                                  {"b", "d", AnchorKind::ResultDigest},
                                                  {"a", "c", AnchorKind::ResultDigest},
                                                  {"c", "d", AnchorKind::ResultDigest}}));
  struct Case {
    std::string root;
    std::string cycle_at;
  };
  for (const Case& c : {Case{"e", "f"}, Case{"self", "self"}, Case{"loop_r", "loop_r"}}) {
    auto r = walk_dependent_edges(tc(), std::nullopt, c.root);
    ASSERT_FALSE(r) << c.root;
    EXPECT_EQ(r.error().display(),
              fmt::format("dependency cycle in derives-from lineage at table `{}`", c.cycle_at));
  }
  auto none = walk_dependent_edges(tc(), std::nullopt, "d");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(FreshnessTest, WalkAnswersForTheGivenTenantWhateverScopeItRunsIn) {
  const auto a = catalog::testing::tenant_a(), b = catalog::testing::tenant_b();
  const auto feeds = [](std::string source) {
    return anchors_json({InputAnchor{std::move(source), "d", AnchorKind::ResultDigest}});
  };
  // A shared table with one derived table per tenant, each derived further
  // by its own tenant, and a shared table below A's.
  add({.name = "a1",
       .created_at = "2024-01-01T00:00:01.000000Z",
       .anchors = feeds("shared"),
       .tenant = a});
  add({.name = "b1",
       .created_at = "2024-01-01T00:00:02.000000Z",
       .anchors = feeds("shared"),
       .tenant = b});
  add({.name = "b2",
       .created_at = "2024-01-01T00:00:03.000000Z",
       .anchors = feeds("b1"),
       .tenant = b});
  add({.name = "g1", .created_at = "2024-01-01T00:00:04.000000Z", .anchors = feeds("a1")});
  const auto dependents = [&](const std::optional<TenantId>& tenant) {
    auto edges = walk_dependent_edges(tc(), tenant, "shared");
    EXPECT_TRUE(edges) << edges.error().display();
    std::string out;
    if (edges)
      for (const auto& e : *edges) out += (out.empty() ? "" : ",") + e.input + ">" + e.dependent;
    return out;
  };
  struct Case {
    std::optional<TenantId> tenant;
    std::optional<TenantId> scope;  // the tenant scope the walk runs in
    std::string want;
  };
  const Case cases[] = {
      {a, std::nullopt, "shared>a1,a1>g1"},
      {b, std::nullopt, "shared>b1,b1>b2"},
      {std::nullopt, std::nullopt, ""},
      // The scope of the thread names another tenant: the walk still
      // answers for the one it was given, at every step.
      {a, b, "shared>a1,a1>g1"},
      {b, a, "shared>b1,b1>b2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(catalog::testing::tenant_label(c.tenant) + " in scope " +
                 catalog::testing::tenant_label(c.scope));
    db::TenantScope scope(c.scope);
    EXPECT_EQ(dependents(c.tenant), c.want);
  }
}

TEST_P(FreshnessTest, StaleWhenASourceMovedFreshOtherwise) {
  // The current content digest of each upstream table.
  std::map<std::string, std::string> current;
  add({.name = "up2"});
  const CurrentDigest digest = [&](const catalog::ResultTableRow& r) -> Result<std::string> {
    return current.at(r.table_name);
  };
  auto row_with = [&](std::optional<std::string> def, std::optional<std::string> anchors) {
    catalog::ResultTableRow r;
    r.table_name = "derived";
    r.definition_hash = std::move(def);
    r.input_anchors_json = std::move(anchors);
    return r;
  };
  const InputAnchor on1{"up1", "d1", AnchorKind::ResultDigest};
  const InputAnchor on2{"up2", "d2", AnchorKind::ResultDigest};
  using SR = StaleReason;
  struct Case {
    std::string what;
    catalog::ResultTableRow row;
    std::function<void()> move;
    Staleness want;
  };
  const std::vector<Case> cases = {
      {"unchanged", row_with("h", anchors_json({on1, on2})), [] {}, {Staleness::Fresh{}}},
      {"no definition recorded",
       row_with(std::nullopt, anchors_json({on1})),
       [&] { current["up1"] = "moved"; },
       {Staleness::Untracked{}}},
      {"source moved",
       row_with("h", anchors_json({on1, on2})),
       [&] { current["up2"] = "d2b"; },
       {Staleness::Stale{{SR{SR::InputChanged{"up2", "d2", "d2b"}}}}}},
      {"definition changed and source gone",
       row_with("old", anchors_json({on1, on2})),
       [&] {
         catalog::testing::exec(*catalog_, "DELETE FROM result_tables WHERE table_name = 'up1'");
       },
       {Staleness::Stale{{SR{SR::DefinitionChanged{"old", "h"}}, SR{SR::InputGone{"up1"}}}}}},
      {"an unchecked source",
       row_with("h", anchors_json({kY})),
       [] {},
       {Staleness::Indeterminate{{"y"}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add({.name = "up1"});
    current = {{"up1", "d1"}, {"up2", "d2"}};
    c.move();
    auto v = staleness_of(tc(), c.row, "h", digest);
    ASSERT_OK(v);
    EXPECT_EQ(*v, c.want);
    catalog::testing::exec(*catalog_, "DELETE FROM result_tables WHERE table_name = 'up1'");
  }
  // An upstream of another tenant is gone for this caller.
  add({.name = "up1", .tenant = catalog::testing::tenant_b()});
  auto v = staleness_of(tc(catalog::testing::tenant_a()), row_with("h", anchors_json({on1})), "h",
                        digest);
  ASSERT_OK(v);
  EXPECT_EQ(*v, (Staleness{Staleness::Stale{{SR{SR::InputGone{"up1"}}}}}));
}

TEST_P(FreshnessTest, RecordedMaterializationErrorsNameTheirUse) {
  add({.name = "bare"});
  catalog::ResultTableRow row;
  row.table_name = "bare";
  row.parquet_path = url_of("bare");
  auto missing = recorded_materialization(*registry_, row);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "result table `bare` has no recorded materialization manifest");
  auto replay = materialized_descriptor_of(*registry_, row);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().display(),
            "table `bare` has no engine-recomputable producer and cannot be recomputed");
}

INSTANTIATE_TEST_SUITE_P(Catalogs, FreshnessTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace tavro::store
