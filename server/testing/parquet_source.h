#pragma once

// Test-only: a file source's data written as one Parquet file by the
// engine in process, from the rows of a query; and a result table's vectors
// read back from its Parquet objects.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/quoting.h"
#include "platform/engine/engine.h"
#include "tests/support/assert_ok.h"

namespace tavro::server::testing {

// Replaces `file` (its folders made) with the rows `rows_sql` selects.
inline void write_parquet_rows(const std::filesystem::path& file, const std::string& rows_sql) {
  std::filesystem::create_directories(file.parent_path());
  auto engine = engine::Engine::open({});
  ASSERT_OK(engine);
  auto conn = (*engine)->connect();
  ASSERT_OK(conn);
  ASSERT_OK((*conn)->execute(fmt::format("COPY ({}) TO {} (FORMAT parquet)", rows_sql,
                                         quote_string_literal(file.string()))));
}

// The (key, vector) rows of result table `table`, read from its objects
// under `artifact_dir` (through a TSV written beside them).
inline std::map<std::string, std::vector<float>> read_table_vectors(
    const std::filesystem::path& artifact_dir, const std::string& table) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(artifact_dir))
    if (e.path().extension() == ".parquet" && e.path().string().find(table) != std::string::npos)
      files.push_back(quote_string_literal(e.path().string()));
  EXPECT_FALSE(files.empty()) << table;
  auto engine = engine::Engine::open({});
  EXPECT_OK(engine);
  auto conn = (*engine)->connect();
  EXPECT_OK(conn);
  const fs::path tsv = artifact_dir.parent_path() / (table + ".tsv");
  EXPECT_OK((*conn)->execute(fmt::format(
      "COPY (SELECT _row_id, vector::VARCHAR FROM read_parquet([{}]) ORDER BY _row_id) TO {} "
      "(FORMAT csv, DELIMITER '\\t', HEADER false, QUOTE '')",
      fmt::join(files, ", "), quote_string_literal(tsv.string()))));
  std::map<std::string, std::vector<float>> out;
  std::ifstream in(tsv);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string text = line.substr(tab + 1);
    for (char& c : text)
      if (c == '[' || c == ']' || c == ',') c = ' ';
    std::istringstream values(text);
    std::vector<float> v;
    for (float x; values >> x;) v.push_back(x);
    out[line.substr(0, tab)] = std::move(v);
  }
  return out;
}

}  // namespace tavro::server::testing
