// Many small INSERTs into one table: the small fragments they add are
// merged once there are more than the policy allows, every row stays
// exactly once (the masks of embedding tables applied), a reader of a
// version the merge superseded still reads it, and reconcile past the
// grace retires the superseded versions and the objects only they listed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/catalog/repo/version_repo.h"
#include "db/store/recovery/reconcile_report.h"
#include "db/store/testing/statement_road_fixture.h"

namespace tavro::store {
namespace {

using catalog::testing::Backend;
using db::testing::kA;
using testing::StatementRoadTest;

class SmallInsertsTest : public StatementRoadTest {
 protected:
  SmallInsertsTest() {
    // The shortest lease an applying reconcile accepts as its grace.
    lease_ = catalog::LeaseTiming{catalog::Duration::seconds(1), catalog::Duration::millis(250)};
    merge_policy_ = FragmentMergePolicy{16, 3};
  }

  std::size_t fragments(const std::string& table) {
    auto r = row(table);
    if (!r || !r->current_version) return 0;
    auto ready = store_->resolve_ready_version(*r, *r->current_version);
    return ready ? ready->manifest->fragments.size() : 0;
  }

  std::size_t files_ending(const std::string& suffix) const {
    std::size_t n = 0;
    for (const auto& f : files()) n += f.ends_with(suffix);
    return n;
  }

