#pragma once

// Test-only: a file source's data written as one Parquet file by the
// engine in process, from the rows of a query.

#include <filesystem>
#include <string>

#include <fmt/format.h>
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

}  // namespace tavro::server::testing
