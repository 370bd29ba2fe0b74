#pragma once

// Test helpers for the session tests: a session on a temporary artifact
// directory, and query results rendered as sorted text.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "db/config/config.h"
#include "db/session/session.h"
#include "platform/arrow/arrow.h"
#include "platform/engine/duckdb_access.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::db::testing {

inline TenantId tenant(std::string_view text) {
  return *parse_tenant_id(text);
}
inline const TenantId kA = tenant("aaaaaaaa-0000-4000-8000-000000000001");
inline const TenantId kB = tenant("bbbbbbbb-0000-4000-8000-000000000002");

using ::tavro::testing::TempDir;

inline std::shared_ptr<config::TavroConfig> test_config(const std::filesystem::path& artifact_dir,
                                                        std::uint64_t memory_bytes = 256ull << 20) {
  auto config = std::make_shared<config::TavroConfig>(config::TavroConfig::defaults({}));
  config->artifact_dir = artifact_dir;
  config->engine.execution_threads = 2;
  config->engine.memory_limit = config::MemoryLimit::bytes(memory_bytes);
  return config;
}

inline std::shared_ptr<Session> open_session(const std::filesystem::path& artifact_dir) {
  auto session = Session::open(nullptr, test_config(artifact_dir), TenantBinding::make());
  EXPECT_OK(session);
  return session ? *session : nullptr;
}

// The rows of a query, each row's values joined by "|", rows sorted and
// joined by ","; "ERROR: <text>" when the statement fails.
inline std::string query_rows(duckdb::Connection& db, const std::string& sql) {
  auto result = db.Query(sql);
  if (result->HasError()) {
    return "ERROR: " + engine::from_duckdb_error(result->GetErrorObject()).display();
  }
  std::vector<std::string> lines;
  for (auto& row : *result) {
    std::string line;
    for (duckdb::idx_t c = 0; c < result->ColumnCount(); ++c) {
      if (c) line += "|";
      auto v = row.GetValue<duckdb::Value>(c);
      line += v.IsNull() ? "NULL" : v.ToString();
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : ",") + l;
  return out;
}
inline std::string rows(QueryConnection& conn, const std::string& sql) {
  return query_rows(engine::duckdb_of(conn.engine_connection()), sql);
}

// The rows of a statement run through the client connection's own entry
// (query_arrow, which passes the gate), rendered as `rows` renders them.
inline std::string client_rows(QueryConnection& conn, const std::string& sql) {
  auto stream = conn.query_arrow(sql);
  if (!stream) return "ERROR: " + stream.error().display();
  ArrowSchema c_schema;
  if (auto st = stream->schema(&c_schema); !st) return "ERROR: " + st.error().display();
  auto schema = arrow::import_schema(&c_schema);
  if (!schema) return "ERROR: " + schema.error().display();
  std::vector<std::string> lines;
  for (;;) {
    ArrowArray c_array;
    if (auto st = stream->next(&c_array); !st) return "ERROR: " + st.error().display();
    if (!c_array.release) break;
    auto batch = arrow::import_record_batch(&c_array, *schema);
    if (!batch) return "ERROR: " + batch.error().display();
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      std::string line;
      for (std::size_t c = 0; c < batch->num_columns(); ++c) {
        if (c) line += "|";
        const auto& column = batch->column(c);
        line += column.is_null(r) ? "NULL" : column.value_to_string(r);
      }
      lines.push_back(std::move(line));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : ",") + l;
  return out;
}

// Tables with tenant rows (docs: tenant_id text; tags: tenant_id UUID),
// made unscoped.
inline void create_tenant_tables(Session& session) {
  UnscopedSection setup;
  auto conn = session.connect();
  ASSERT_TRUE(conn);
  for (const char* sql : {
           "CREATE TABLE docs(id INTEGER, tenant_id VARCHAR, body VARCHAR)",
           "INSERT INTO docs VALUES (1, 'aaaaaaaa-0000-4000-8000-000000000001', 'a1'),"
           " (2, 'aaaaaaaa-0000-4000-8000-000000000001', 'a2'),"
           " (3, 'bbbbbbbb-0000-4000-8000-000000000002', 'b1'), (4, NULL, 'shared'),"
           " (5, 'AAAAAAAA-0000-4000-8000-000000000001', 'upper')",
           "CREATE TABLE tags(doc_id INTEGER, tenant_id UUID, tag VARCHAR)",
           "INSERT INTO tags VALUES (1, 'aaaaaaaa-0000-4000-8000-000000000001', 'x'),"
           " (3, 'bbbbbbbb-0000-4000-8000-000000000002', 'x'), (4, NULL, 'x'),"
           " (2, 'bbbbbbbb-0000-4000-8000-000000000002', 'leak')",
           "CREATE TABLE plain(id INTEGER)",
           "INSERT INTO plain VALUES (1), (2)",
           "CREATE VIEW docs_view AS SELECT id, body FROM docs",
       }) {
    auto st = (*conn)->execute(sql);
    ASSERT_OK(st) << sql;
  }
}

// Statements over the tenant tables with what each tenant sees.
struct TenantCase {
  const char* sql;
  const char* for_a;
  const char* for_b;
  const char* for_none;
  const char* unscoped;
};

inline const std::vector<TenantCase>& tenant_cases() {
  static const std::vector<TenantCase> cases = {
      {"SELECT id FROM docs", "1,2,4", "3,4", "4", "1,2,3,4,5"},
      {"SELECT count(*), sum(id) FROM docs", "3|7", "2|7", "1|4", "5|15"},
      {"SELECT tenant_id IS NULL, count(*) FROM docs GROUP BY ALL", "false|2,true|1",
       "false|1,true|1", "true|1", "false|4,true|1"},
      {"SELECT d.id, t.tag FROM docs d JOIN tags t ON t.doc_id = d.id", "1|x,4|x", "3|x,4|x", "4|x",
       "1|x,2|leak,3|x,4|x"},
      {"SELECT id FROM docs WHERE id IN (SELECT doc_id FROM tags WHERE tag = 'leak')", "", "", "",
       "2"},
      {"SELECT id FROM docs d WHERE EXISTS (SELECT 1 FROM tags t WHERE t.doc_id = d.id)", "1,4",
       "3,4", "4", "1,2,3,4"},
      {"SELECT id FROM docs d WHERE NOT EXISTS (SELECT 1 FROM tags t WHERE t.doc_id = d.id)", "2",
       "", "", "5"},
      {"SELECT (SELECT count(*) FROM tags)", "2", "3", "1", "4"},
      {"WITH x AS (SELECT id FROM docs) SELECT count(*) FROM x, plain", "6", "4", "2", "10"},
      {"SELECT id FROM docs_view", "1,2,4", "3,4", "4", "1,2,3,4,5"},
      {"SELECT count(*) FROM plain", "2", "2", "2", "2"},
  };
  return cases;
}

}  // namespace tavro::db::testing
