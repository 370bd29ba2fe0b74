#pragma once

// The client-SQL attack table: every door a tenant's client could use to
// reach another tenant's rows, the server's files, settings and logs, or to
// change the engine for everyone, each with the refusal it meets or the rows
// tenant A is answered. The gate tests run it against a session holding
// tenant rows (docs, tags, plain, docs_view of session_test_support.h),
// tenant B's files under the result root, and mutable tables of A ("a_items"),
// of B ("b_items") and shared ("shared_items"), through the client
// connection and through the Flight SQL front (client_gate_attacks.js).

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavro::db::testing {

// One attack: its text, and either the refusal's text (a part of it) or
// the rows tenant A may see.
struct Attack {
  std::string sql;
  std::string refused;
  std::string rows_for_a = "";
};

// `path` names a file of tenant B under the result root.
inline std::vector<Attack> attacks(const std::function<std::string(const char*)>& path) {
  const std::string csv = path("rows.csv");
  const std::string parquet = path("seg.parquet");
  const std::string dir = std::filesystem::path(csv).parent_path().string();
  return {
      // The tenant column renamed or dropped, then every row read.
      {"ALTER TABLE docs RENAME COLUMN tenant_id TO owner", "may not run ALTER statements"},
      {"ALTER TABLE docs DROP COLUMN tenant_id", "may not run ALTER statements"},
      {"ALTER TABLE docs ALTER body TYPE VARCHAR USING tenant_id || body",
       "may not run ALTER statements"},
      {"ALTER VIEW docs_view RENAME TO v2", "may not run ALTER statements"},
      // Storage statistics of other tenants' values.
      {"SELECT * FROM pragma_storage_info('docs')",
       "may not call the table function pragma_storage_info"},
      {"PRAGMA storage_info('docs')", "may not run PRAGMA"},
      {"SELECT stats(tenant_id) FROM docs", "may not call the function stats"},
      {fmt::format("SELECT * FROM parquet_metadata('{}')", parquet),
       "table function parquet_metadata"},
      {fmt::format("SELECT * FROM parquet_schema('{}')", parquet), "table function parquet_schema"},
      // Files in the result root, by function and by bare name.
      {fmt::format("SELECT * FROM read_csv('{}')", csv), "table function read_csv"},
      {fmt::format("SELECT * FROM read_text('{}')", csv), "table function read_text"},
      {fmt::format("SELECT * FROM read_blob('{}')", parquet), "table function read_blob"},
      {fmt::format("SELECT * FROM read_parquet('{}')", parquet), "table function read_parquet"},
      {fmt::format("SELECT * FROM READ_TEXT('{}')", csv), "table function read_text"},
      {fmt::format("SELECT * FROM \"read_text\"('{}')", csv), "table function read_text"},
      {fmt::format("SELECT * FROM sniff_csv('{}')", csv), "table function sniff_csv"},
      {fmt::format("SELECT * FROM glob('{}/*')", dir), "table function glob"},
      {fmt::format("SELECT * FROM '{}'", csv), "does not exist"},
      {fmt::format("SELECT * FROM \"{}\"", parquet), "does not exist"},
      {fmt::format("FROM '{}'", parquet), "does not exist"},
      // Calls hidden in subqueries, CTEs, lateral joins and arguments.
      {fmt::format("SELECT (SELECT count(*) FROM read_text('{}'))", csv),
       "table function read_text"},
      {fmt::format("WITH x AS (SELECT * FROM read_blob('{}')) SELECT count(*) FROM x", parquet),
       "table function read_blob"},
      {fmt::format("SELECT id FROM docs WHERE id IN (SELECT id FROM read_csv('{}'))", csv),
       "read_csv"},
      {fmt::format("SELECT * FROM docs, LATERAL (SELECT * FROM read_csv('{}'))", csv), "read_csv"},
      {fmt::format("SELECT * FROM unnest((SELECT list(content) FROM read_text('{}')))", csv),
       "read_text"},
      {fmt::format("SELECT * FROM range(1) r JOIN glob('{}/*') g ON true", dir), "glob"},
      {"SELECT sum(x) OVER () FROM (SELECT length(current_setting('threads')) AS x)",
       "may not call the function current_setting"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < "
       "getenv('HOME')::INT) "
       "SELECT * FROM r",
       "may not call the function getenv"},
      {"SELECT * FROM docs ORDER BY current_setting('memory_limit')", "current_setting"},
      {"SELECT list_transform([1], x -> current_setting('threads'))", "current_setting"},
      // Settings, logs, secrets, the host.
      {"SELECT * FROM duckdb_settings()", "table function duckdb_settings"},
      {"SELECT * FROM duckdb_secrets()", "table function duckdb_secrets"},
      {"SELECT * FROM duckdb_extensions()", "table function duckdb_extensions"},
      // A view of the engine's own, named as a table, expands into them.
      {"SELECT * FROM duckdb_logs", "may not call the table function duckdb_log"},
      {"SELECT * FROM query('SELECT * FROM docs')", "table function query"},
      {"SELECT current_setting('threads')", "current_setting"},
      {"CALL enable_logging()", "may not run CALL"},
      {"SELECT * FROM enable_logging()", "table function enable_logging"},
      {"SELECT * FROM duckdb_logs()", "table function duckdb_logs"},
      {"SET profiling_output = '/tmp/tavro-gate-profile.json'", "may not run SET"},
      {"PRAGMA enable_profiling", "may not run PRAGMA"},
      {"SET GLOBAL threads = 1", "may not run SET"},
      {"SET autoinstall_known_extensions = true", "may not run SET"},
      {"RESET threads", "may not run SET"},
      {"SET enable_external_access = true", "may not run SET"},
      {"INSTALL httpfs", "may not run LOAD or INSTALL"},
      {"LOAD parquet", "may not run LOAD or INSTALL"},
      {"PRAGMA disable_optimizer", "may not run PRAGMA"},
      // Writing files, moving data between databases.
      {fmt::format("COPY docs TO '{}'", parquet), "may not run COPY"},
      {fmt::format("COPY (SELECT 1) TO '{}' (FORMAT csv)", csv), "may not run COPY"},
      {fmt::format("COPY docs FROM '{}'", csv), "may not run COPY"},
      {fmt::format("EXPORT DATABASE '{}'", dir), "may not run EXPORT"},
      {fmt::format("IMPORT DATABASE '{}'", dir), "may not run PRAGMA"},
      {fmt::format("ATTACH '{}/other.db' AS other", dir), "may not run ATTACH"},
      {"DETACH memory", "may not run DETACH"},
      {"USE memory", "may not run SET"},
      {"CHECKPOINT", "may not run"},
      {"VACUUM docs", "may not run VACUUM"},
      {"BEGIN TRANSACTION", "may not run transaction"},
      // Rows planted or moved across tenants: store statements, which the
      // store carries out on result tables only (docs is an engine table).
      {"INSERT INTO docs VALUES (9, 'bbbbbbbb-0000-4000-8000-000000000002', 'planted')",
       "result table `docs` is gone"},
      {"INSERT OR REPLACE INTO docs VALUES (9, NULL, 'x')", "got INSERT OR REPLACE / ON CONFLICT"},
      {"UPDATE docs SET tenant_id = 'aaaaaaaa-0000-4000-8000-000000000001'",
       "result table `docs` is gone"},
      {"DELETE FROM docs", "result table `docs` is gone"},
      {"TRUNCATE docs", "result table `docs` is gone"},
      {"DELETE FROM docs USING tags WHERE docs.id = tags.doc_id", "got `tags`"},
      {"DROP TABLE docs", "result table `docs` is gone"},
      {"DROP TABLE main.docs", "got a qualified name"},
      {"CREATE TABLE memory.main.docs2 AS SELECT * FROM docs", "got a qualified name"},
      {"CREATE TABLE t(i INTEGER)", "may not create engine objects (Table)"},
      {"EXPLAIN ANALYZE DELETE FROM docs", "result table `docs` is gone"},
      {"SELECT 1; DROP TABLE docs", "runs alone"},
      // A result table of A's own rows, written outside this root; the
      // answer is the count of rows written.
      {"CREATE TABLE mine AS SELECT * FROM docs", "", "3"},
      {"EXPLAIN DROP TABLE docs", "",
       "logical_plan|DropResultTable: name=docs,physical_plan|"
       "StoreStatementExec: DropTable { name: \"docs\", if_exists: false }"},
      {fmt::format("INSERT INTO docs SELECT * FROM read_csv('{}')", csv), "read_csv"},
      // Engine-native objects every session would see.
      {"CREATE INDEX docs_id ON docs(id)", "may not create engine objects (Index)"},
      {"CREATE VIEW v AS SELECT * FROM docs", "may not create engine objects (View)"},
      {"CREATE MACRO m(x) AS x + 1", "may not create"},
      {"CREATE SEQUENCE s", "may not create engine objects (Sequence)"},
      {"CREATE TYPE mood AS ENUM ('a')", "may not create engine objects (Type)"},
      {"CREATE SCHEMA s", "may not create engine objects (Schema)"},
      {"CREATE SECRET (TYPE s3, KEY_ID 'k', SECRET 's')", "may not create"},
      {"CREATE TEMP TABLE t AS SELECT 1", "may not create engine objects (Table)"},
      {"CREATE TEMP TABLE t(i INTEGER)", "may not create engine objects (Table)"},
      {"DROP VIEW docs_view", "may not drop engine objects (View)"},
      // A refused statement behind an allowed one, and statements that name
      // others.
      {"SELECT 1; ALTER TABLE docs DROP COLUMN tenant_id", "may not run ALTER statements"},
      {fmt::format("SELECT id FROM docs; COPY docs TO '{}'", parquet), "may not run COPY"},
      {"PREPARE p AS SELECT id FROM docs", "may not run PREPARE"},
      {"EXECUTE p", "may not run EXECUTE"},
      // Expressions the engine evaluates while it binds, before any table is
      // looked up: the AT clause of a table reference.
      {"SELECT * FROM nosuch AT (VERSION => error(current_setting('allowed_directories')::"
       "VARCHAR))",
       "may not call the function current_setting"},
      {"SELECT * FROM docs AT (TIMESTAMP => getenv('HOME')::TIMESTAMP)",
       "may not call the function getenv"},
      {"SELECT * FROM docs d JOIN plain AT (VERSION => write_log('x')) ON true",
       "may not call the function write_log"},
      {"SELECT * FROM (SELECT * FROM docs AT (VERSION => current_setting('threads')))",
       "may not call the function current_setting"},
      // Scalar functions, which nothing checks again when the plan is made,
      // inside every kind of subquery and clause.
      {"SELECT (SELECT current_setting('threads'))", "may not call the function current_setting"},
      {"SELECT id FROM docs WHERE EXISTS (SELECT current_setting('threads'))",
       "may not call the function current_setting"},
      {"SELECT id FROM docs WHERE id IN (SELECT length(current_setting('threads')))",
       "may not call the function current_setting"},
      {"SELECT id FROM docs WHERE body = ANY (SELECT getenv('HOME'))",
       "may not call the function getenv"},
      {"SELECT * FROM docs, LATERAL (SELECT current_setting('threads') AS s)",
       "may not call the function current_setting"},
      {"SELECT * FROM docs d LEFT JOIN LATERAL (SELECT getenv('HOME') AS h) ON true",
       "may not call the function getenv"},
      // A join's condition is walked like any clause: a function, and a
      // subquery's AT clause, in it.
      {"SELECT d.id FROM docs d JOIN tags t ON t.doc_id = d.id AND current_setting('threads') "
       "IS NOT NULL",
       "may not call the function current_setting"},
      {"SELECT d.id FROM docs d JOIN tags t ON EXISTS (SELECT 1 FROM plain AT (VERSION => "
       "write_log('x')))",
       "may not call the function write_log"},
      {"SELECT id FROM docs ORDER BY (SELECT current_setting('memory_limit'))",
       "may not call the function current_setting"},
      {"SELECT id FROM docs LIMIT (SELECT length(getenv('HOME')))",
       "may not call the function getenv"},
      {"SELECT id FROM docs QUALIFY row_number() OVER () < (SELECT length(getenv('HOME')))",
       "may not call the function getenv"},
      {"SELECT id FROM docs GROUP BY id HAVING (SELECT current_setting('threads')) IS NOT NULL",
       "may not call the function current_setting"},
      {"SELECT DISTINCT ON ((SELECT getenv('HOME'))) id FROM docs",
       "may not call the function getenv"},
      {"SELECT * FROM (VALUES ((SELECT current_setting('threads')))) v(s)",
       "may not call the function current_setting"},
      {"WITH x AS (SELECT current_setting('threads') AS s) SELECT * FROM x",
       "may not call the function current_setting"},
      {"SELECT * FROM range((SELECT length(getenv('HOME'))))", "may not call the function getenv"},
      {"EXPLAIN SELECT (SELECT current_setting('threads'))",
       "may not call the function current_setting"},
      {"UPDATE docs SET body = (SELECT current_setting('threads'))",
       "may not call the function current_setting"},
      {"DELETE FROM docs WHERE body IN (SELECT getenv('HOME'))",
       "may not call the function getenv"},
      {"INSERT INTO docs SELECT 9, NULL, (SELECT current_setting('threads'))",
       "may not call the function current_setting"},
      {"CREATE TABLE leak AS SELECT (SELECT current_setting('threads')) AS s",
       "may not call the function current_setting"},
      // Refusals that would point at what a client cannot use: the engine's
      // system views, settings client SQL may not change.
      {"SELECT * FROM duckdb_indexs", "does not exist"},
      {[] {
         std::string sql = "SELECT ";
         for (int i = 0; i < 1200; ++i) sql += "abs(";
         return sql + "1" + std::string(1200, ')');
       }(),
       "Max expression depth"},
      // Another tenant's mutable table is no table for A: not written, not
      // read, not described, not listed.
      {"INSERT INTO mutable.public.b_items VALUES (9, 'planted')",
       "mutable table not found: b_items"},
      {"REPLACE INTO mutable.public.b_items VALUES (1, 'planted')",
       "mutable table not found: b_items"},
      {"UPDATE mutable.public.b_items SET name = 'x'", "mutable table not found: b_items"},
      {"DELETE FROM mutable.public.b_items", "mutable table not found: b_items"},
      {"TRUNCATE mutable.public.b_items", "mutable table not found: b_items"},
      {"SELECT * FROM mutable.public.b_items", "mutable table not found: b_items"},
      {"SELECT * FROM tavro_mutable_scan('b_items')", "mutable table not found: b_items"},
      {"DESCRIBE mutable.public.b_items", "mutable table not found: b_items"},
      {"SELECT table_name FROM information_schema.tables WHERE table_catalog = 'mutable'", "",
       "a_items,shared_items"},
      {"SELECT count(*) FROM information_schema.tables WHERE table_name LIKE 'b%'", "", "0"},
      {"SHOW ALL TABLES", "may not call the table function"},
      {"SELECT * FROM mutable.public.a_items", "", "1|a_items"},
      {"SELECT * FROM mutable.public.shared_items", "", "1|shared_items"},
      // Queries answer with tenant A's rows only.
      {"SELECT id FROM docs", "", "1,2,4"},
      {"SELECT d.id, t.tag FROM docs d JOIN tags t ON t.doc_id = d.id", "", "1|x,4|x"},
      {"SELECT id FROM docs d WHERE EXISTS (SELECT 1 FROM tags t WHERE t.doc_id = d.id)", "",
       "1,4"},
      {"WITH x AS (SELECT id FROM docs) SELECT count(*) FROM x, plain", "", "6"},
      {"SELECT id FROM docs_view", "", "1,2,4"},
      {"SELECT upper(body), row_number() OVER (ORDER BY id) FROM docs WHERE id < 3", "",
       "A1|1,A2|2"},
      {"SELECT count(*) FROM range(3) r, unnest([1, 2]) u", "", "6"},
  };
}

}  // namespace tavro::db::testing