  // Reconcile passes until the table keeps only its current version, or
  // the deadline: a version is retired once its successor is older than
  // the grace.
  void reconcile_until_one_version(const std::string& table) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto report =
          db::run_unscoped([&] { return store_->reconcile_all_tenants(lease_.duration, true); });
      ASSERT_TRUE(report) << report.error().display();
      auto listed = db::run_unscoped([&] {
        return catalog::VersionRepo(catalog::TenantCatalog(c(), binding_)).list_versions(table);
      });
      ASSERT_TRUE(listed) << listed.error().display();
      const auto ready = std::count_if(listed->begin(), listed->end(),
                                       [](const auto& v) { return v.status == "ready"; });
      if (ready == 1 && files_ending(".version.json") == 1) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << ready << " ready versions, " << files_ending(".version.json") << " manifests";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};
INSTANTIATE_TEST_SUITE_P(Both, SmallInsertsTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(SmallInsertsTest, SmallInsertsAreMergedAndOldVersionsRetired) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  ASSERT_EQ(run(*a, "CREATE TABLE t AS SELECT i AS n, 'x' AS s FROM range(40) r(i)"), "");
  std::int64_t sum = 39 * 40 / 2, count = 40;
  std::optional<std::int64_t> before_merges;
  std::string rows_before;
  for (int k = 0; k < 40; ++k) {
    const std::int64_t n = 1000 + 2 * k;
    ASSERT_EQ(run(*a, fmt::format("INSERT INTO t VALUES ({}, 'y'), ({}, 'y')", n, n + 1)), "") << k;
    sum += 2 * n + 1;
    count += 2;
    // The table's object, merged fragments of at least 16 rows, and at
    // most three small ones.
    EXPECT_LE(fragments("t"), 1u + static_cast<std::size_t>(count / 16) + 3u) << k;
    if (k == 1) {
      before_merges = row("t")->current_version;
      rows_before = version_rows("t", before_merges);
    }
  }
  EXPECT_EQ(sql_rows(*a, "SELECT count(*), sum(n), count(DISTINCT n) FROM tavro.t"),
            fmt::format("{}|{}|{}", count, sum, count));
  // A reader that resolved a version before the merges still reads it,
  // through a reconcile whose grace has not run out.
  ASSERT_TRUE(before_merges);
  auto early = db::run_unscoped(
      [&] { return store_->reconcile_all_tenants(catalog::Duration::seconds(60), true); });
  ASSERT_TRUE(early) << early.error().display();
  EXPECT_EQ(version_rows("t", before_merges), rows_before);

  reconcile_until_one_version("t");
  EXPECT_EQ(sql_rows(*a, "SELECT count(*), sum(n), count(DISTINCT n) FROM tavro.t"),
            fmt::format("{}|{}|{}", count, sum, count));
  // The data objects left are those the current version lists.
  EXPECT_EQ(files_ending(".parquet") - files_ending(".deletes.parquet"), fragments("t"));
}

// A table written small is merged with its inserts: its current version
// then lists one object fewer, while the table's object itself stays for
// as long as the table does.
TEST_P(SmallInsertsTest, ASmallTablesObjectIsMergedWithItsInserts) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  ASSERT_EQ(run(*a, "CREATE TABLE t AS SELECT i AS n FROM range(5) r(i)"), "");
  const std::string object = row("t")->parquet_path;
  std::int64_t sum = 10, count = 5;
  bool folded = false;
  for (int k = 0; k < 8; ++k) {
    const std::int64_t n = 100 + k;
    ASSERT_EQ(run(*a, fmt::format("INSERT INTO t VALUES ({})", n)), "") << k;
    sum += n;
    count += 1;
    EXPECT_EQ(sql_rows(*a, "SELECT count(*), sum(n), count(DISTINCT n) FROM tavro.t"),
              fmt::format("{}|{}|{}", count, sum, count))
        << k;
    auto r = row("t");
    auto ready = store_->resolve_ready_version(*r, *r->current_version);
    ASSERT_TRUE(ready) << ready.error().display();
    const auto& listed = ready->manifest->fragments;
    const bool lists_object = std::any_of(listed.begin(), listed.end(),
                                          [&](const FragmentRef& f) { return f.url == object; });
    // Once merged away, the object is never listed again.
    EXPECT_FALSE(folded && lists_object) << k;
    folded = folded || !lists_object;
    EXPECT_LE(listed.size(), 4u) << k;
  }
  EXPECT_TRUE(folded);
  reconcile_until_one_version("t");
  EXPECT_EQ(sql_rows(*a, "SELECT count(*), sum(n), count(DISTINCT n) FROM tavro.t"),
            fmt::format("{}|{}|{}", count, sum, count));
  EXPECT_EQ(files_ending(".parquet") - files_ending(".deletes.parquet"), fragments("t") + 1);
}

TEST_P(SmallInsertsTest, MergesKeepEveryLiveRowOfAnEmbeddingTable) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  write_embedding_table("e", 3);
  std::map<std::string, std::string> model = {{"r0", "s"}, {"r1", "s"}, {"r2", "s"}};
  auto expected = [&] {
    std::vector<std::string> lines;
    for (const auto& [id, source] : model) lines.push_back(id + "|" + source);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : ",") + l;
    return out;
  };
  for (int i = 0; i < 24; ++i) {
    const std::string id = fmt::format("n{:02}", i);
    std::string sql = fmt::format(
        "INSERT INTO e (_row_id, _source_id, vector) VALUES ('{}', 's', [{}.0, 1.0])", id, i);
    ASSERT_EQ(run(*a, sql), "") << sql;
    model[id] = "s";
    if (i % 3 == 2) {
      const std::string gone = i == 2 ? "r1" : fmt::format("n{:02}", i - 1);
      sql = fmt::format("DELETE FROM e WHERE _row_id = '{}'", gone);
      ASSERT_EQ(run(*a, sql), "") << sql;
      model.erase(gone);
    }
    if (i % 4 == 3) {
      const std::string changed = fmt::format("n{:02}", i - 3);
      sql = fmt::format("UPDATE e SET _source_id = 'u{}' WHERE _row_id = '{}'", i, changed);
      ASSERT_EQ(run(*a, sql), "") << sql;
      if (model.contains(changed)) model[changed] = fmt::format("u{}", i);
    }
    ASSERT_EQ(sql_rows(*a, "SELECT _row_id, _source_id FROM tavro.e"), expected()) << i;
  }
  EXPECT_LE(fragments("e"), 1u + 2u + 3u);
  reconcile_until_one_version("e");
  EXPECT_EQ(sql_rows(*a, "SELECT _row_id, _source_id FROM tavro.e"), expected());
  EXPECT_EQ(row("e")->row_count, static_cast<std::int64_t>(model.size()));
}

}  // namespace
}  // namespace tavro::store
