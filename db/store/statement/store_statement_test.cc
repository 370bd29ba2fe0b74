// Store statements as the road classifies them from the parser's reading:
// which texts become store statements, their refusals and EXPLAIN lines,
// and the replay text and sources a CREATE TABLE AS records.

#include <gtest/gtest.h>

#include "db/store/statement/store_statement.h"
#include "db/store/write/object_names.h"

namespace tavro::store {
namespace {

std::optional<PlannedStatement> plan(const std::string& sql) {
  auto shapes = engine::parse_statement_shapes(sql);
  EXPECT_TRUE(shapes) << sql << ": " << shapes.error().display();
  if (!shapes || shapes->size() != 1) {
    ADD_FAILURE() << sql << ": not one statement";
    return std::nullopt;
  }
  return plan_store_statement(shapes->front());
}

// The replay text is what a recompute of the table runs, and the sources
// feed its definition: both are pinned here.
TEST(StoreStatement, CreateTableAsRecordsItsReplayTextAndSources) {
  struct Case {
    const char* sql;
    const char* query;
    std::vector<std::string> sources;
  };
  const Case cases[] = {
      {"CREATE TABLE t AS SELECT 1", "SELECT 1", {}},
      {"create table t as select id, body from docs where id > 2 order by id",
       "SELECT id, body FROM docs WHERE (id > 2) ORDER BY id",
       {"docs"}},
      {"CREATE TABLE t AS SELECT * FROM a JOIN b ON a.id = b.id",
       "SELECT * FROM a INNER JOIN b ON ((a.id = b.id))",
       {"a", "b"}},
      {"CREATE TABLE t AS SELECT * FROM a x, a y", "SELECT * FROM a AS x , a AS y", {"a", "a"}},
      {"CREATE TABLE t AS SELECT * FROM a WHERE id IN (SELECT id FROM b)",
       "SELECT * FROM a WHERE (id = ANY(SELECT id FROM b))",
       {"a"}},
      {"CREATE TABLE t AS WITH c AS (SELECT id FROM b) SELECT * FROM a, c",
       "WITH c AS (SELECT id FROM b)SELECT * FROM a , c",
       {"a", "b"}},
      {"CREATE TABLE t AS SELECT x FROM s.a UNION ALL SELECT x FROM (SELECT x FROM cat.s.b) q",
       "(SELECT x FROM s.a) UNION ALL (SELECT x FROM (SELECT x FROM cat.s.b) AS q)",
       {"s.a", "cat.s.b"}},
      {"CREATE TABLE t AS SELECT count(*) AS n, max(score) FILTER (WHERE score < 0.5) FROM r "
       "GROUP BY ALL",
       "SELECT count_star() AS n, max(score) FILTER (WHERE (score < 0.5)) FROM r GROUP BY ALL",
       {"r"}},
  };
  for (const auto& c : cases) {
    auto planned = plan(c.sql);
    ASSERT_TRUE(planned) << c.sql;
    const auto* ctas = std::get_if<CreateTableAs>(&planned->statement);
    ASSERT_NE(ctas, nullptr) << c.sql << ": " << debug_text(planned->statement);
    EXPECT_EQ(ctas->name, "t");
    EXPECT_EQ(ctas->query, c.query) << c.sql;
    EXPECT_EQ(ctas->sources, c.sources) << c.sql;
    // A replay of the recorded text records the same text and sources.
    auto again = plan("CREATE TABLE t AS " + ctas->query);
    ASSERT_TRUE(again) << ctas->query;
    const auto* replayed = std::get_if<CreateTableAs>(&again->statement);
    ASSERT_NE(replayed, nullptr) << ctas->query;
    EXPECT_EQ(replayed->query, ctas->query);
    EXPECT_EQ(replayed->sources, ctas->sources);
  }
}

TEST(StoreStatement, TextsClassifyAsTheStoreOrTheEngineRunsThem) {
  struct Case {
    const char* sql;
    // "" for a statement the engine runs; else the EXPLAIN line.
    const char* line;
    bool explain = false;
  };
  const Case cases[] = {
      {"SELECT 1", ""},
      {"EXPLAIN SELECT 1", ""},
      {"CREATE VIEW v AS SELECT 1", ""},
      {"CREATE TABLE t AS SELECT 1", "CreateResultTable: name=t"},
      {"CREATE OR REPLACE TABLE t AS SELECT 1", "CreateResultTable: name=t"},
      {"EXPLAIN CREATE TABLE t AS SELECT 1", "CreateResultTable: name=t", true},
      {"DROP TABLE IF EXISTS t", "DropResultTable: name=t"},
      {"EXPLAIN DROP TABLE t", "DropResultTable: name=t", true},
      {"DROP TABLE x", "DropResultTable: name=x"},
      {"INSERT INTO r SELECT 1", "InsertResultRows: name=r"},
      {"DELETE FROM r WHERE score < 0.5", "DeleteResultRows: name=r"},
      {"TRUNCATE r", "DeleteResultRows: name=r"},
      {"UPDATE r SET score = 0 WHERE id = 1", "UpdateResultRows: name=r"},
      // The name reads use is taken by every store statement too.
      {"CREATE TABLE tavro.t AS SELECT 1", "CreateResultTable: name=t"},
      {"DROP TABLE tavro.t", "DropResultTable: name=t"},
      {"INSERT INTO tavro.r SELECT 1", "InsertResultRows: name=r"},
      {"UPDATE tavro.main.r SET score = 0", "UpdateResultRows: name=r"},
      {"DELETE FROM tavro.r WHERE score < 0.5", "DeleteResultRows: name=r"},
      {"CREATE TABLE t (a INT)",
       "RefusedStatement: Schema error: table \"t\" column \"<statement>\": expected CREATE TABLE "
       "<name> AS <query>: a result table is what a query produced, got a column list and no query "
       "(no "
       "empty result tables)"},
      {"CREATE TABLE s.t AS SELECT 1",
       "RefusedStatement: Schema error: table \"s.t\" column \"<statement>\": expected a "
       "result table named by its bare name or as tavro.<name>, got a qualified name"},
      {"DROP TABLE s.t",
       "RefusedStatement: Schema error: table \"s.t\" column \"<statement>\": expected a "
       "result table named by its bare name or as tavro.<name>, got a qualified name"},
      {"DELETE FROM r WHERE id IN (SELECT id FROM other)",
       "RefusedStatement: Schema error: table \"r\" column \"<statement>\": expected an UPDATE / "
       "DELETE "
       "predicate over the target table's own columns, got `(id = ANY(SELECT id FROM other))`: "
       "select the keys first, then name them in the predicate"},
      {"DELETE FROM r USING other o WHERE r.id = o.id",
       "RefusedStatement: Schema error: table \"r\" column \"<statement>\": expected an UPDATE / "
       "DELETE "
       "predicate over the target table's own columns, got `other AS o`: select the keys first, "
       "then name them in the predicate"},
      {"UPDATE r SET score = u.x FROM u WHERE r.id = u.id", "UpdateResultRows: name=r"},
      {"UPDATE r SET score = u.x FROM u WHERE r.id = u.id RETURNING r.id",
       "RefusedStatement: UPDATE \u2026 FROM takes only SET, FROM and WHERE"},
      {"UPDATE r SET (score, id) = (u.x, u.id) FROM u",
       "RefusedStatement: UPDATE assigns one column at a time, not a tuple"},
      {"UPDATE r SET score = u.x FROM u WHERE r.id IN (SELECT id FROM v)",
       "RefusedStatement: Schema error: table \"r\" column \"<statement>\": expected an UPDATE / "
       "DELETE "
       "predicate over the target table's own columns, got `(r.id = ANY(SELECT id FROM v))`: "
       "select the keys first, then name them in the predicate"},
      {"UPDATE r SET score = (SELECT max(x) FROM u)",
       "RefusedStatement: Schema error: table \"r\" column \"<statement>\": expected an UPDATE / "
       "DELETE "
       "predicate over the target table's own columns, got `(SELECT max(x) FROM u)`: select the "
       "keys first, then name them in the predicate"},
      {"INSERT INTO r VALUES (1) RETURNING *",
       "RefusedStatement: Schema error: table \"r\" column \"<statement>\": expected a "
       "result-table "
       "statement the store carries out, got RETURNING"},
      {"CREATE TEMP TABLE t AS SELECT 1",
       "RefusedStatement: Schema error: table \"t\" column \"<statement>\": expected a "
       "result-table "
       "statement the store carries out, got CREATE TEMPORARY TABLE"},
  };
  for (const auto& c : cases) {
    auto planned = plan(c.sql);
    if (std::string(c.line).empty()) {
      EXPECT_FALSE(planned) << c.sql;
      continue;
    }
    ASSERT_TRUE(planned) << c.sql;
    EXPECT_EQ(explain_line(planned->statement), c.line) << c.sql;
    EXPECT_EQ(planned->explain, c.explain) << c.sql;
  }
}

TEST(StoreStatement, UpdateAndDeleteCarryTheirAssignmentsAndCondition) {
  auto update = plan("UPDATE r AS x SET score = score * 2, label = 'hi' WHERE x.id < 3");
  ASSERT_TRUE(update);
  const auto* u = std::get_if<ChangeRows>(&update->statement);
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(u->is_delete);
  EXPECT_EQ(u->alias, "x");
  EXPECT_EQ(u->assignments, (std::vector<std::pair<std::string, std::string>>{
                                {"score", "(score * 2)"}, {"label", "'hi'"}}));
  EXPECT_EQ(u->condition, "(x.id < 3)");

  auto insert = plan("INSERT INTO r (b, a) VALUES (1, 'x'), (2, 'y')");
  ASSERT_TRUE(insert);
  const auto* i = std::get_if<InsertRows>(&insert->statement);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(i->rows_query.empty());

  auto all = plan("DELETE FROM r");
  ASSERT_TRUE(all);
  EXPECT_EQ(std::get<ChangeRows>(all->statement).condition, "");
}

TEST(StoreStatement, StatementsCompareByKindFirst) {
  StoreStatement create = CreateTableAs{"z", false, false, "SELECT 1", {}};
  StoreStatement drop = DropTable{"a", false};
  StoreStatement refused = RefusedStatement{"a", {RefusalReason::QualifiedName{}}};
  EXPECT_LT(create, drop);
  EXPECT_LT(drop, refused);
  EXPECT_EQ(drop, (StoreStatement{DropTable{"a", false}}));
  EXPECT_NE(drop, (StoreStatement{DropTable{"a", true}}));
}

// A replacement is begun under its own name, which must be one the store
// accepts whatever the length of the table's name, and never repeats.
TEST(StoreStatement, ReplacementNamesAreValidTableNamesOfTheirOwn) {
  for (std::string name : {std::string("t"), std::string(40, 'n'), std::string(63, 'x')}) {
    const std::string a = replacement_table_name(name);
    const std::string b = replacement_table_name(name);
    EXPECT_TRUE(validate_identifier(a)) << a;
    EXPECT_NE(a, b);
    EXPECT_NE(a.find("__replacement__"), std::string::npos) << a;
    EXPECT_TRUE(a.starts_with(name.substr(0, 4))) << a;
  }
  EXPECT_EQ(replacement_table_name("t").size(), std::string("t__replacement__").size() + 24 + 9);
}

}  // namespace
}  // namespace tavro::store
