// A table that CREATE TABLE … AS writes lies in objects of the store's
// fragment size, listed by the first version it is published with: its
// first UPDATE or DELETE writes again only the objects holding a matched
// row, and a crash before the publish never leaves the first object
// promoted alone.

#include <gtest/gtest.h>

#include <duckdb.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/store/manifest/attestation.h"
#include "db/store/recovery/live_objects.h"
#include "db/store/testing/duckdb_reference.h"
#include "db/store/testing/statement_road_fixture.h"
#include "db/store/write/object_names.h"
#include "db/store/write/result_table_sink.h"

namespace tavro::store {
namespace {

using catalog::testing::Backend;
using db::testing::kA;
using testing::reference_changed;
using testing::reference_rows;
using testing::StatementRoadTest;

constexpr std::uint64_t kPiece = 10;

class CtasFragmentsTest : public StatementRoadTest {
 protected:
  CtasFragmentsTest() {
    table_fragment_rows_ = kPiece;
    // No merge of the small fragments the steps leave.
    merge_policy_ = FragmentMergePolicy{1, 1000};
  }
};
INSTANTIATE_TEST_SUITE_P(Both, CtasFragmentsTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(CtasFragmentsTest, ChangesOfATableMadeByAQueryRewriteOnlyThePiecesTheyTouch) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  struct Step {
    const char* sql;
    // Pieces holding a matched row when the table has several; -1 when
    // the steps before make it vary.
    int touched;
  };
  // Piece j first holds n in [10j, 10j + 10).
  const std::vector<Step> steps = {
      {"UPDATE t SET s = 'u' WHERE n = 15", 1},
      {"DELETE FROM t WHERE n IN (3, 27)", 2},
      {"UPDATE t SET s = u.s FROM (VALUES (31, 'j')) u(n, s) WHERE t.n = u.n", 1},
      {"DELETE FROM t WHERE n = 12345", 0},
      {"UPDATE t SET n = n + 1000 WHERE k = 1 AND n >= 20", -1},
      {"DELETE FROM t WHERE k = 2", -1},
      {"DELETE FROM t", -1},
  };
  for (const int rows : {7, 10, 35}) {
    SCOPED_TRACE(fmt::format("{} rows", rows));
    duckdb::DuckDB reference_db(nullptr);
    duckdb::Connection reference(reference_db);
    const std::string query = fmt::format(
        "SELECT CAST(i AS BIGINT) AS n, CAST(i % 3 AS BIGINT) AS k, 's' || i AS s "
        "FROM range(0, {}) r(i) ORDER BY i",
        rows);
    ASSERT_EQ(run(*a, "CREATE TABLE t AS " + query), "");
    ASSERT_FALSE(reference.Query("CREATE TABLE t AS " + query)->HasError());
    const std::size_t pieces = (static_cast<std::size_t>(rows) + kPiece - 1) / kPiece;
    const auto first = current_fragments("t");
    if (pieces == 1) {
      // Rows that fit one piece stay one object, as the table always was.
      EXPECT_FALSE(row("t")->current_version);
    } else {
      ASSERT_EQ(first.size(), pieces);
      EXPECT_EQ(first.front().url, row("t")->parquet_path);
      std::uint64_t listed = 0;
      for (const auto& f : first) listed += f.rows;
      EXPECT_EQ(listed, static_cast<std::uint64_t>(rows));
      EXPECT_EQ(first.back().rows, static_cast<std::uint64_t>(rows) - kPiece * (pieces - 1));
    }
    EXPECT_EQ(sql_rows(*a, "SELECT n, k, s FROM tavro.t"),
              reference_rows(reference, "SELECT n, k, s FROM t"));

    for (const auto& step : steps) {
      SCOPED_TRACE(step.sql);
      const auto before = current_fragments("t");
      const auto version = row("t")->current_version;
      const auto rows_before = version_rows("t", version);
      const auto files_before = files();
      const std::int64_t changed = reference_changed(reference, step.sql);
      expect_change(*a, step.sql, changed, "");
      EXPECT_EQ(sql_rows(*a, "SELECT n, k, s FROM tavro.t"),
                reference_rows(reference, "SELECT n, k, s FROM t"));
      EXPECT_EQ(row("t")->row_count, reference_changed(reference, "SELECT count(*) FROM t"));
      if (changed == 0) {
        EXPECT_EQ(row("t")->current_version, version);
        continue;
      }
      // The version it built on still reads as it did.
      EXPECT_EQ(version_rows("t", version), rows_before);
      if (pieces == 1) continue;
      const auto after = current_fragments("t");
      const std::set<std::string> kept = [&] {
        std::set<std::string> out;
        for (const auto& f : after) out.insert(f.url);
        return out;
      }();
      std::size_t carried = 0;
      for (const auto& f : before) carried += kept.count(f.url);
      EXPECT_EQ(after.size(), carried + 1);
      if (step.touched > 0) {
        EXPECT_EQ(carried, before.size() - static_cast<std::size_t>(step.touched));
        // What the change wrote: its data object, of the touched pieces'
        // rows, and its manifest; nothing else.
        std::set<std::string> added;
        for (const auto& f : files())
          if (!files_before.contains(f)) added.insert(f);
        const std::string stem = row("t")->parquet_path.substr(root_.size() + 1, std::string::npos);
        const std::string base = stem.substr(0, stem.size() - std::string(".parquet").size());
        const auto v = *row("t")->current_version;
        EXPECT_EQ(added, (std::set<std::string>{fmt::format("{}__v{}.parquet", base, v),
                                                fmt::format("{}__v{}.version.json", base, v)}));
        EXPECT_LE(after.back().rows, kPiece * static_cast<std::uint64_t>(step.touched));
      }
    }
    ASSERT_EQ(run(*a, "DROP TABLE t"), "");
  }
}

// A replacement written in pieces takes the replaced table's name with its
// first version, and reads and changes under that name.
TEST_P(CtasFragmentsTest, AReplacementWrittenInPiecesIsPublishedUnderTheReplacedName) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  ASSERT_EQ(run(*a, "CREATE TABLE t AS SELECT 1 AS n"), "");
  ASSERT_EQ(run(*a, "CREATE OR REPLACE TABLE t AS SELECT i AS n FROM range(0, 25) r(i)"), "");
  ASSERT_EQ(current_fragments("t").size(), 3u);
  EXPECT_EQ(sql_rows(*a, "SELECT count(*), sum(n) FROM tavro.t"), "25|300");
  ASSERT_EQ(run(*a, "DELETE FROM t WHERE n = 24"), "");
  EXPECT_EQ(sql_rows(*a, "SELECT count(*), sum(n) FROM tavro.t"), "24|276");
  EXPECT_EQ(current_fragments("t").size(), 3u);
}

// A building table whose rows went into several objects is published only
// with the version listing them: recovery never promotes its first object
// alone, even once it is attested, and reconcile keeps every piece while
// the writer holds the table.
TEST_P(CtasFragmentsTest, APartlyPublishedTableIsNeverPromotedWithItsFirstPieceAlone) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  db::TenantScope scope(kA);
  NewResultTable q;
  q.table_name = "p";
  q.source_id = "p";
  auto begun = store_->begin_table(q);
  ASSERT_TRUE(begun) << begun.error().display();
  auto plan = a->query_arrow("SELECT i AS n FROM range(0, 25) r(i)");
  ASSERT_TRUE(plan) << plan.error().display();
  auto summary =
      ResultTableSink(SinkShape{SinkShape::Rows{kPiece}}, *store_, **begun, std::move(*plan))
          .finalize();
  ASSERT_TRUE(summary) << summary.error().display();
  ASSERT_EQ(summary->fragments.size(), 3u);
  EXPECT_EQ(summary->rows, 25u);
  // As a writer killed after its attestation leaves it.
  ASSERT_TRUE(attest_table(*registry_, (*begun)->object_url(), {},
                           testing::finish_inputs().descriptor, testing::finish_inputs().env));
  const auto building = row("p");
  ASSERT_TRUE(building && building->status == "building");

  auto cls = classify_building_table(*store_, *building);
  ASSERT_TRUE(cls) << cls.error().display();
  EXPECT_EQ(cls->kind, BuildingClass::Kind::Reap);
  auto live = table_live_objects(*store_, {}, {*building});
  ASSERT_TRUE(live) << live.error().display();
  for (const auto& f : summary->fragments) {
    auto key = relative_object_key(store_->root_text(), f.url);
    ASSERT_TRUE(key);
    EXPECT_TRUE(live->contains(*key)) << *key;
  }
  ASSERT_TRUE((*begun)->abort());
}

}  // namespace
}  // namespace tavro::store
