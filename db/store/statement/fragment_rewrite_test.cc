// UPDATE and DELETE of a table whose rows have no id, over versions of
// several fragments: each change writes again only the fragments holding a
// row it matched, lists every other fragment's object as it was, and
// leaves the rows the same statements leave in an ordinary engine table.

#include <gtest/gtest.h>

#include <duckdb.hpp>

#include <filesystem>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/store/testing/duckdb_reference.h"
#include "db/store/testing/statement_road_fixture.h"

namespace tavro::store {
namespace {

using catalog::testing::Backend;
using db::testing::kA;
using testing::reference_changed;
using testing::reference_rows;
using testing::StatementRoadTest;
namespace fs = std::filesystem;

class FragmentRewriteTest : public StatementRoadTest {
 protected:
  // Every INSERT stays a fragment of its own.
  FragmentRewriteTest() { merge_policy_ = FragmentMergePolicy{1, 1000}; }

  std::vector<std::string> fragment_urls(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& f : current_fragments(table)) out.push_back(f.url);
    return out;
  }
};
INSTANTIATE_TEST_SUITE_P(Both, FragmentRewriteTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(FragmentRewriteTest, ChangesRewriteOnlyTheFragmentsTheyTouch) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  struct Step {
    const char* sql;
    // Fragments holding a matched row, over 4 or more; -1 when the layout
    // makes it vary.
    int touched;
  };
  // Fragment j first holds n in [10j, 10j + 10).
  const std::vector<Step> steps = {
      {"UPDATE t SET s = 'u' WHERE n = 15", 1},
      {"UPDATE t SET s = u.s FROM (VALUES (35, 'j'), (36, 'k')) u(n, s) WHERE t.n = u.n", 1},
      {"DELETE FROM t WHERE n IN (3, 27)", 2},
      {"DELETE FROM t WHERE n = 12345", 0},
      {"UPDATE t SET n = n + 1000, s = s || 'v' WHERE k = 1 AND n >= 20", -1},
      {"UPDATE t SET k = NULL WHERE n < 4", 1},
      // A row whose condition is NULL is kept.
      {"DELETE FROM t WHERE k = 0", -1},
      {"UPDATE t SET s = 'w' WHERE n = 1", 1},
      {"DELETE FROM t", -1},
  };
  for (const int fragments : {1, 4, 20}) {
    SCOPED_TRACE(fmt::format("{} fragments", fragments));
    duckdb::DuckDB reference_db(nullptr);
    duckdb::Connection reference(reference_db);
    const auto rows_of = [](int from) {
      return fmt::format(
          "SELECT CAST(i AS BIGINT) AS n, CAST(i % 3 AS BIGINT) AS k, 's' || i AS s "
          "FROM range({}, {}) r(i)",
          from, from + 10);
    };
    ASSERT_EQ(run(*a, "CREATE TABLE t AS " + rows_of(0)), "");
    ASSERT_FALSE(reference.Query("CREATE TABLE t AS " + rows_of(0))->HasError());
    for (int j = 1; j < fragments; ++j) {
      ASSERT_EQ(run(*a, "INSERT INTO t " + rows_of(10 * j)), "");
      ASSERT_FALSE(reference.Query("INSERT INTO t " + rows_of(10 * j))->HasError());
    }
    if (fragments > 1) {
      ASSERT_EQ(fragment_urls("t").size(), static_cast<std::size_t>(fragments));
    }

    for (const auto& step : steps) {
      SCOPED_TRACE(step.sql);
      const auto before = fragment_urls("t");
      const auto version = row("t")->current_version;
      const auto rows_before = version_rows("t", version);
      const std::int64_t changed = reference_changed(reference, step.sql);
      expect_change(*a, step.sql, changed, "");
      EXPECT_EQ(sql_rows(*a, "SELECT n, k, s FROM tavro.t"),
                reference_rows(reference, "SELECT n, k, s FROM t"));
      EXPECT_EQ(row("t")->row_count, reference_changed(reference, "SELECT count(*) FROM t"));
      const auto after = fragment_urls("t");
      if (changed == 0) {
        EXPECT_EQ(row("t")->current_version, version);
        continue;
      }
      if (!version) continue;  // the table's own object is its only fragment
      // Every fragment not written again is listed as the same object, and
      // the version adds exactly one.
      const std::set<std::string> kept(after.begin(), after.end());
      std::size_t carried = 0;
      for (const auto& url : before) carried += kept.count(url);
      EXPECT_EQ(after.size(), carried + 1);
      if (fragments > 1 && step.touched > 0) {
        EXPECT_EQ(carried, before.size() - step.touched);
      }
      // The version it built on still reads as it did.
      EXPECT_EQ(version_rows("t", version), rows_before);
      for (const auto& url : before) EXPECT_TRUE(object_exists(url)) << url;
    }
    ASSERT_EQ(run(*a, "DROP TABLE t"), "");
  }
}

// A condition on the fragment column alone is decided before the scan:
// the objects of the fragments it rules out are never opened, so reads of
// the others succeed with one of those objects gone.
TEST_P(FragmentRewriteTest, AConditionOnTheFragmentColumnSkipsTheOtherFragments) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  ASSERT_EQ(run(*a, "CREATE TABLE t AS SELECT i AS n FROM range(0, 10) r(i)"), "");
  for (int j = 1; j < 5; ++j)
    ASSERT_EQ(
        run(*a, fmt::format("INSERT INTO t SELECT i FROM range({}, {}) r(i)", 10 * j, 10 * j + 10)),
        "");
  const auto urls = fragment_urls("t");
  ASSERT_EQ(urls.size(), 5u);
  ASSERT_TRUE(fs::remove(urls[2].substr(std::string("file://").size())));
  struct Case {
    const char* sql;
    std::string rows;
  };
  const Case cases[] = {
      {"SELECT count(*), min(n) FROM tavro.t WHERE _tavro_fragment = 1", "10|10"},
      {"SELECT DISTINCT _tavro_fragment FROM tavro.t WHERE _tavro_fragment IN (0, 4)", "0,4"},
      {"SELECT count(*) FROM tavro.t WHERE _tavro_fragment >= 3 AND n % 2 = 0", "10"},
      {"SELECT count(*) FROM tavro.t WHERE _tavro_fragment = 99", "0"},
      {"SELECT count(*) FROM tavro.t WHERE _tavro_fragment NOT IN (2, 3) AND n < 15", "15"},
  };
  for (const auto& c : cases) EXPECT_EQ(sql_rows(*a, c.sql), c.rows) << c.sql;
  // A read that needs the missing object still fails.
  EXPECT_TRUE(sql_rows(*a, "SELECT count(*) FROM tavro.t WHERE _tavro_fragment = 2 OR n = 1")
                  .starts_with("ERROR"));
}

