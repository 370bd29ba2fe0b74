#pragma once

// Test-only: the same statements run on an ordinary DuckDB table, for the
// store's changes to be compared against.

#include <gtest/gtest.h>

#include <duckdb.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::store::testing {

// The query's rows, each row's values joined by "|", sorted and joined by
// "," (as the statement fixture renders a result table's rows).
inline std::string reference_rows(duckdb::Connection& conn, const std::string& sql) {
  auto result = conn.Query(sql);
  EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
  std::vector<std::string> lines;
  for (duckdb::idx_t r = 0; r < result->RowCount(); ++r) {
    std::string line;
    for (duckdb::idx_t c = 0; c < result->ColumnCount(); ++c) {
      const auto v = result->GetValue(c, r);
      line += (c ? "|" : "") + (v.IsNull() ? std::string("NULL") : v.ToString());
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : ",") + l;
  return out;
}

// The first value of the statement's answer: the count a change or a
// count(*) gives; -1 when it fails.
inline std::int64_t reference_changed(duckdb::Connection& conn, const std::string& sql) {
  auto result = conn.Query(sql);
  EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
  return result->HasError() ? -1 : result->GetValue(0, 0).GetValue<std::int64_t>();
}

}  // namespace tavro::store::testing
