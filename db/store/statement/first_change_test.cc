// The first change of a table whose rows are named by `_row_id` and that
// never had a version (an embedding table as its sink wrote it): a DELETE
// or UPDATE hides rows of the table's own object, so its mask must be
// stored and read back, and every later version builds on it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/store/testing/statement_road_fixture.h"

namespace tavro::store {
namespace {

using catalog::testing::Backend;
using db::testing::kA;
using testing::StatementRoadTest;

class FirstChangeTest : public StatementRoadTest {};
INSTANTIATE_TEST_SUITE_P(Both, FirstChangeTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(FirstChangeTest, TheFirstChangeOfAnUnversionedTableHidesItsRows) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  struct Case {
    const char* first;
    std::string after_first;
    std::string after_more;  // after a later INSERT and a DELETE of r2
    std::int64_t rows_after_more;
  };
  const std::string start = "r0|s|[0, 0.25],r1|s|[1, 1.25],r2|s|[2, 2.25]";
  const Case cases[] = {
      {"DELETE FROM t WHERE _row_id = 'r1'", "r0|s|[0, 0.25],r2|s|[2, 2.25]",
       "r0|s|[0, 0.25],r9|s|[9, 9.5]", 2},
      {"UPDATE t SET _source_id = 'u' WHERE _row_id IN ('r0', 'r2')",
       "r0|u|[0, 0.25],r1|s|[1, 1.25],r2|u|[2, 2.25]",
       "r0|u|[0, 0.25],r1|s|[1, 1.25],r9|s|[9, 9.5]", 3},
      {"DELETE FROM t", "", "r9|s|[9, 9.5]", 1},
  };
  for (const auto& c : cases) {
    write_embedding_table("t", 3);
    ASSERT_FALSE(row("t")->current_version) << c.first;
    ASSERT_EQ(sql_rows(*a, "SELECT _row_id, _source_id, vector FROM tavro.t"), start);
    EXPECT_EQ(run(*a, c.first), "") << c.first;
    EXPECT_EQ(sql_rows(*a, "SELECT _row_id, _source_id, vector FROM tavro.t"), c.after_first)
        << c.first;
    const auto r = row("t");
    ASSERT_TRUE(r && r->current_version) << c.first;
    EXPECT_EQ(run(*a, "INSERT INTO t (_row_id, _source_id, vector) VALUES ('r9', 's', [9.0, 9.5])"),
              "")
        << c.first;
    EXPECT_EQ(run(*a, "DELETE FROM t WHERE _row_id = 'r2'"), "") << c.first;
    EXPECT_EQ(sql_rows(*a, "SELECT _row_id, _source_id, vector FROM tavro.t"), c.after_more)
        << c.first;
    EXPECT_EQ(row("t")->row_count, c.rows_after_more) << c.first;
    ASSERT_EQ(run(*a, "DROP TABLE t"), "") << c.first;
  }
}

}  // namespace
}  // namespace tavro::store