// A table column of the fragment column's name is the table's own: it reads
// the stored values, and a change of such a table still leaves the right
// rows.
TEST_P(FragmentRewriteTest, AColumnNamedLikeTheFragmentColumnIsTheTables) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  ASSERT_EQ(run(*a, "CREATE TABLE t AS SELECT i AS n, 7 AS _tavro_fragment FROM range(0, 3) r(i)"),
            "");
  ASSERT_EQ(run(*a, "INSERT INTO t VALUES (10, 0), (11, 1)"), "");
  ASSERT_EQ(run(*a, "UPDATE t SET n = n + 100 WHERE _tavro_fragment = 0"), "");
  ASSERT_EQ(run(*a, "DELETE FROM t WHERE n = 1"), "");
  EXPECT_EQ(sql_rows(*a, "SELECT n, _tavro_fragment FROM tavro.t"), "0|7,110|0,11|1,2|7");
  EXPECT_EQ(sql_rows(*a, "SELECT count(*) FROM tavro.t WHERE _tavro_fragment = 7"), "2");
}

// Skipping fragments keeps every fragment's place: the rows a deletion mask
// hides in one stay hidden, and the fragment column names the place in the
// version's list, not among the fragments read.
TEST_P(FragmentRewriteTest, SkippedFragmentsKeepThePlacesOfTheOthers) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  write_embedding_table("e", 3);
  for (const char* id : {"r8", "r9"})
    ASSERT_EQ(run(*a, fmt::format("INSERT INTO e (_row_id, _source_id, vector) VALUES ('{}', 's', "
                                  "[1.0, 2.0])",
                                  id)),
              "");
  ASSERT_EQ(run(*a, "DELETE FROM e WHERE _row_id IN ('r1', 'r8')"), "");
  ASSERT_EQ(fragment_urls("e").size(), 3u);
  struct Case {
    const char* where;
    std::string rows;
  };
  const Case cases[] = {
      {"_tavro_fragment >= 1", "r9|2"},
      {"_tavro_fragment = 2", "r9|2"},
      {"_tavro_fragment IN (0, 2)", "r0|0,r2|0,r9|2"},
      {"_tavro_fragment <> 1 AND _row_id <> 'r0'", "r2|0,r9|2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        sql_rows(*a, fmt::format("SELECT _row_id, _tavro_fragment FROM tavro.e WHERE {}", c.where)),
        c.rows)
        << c.where;
}

}  // namespace
}  // namespace tavro::store
