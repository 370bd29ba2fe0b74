// vector_mean, vector_sum and vector_max as a client's SQL sees them.

#include "db/index/vector_aggregate.h"

#include <gtest/gtest.h>

#include "db/session/session.h"
#include "db/session/testing/session_test_support.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::index {
namespace {

class VectorAggregateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = db::testing::open_session(dir_.path());
    ASSERT_TRUE(session_);
    for (const auto& f : vector_aggregate_functions()) session_->register_function(f);
    auto conn = session_->connect_client(std::nullopt);
    ASSERT_OK(conn);
    conn_ = std::move(*conn);
  }

  // The first column of the single row the query answers, as the engine
  // renders it; "ERROR: <text>" when the query fails.
  std::string one(const std::string& sql) {
    auto stream = conn_->query_arrow(sql);
    if (!stream) return "ERROR: " + stream.error().display();
    ArrowArrayStream s = stream->release();
    auto got = arrow::import_stream(&s);
    if (!got) return "ERROR: " + got.error().display();
    for (const auto& b : got->batches)
      if (b.num_rows() > 0) return b.column(0).is_null(0) ? "NULL" : b.column(0).value_to_string(0);
    return "<no row>";
  }

  ::tavro::testing::TempDir dir_{"vagg"};
  std::shared_ptr<db::Session> session_;
  std::unique_ptr<db::QueryConnection> conn_;
};

TEST_F(VectorAggregateTest, ReductionsOfAGroup) {
  const std::string rows =
      "FROM (VALUES ([1, 2]::FLOAT[2]), (NULL::FLOAT[2]), ([3, 4]::FLOAT[2])) t(v)";
  const std::string nan_rows =
      "FROM (VALUES (['nan'::FLOAT, 1]::FLOAT[2]), ([2, 'nan'::FLOAT]::FLOAT[2]), "
      "(['nan'::FLOAT, 'inf'::FLOAT]::FLOAT[2])) t(v)";
  struct Case {
    std::string sql;
    std::string expected;
  } const cases[] = {
      // Null vectors are neither folded nor counted.
      {"SELECT CAST(vector_mean(v) AS VARCHAR) " + rows, "[2.0, 3.0]"},
      {"SELECT CAST(vector_sum(v) AS VARCHAR) " + rows, "[4.0, 6.0]"},
      {"SELECT CAST(vector_max(v) AS VARCHAR) " + rows, "[3.0, 4.0]"},
      {"SELECT CAST(vector_mean(v) AS VARCHAR) FROM (VALUES ([0.5, -2]::FLOAT[2])) t(v)",
       "[0.5, -2.0]"},
      // A group without a vector is null.
      {"SELECT CAST(vector_sum(v) AS VARCHAR) FROM (VALUES (NULL::FLOAT[2])) t(v)", "NULL"},
      {"SELECT CAST(vector_mean(v) AS VARCHAR) FROM (SELECT [1, 2]::FLOAT[2] AS v) WHERE false",
       "NULL"},
      // NaN never wins a max but spreads through a sum; infinities stay.
      {"SELECT CAST(vector_max(v) AS VARCHAR) " + nan_rows, "[2.0, inf]"},
      {"SELECT CAST(vector_max(v) AS VARCHAR) FROM (VALUES (['nan']::FLOAT[1])) t(v)", "[-inf]"},
      {"SELECT CAST(vector_sum(v) AS VARCHAR) " + nan_rows, "[nan, nan]"},
      // Lanes are 64-bit until the end: a million 0.1s sum to 100000.
      {"SELECT CAST(vector_sum([0.1]::FLOAT[1]) AS VARCHAR) FROM range(1000000)", "[100000.0]"},
  };
  for (const Case& c : cases) EXPECT_EQ(one(c.sql), c.expected) << c.sql;
}

TEST_F(VectorAggregateTest, PartialStatesMergeToTheSinglePassAnswer) {
  // Many groups over many rows: the engine aggregates in parallel parts
  // and merges them; every group must still see all of its rows.
  const std::string sql =
      "SELECT count(*) FROM (SELECT i % 97 AS g, vector_sum([i % 5, 1]::FLOAT[2]) AS s, "
      "vector_mean([i % 5, 1]::FLOAT[2]) AS m, vector_max([i, -i]::FLOAT[2]) AS x, "
      "sum(i % 5) AS expected_sum, count(*) AS n, max(i) AS expected_max FROM range(300000) "
      "r(i) GROUP BY g) WHERE s[1] = expected_sum AND s[2] = n AND m[2] = 1 AND "
      "abs(m[1] - expected_sum / n) < 1e-5 AND x[1] = expected_max AND x[2] = -(g)";
  EXPECT_EQ(one(sql), "97");
}

TEST_F(VectorAggregateTest, CallsOutsideTheRulesAreRefused) {
  struct Case {
    std::string sql;
    std::string message;
  } const cases[] = {
      {"SELECT vector_mean(v, v) FROM (VALUES ([1, 2]::FLOAT[2])) t(v)",
       "vector_mean takes exactly one argument, got 2"},
      {"SELECT vector_sum() FROM range(3)", "vector_sum takes exactly one argument, got 0"},
      {"SELECT vector_max(v) FROM (VALUES ([1, 2]::DOUBLE[2])) t(v)",
       "vector aggregate requires a FixedSizeList<Float32> argument, got "},
      {"SELECT vector_max(v) FROM (VALUES ([1, 2]::FLOAT[])) t(v)",
       "vector aggregate requires a FixedSizeList<Float32> argument, got "},
      {"SELECT vector_mean(1.5)", "vector aggregate requires a FixedSizeList<Float32> argument"},
  };
  for (const Case& c : cases) {
    const std::string got = one(c.sql);
    EXPECT_NE(got.find(c.message), std::string::npos) << c.sql << "\n" << got;
  }
  // A refused call leaves the connection working.
  EXPECT_EQ(one("SELECT CAST(vector_sum([1, 1]::FLOAT[2]) AS VARCHAR)"), "[1.0, 1.0]");
}

}  // namespace
}  // namespace tavro::index
