// The statement road on a real session and catalog (both backends): store
// statements sent as client SQL are carried out by the store on result
// tables, under the sender's tenant, and never reach the engine; a table
// name dropped and created again never meets the old table's objects.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/catalog/repo/source_repo.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/session/testing/session_test_support.h"
#include "db/storage/parquet.h"
#include "db/store/manifest/object_keys.h"
#include "db/store/read/startup_registration.h"
#include "db/store/statement/source_removal.h"
#include "db/store/statement/statement_road.h"
#include "db/store/testing/statement_road_fixture.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "platform/flight/flight_sql_service.h"
#include "platform/flight/flight_status.h"

namespace tavro::store {
namespace {

using catalog::testing::Backend;
using catalog::testing::RepoTest;
using db::testing::kA;
using db::testing::kB;
namespace fs = std::filesystem;
using testing::StatementRoadTest;

INSTANTIATE_TEST_SUITE_P(Both, StatementRoadTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(StatementRoadTest, CreateTableAsWritesTheSendersRowsIntoAResultTable) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  ASSERT_EQ(run(*a,
                "CREATE TABLE mine AS SELECT d.id, d.body, t.tag FROM docs d LEFT JOIN tags t "
                "ON t.doc_id = d.id"),
            "");
  auto r = row("mine");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "ready");
  EXPECT_EQ(r->kind, catalog::ResultTableKind::Statement);
  EXPECT_EQ(r->tenant_id, kA.to_string());
  EXPECT_EQ(r->source_id, "docs");
  EXPECT_EQ(r->row_count, 3);
  // Only tenant A's rows (and the shared one) were read.
  EXPECT_EQ(contents("mine"), "1|a1|x,2|a2|NULL,4|shared|x");
  // One unpinned anchor per table read, at one instant.
  ASSERT_TRUE(r->input_anchors_json);
  EXPECT_NE(r->input_anchors_json->find(R"("source":"docs")"), std::string::npos);
  EXPECT_NE(r->input_anchors_json->find(R"("source":"tags")"), std::string::npos);
  EXPECT_NE(r->input_anchors_json->find("unpinned_at_instant"), std::string::npos);
  // The object lies in tenant A's directory under a stamped stem.
  EXPECT_TRUE(r->parquet_path.starts_with(root_ + "/" + kA.to_string() + "/mine__statement__"))
      << r->parquet_path;
  // The table reads back through SQL as tavro.mine, for its tenant only;
  // nothing was created among the engine's own tables.
  EXPECT_EQ(sql_rows(*a, "SELECT id, tag FROM tavro.mine WHERE id < 4"), "1|x,2|NULL");
  auto b = client(kB);
  ASSERT_TRUE(b);
  EXPECT_TRUE(sql_rows(*b, "SELECT * FROM tavro.mine").starts_with("ERROR: "));
  // A client's unqualified name is its result table; the engine's own
  // catalog has no such table.
  EXPECT_EQ(sql_rows(*a, "SELECT id, tag FROM mine WHERE id < 4"), "1|x,2|NULL");
  EXPECT_TRUE(db::testing::rows(*a, "SELECT * FROM memory.main.mine").starts_with("ERROR: "));
  ASSERT_EQ(run(*a, "DROP TABLE mine"), "");
  EXPECT_TRUE(sql_rows(*a, "SELECT * FROM tavro.mine").starts_with("ERROR: "));
}

// One table of statements run in order by tenant A, each with the text its
// answer must hold ("" for success) and what the table holds afterwards.
TEST_P(StatementRoadTest, StoreStatementsRunInOrder) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  struct Step {
    std::string sql;
    std::string error;
    std::string table = "t";
    std::string holds = "";
  };
  const Step steps[] = {
      {"CREATE TABLE t AS SELECT 1 AS x", "", "t", "1"},
      {"CREATE TABLE t AS SELECT 2 AS x", "Catalog error: result table 't' already exists", "t",
       "1"},
      {"CREATE TABLE IF NOT EXISTS t AS SELECT 2 AS x", "", "t", "1"},
      {"CREATE OR REPLACE TABLE t AS SELECT 3 AS x UNION ALL SELECT 4", "", "t", "3,4"},
      {"CREATE OR REPLACE TABLE fresh AS SELECT 5 AS x", "", "fresh", "5"},
      {"EXPLAIN CREATE TABLE e AS SELECT 1", "", "e", "<no table>"},
      {"EXPLAIN DROP TABLE t", "", "t", "3,4"},
      {"CREATE TABLE t2 (a INT)", "only CREATE TABLE AS of a result table is allowed", "t2",
       "<no table>"},
      {"CREATE TABLE s.t2 AS SELECT 1", "got a qualified name", "t2", "<no table>"},
      {"SELECT 1; CREATE TABLE t2 AS SELECT 1", "runs alone", "t2", "<no table>"},
      {"CREATE TABLE t2 AS SELECT 1 AS a WHERE false", "", "t2", ""},
      {"CREATE TABLE bad AS SELECT CAST(s AS INTEGER) AS v FROM (VALUES ('1'), ('x')) v(s)",
       "Could not convert string 'x' to INT32", "bad", "<no table>"},
      {"CREATE TABLE bad AS SELECT * FROM no_such_table", "no_such_table", "bad", "<no table>"},
      {"DROP TABLE nosuch", "result table `nosuch` is gone: no catalog row to transition", "nosuch",
       "<no table>"},
      {"DROP TABLE IF EXISTS nosuch", "", "nosuch", "<no table>"},
      {"DROP TABLE t", "", "t", "<no table>"},
      {"DROP TABLE t", "result table `t` is gone", "t", "<no table>"},
      {"CREATE TABLE t AS SELECT 6 AS x", "", "t", "6"},
  };
  for (const auto& step : steps) {
    const std::string got = run(*a, step.sql);
    if (step.error.empty()) {
      EXPECT_EQ(got, "") << step.sql;
    } else {
      EXPECT_NE(got.find(step.error), std::string::npos)
          << step.sql << "\n  expected: " << step.error << "\n  got: " << got;
    }
    EXPECT_EQ(contents(step.table), step.holds) << step.sql;
  }
  // A failed CREATE leaves no row and no object behind; the dropped and
  // replaced tables' objects are gone or unnamed by any row.
  EXPECT_FALSE(row("bad"));
  std::set<std::string> live;
  for (const char* name : {"t", "t2", "fresh"}) {
    auto r = row(name);
    ASSERT_TRUE(r) << name;
    live.insert(r->parquet_path.substr(root_.size() + 1));
  }
  for (const auto& f : files()) {
    EXPECT_FALSE(f.starts_with(kA.to_string() + "/bad__")) << f;
  }
  for (const auto& l : live) EXPECT_TRUE(files().contains(l)) << l;
}

TEST_P(StatementRoadTest, ExplainShowsTheStoreLinesAndChangesNothing) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  ASSERT_EQ(run(*a, "CREATE TABLE t AS SELECT 1 AS x"), "");
  const auto before = files();
  struct Case {
    const char* sql;
    const char* logical;
  };
  const Case cases[] = {
      {"EXPLAIN CREATE TABLE e AS SELECT * FROM docs", "CreateResultTable: name=e"},
      {"EXPLAIN DROP TABLE t", "DropResultTable: name=t"},
      {"EXPLAIN CREATE TABLE s.e AS SELECT 1",
       "RefusedStatement: Schema error: table \"s.e\" column \"<statement>\": expected a "
       "result table named by its bare name or as tavro.<name>, got a qualified name"},
  };
  for (const auto& c : cases) {
    auto stream = a->query_arrow(c.sql);
    ASSERT_TRUE(stream) << c.sql << ": " << stream.error().display();
    ArrowArrayStream s = stream->release();
    auto got = arrow::import_stream(&s);
    ASSERT_TRUE(got) << c.sql;
    ASSERT_EQ(got->batches.size(), 1u) << c.sql;
    const auto& b = got->batches[0];
    EXPECT_EQ(got->schema->field(0)->name(), "plan_type");
    EXPECT_EQ(b.column(0).value_to_string(0), "logical_plan");
    EXPECT_EQ(b.column(1).value_to_string(0), c.logical) << c.sql;
    EXPECT_TRUE(b.column(1).value_to_string(1).starts_with("StoreStatementExec: ")) << c.sql;
  }
  EXPECT_EQ(files(), before);
  EXPECT_FALSE(row("e"));
  EXPECT_EQ(contents("t"), "1");
}

// Tenant B's store statements never touch tenant A's tables, and read only
// B's rows.
TEST_P(StatementRoadTest, ATenantsStatementsNeverTouchAnotherTenantsTables) {
  auto a = client(kA);
  auto b = client(kB);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(run(*a, "CREATE TABLE mine AS SELECT id, body FROM docs"), "");
  const std::string a_rows = contents("mine");
  EXPECT_EQ(a_rows, "1|a1,2|a2,4|shared");
  const auto a_files = files();

  // A's table is no table to B: a DROP answers as for a name nobody holds
  // (NotFound), in our own words.
  auto dropped = b->execute("DROP TABLE mine");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().display(), "result table `mine` is gone: no catalog row to transition");
  EXPECT_EQ(flight::to_status(dropped.error()).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(run(*b, "DROP TABLE IF EXISTS mine"), "");
  // Names are unique across tenants: B cannot take A's name, and is told no
  // more than that the name is taken, never by the catalog's backend.
  for (const char* sql :
       {"CREATE TABLE mine AS SELECT 1 AS id", "CREATE TABLE IF NOT EXISTS mine AS SELECT 1 AS id",
        "CREATE OR REPLACE TABLE mine AS SELECT 1 AS id"}) {
    const std::string refused = run(*b, sql);
    EXPECT_NE(refused.find("result table 'mine' already exists"), std::string::npos)
        << sql << ": " << refused;
    for (const char* backend : {"UNIQUE", "constraint", "duplicate key", "Backend error"})
      EXPECT_EQ(refused.find(backend), std::string::npos) << sql << ": " << refused;
  }
  EXPECT_EQ(contents("mine"), a_rows);
  EXPECT_EQ(row("mine")->tenant_id, kA.to_string());
  EXPECT_EQ(files(), a_files);

  ASSERT_EQ(run(*b, "CREATE TABLE theirs AS SELECT id, body FROM docs"), "");
  EXPECT_EQ(contents("theirs"), "3|b1,4|shared");
  EXPECT_EQ(row("theirs")->tenant_id, kB.to_string());
  EXPECT_EQ(sql_rows(*a, "SELECT * FROM tavro.mine"), a_rows);
  EXPECT_TRUE(sql_rows(*b, "SELECT * FROM tavro.mine").starts_with("ERROR: "));
  EXPECT_EQ(sql_rows(*b, "SELECT * FROM tavro.theirs"), "3|b1,4|shared");
  // A CREATE reading a table it may not see fails and leaves nothing.
  EXPECT_NE(run(*b, "CREATE TABLE stolen AS SELECT * FROM tavro.mine"), "");
  EXPECT_FALSE(row("stolen"));
  // A's own drop still works after all of that.
  EXPECT_EQ(run(*a, "DROP TABLE mine"), "");
  EXPECT_FALSE(row("mine"));
}

// A client's mistakes about a result table are answered cleanly, in words a
// client can act on: a table's engine row id, which result tables do not
// have, and the names the system keeps for its own tables.
TEST_P(StatementRoadTest, MistakesAboutAResultTableAreAnsweredCleanly) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  ASSERT_EQ(run(*a, "CREATE TABLE t AS SELECT id, body FROM docs"), "");
  const std::string before = sql_rows(*a, "SELECT * FROM tavro.t");
  for (const char* sql : {
           "DELETE FROM t WHERE rowid = 0",
           "DELETE FROM t WHERE rowid >= 0 OR body = 'a1'",
           "UPDATE t SET body = 'x' WHERE rowid = 0",
           "SELECT rowid FROM tavro.t",
           "SELECT * FROM tavro.t WHERE rowid = 0",
       }) {
    const std::string got = run(*a, sql);
    EXPECT_NE(got.find("result table \"t\" has no rowid; its rows are named by _row_id"),
              std::string::npos)
        << sql << ": " << got;
    for (const char* inside : {"INTERNAL", "Internal", "Stack Trace", "Attempted to access"})
      EXPECT_EQ(got.find(inside), std::string::npos) << sql << ": " << got;
  }
  EXPECT_EQ(sql_rows(*a, "SELECT * FROM tavro.t"), before);

  for (const char* name : {"_tavro_search_audit", "_tavro_x", "_tavro_"}) {
    const std::string got = run(*a, fmt::format("CREATE TABLE {} AS SELECT 1 AS id", name));
    EXPECT_NE(got.find("names beginning with '_tavro_' are created implicitly"), std::string::npos)
        << name << ": " << got;
    EXPECT_FALSE(row(name)) << name;
  }
  EXPECT_EQ(run(*a, "CREATE TABLE x_tavro_ AS SELECT 1 AS id"), "");
}

// INSERT, UPDATE and DELETE each publish a new version of the table, read
// back through SQL as the table's current rows.
TEST_P(StatementRoadTest, InsertUpdateAndDeleteMakeVersions) {
  auto a = client(kA);
  auto b = client(kB);
  ASSERT_TRUE(a && b);
  {
    db::TenantScope scope(kA);
    NewResultTable q;
    q.table_name = "emb";
    q.source_id = "s";
    q.model = "m";
    ASSERT_TRUE(store_->write_table(q, 2, testing::embedding_rows(3, 2), testing::finish_inputs()));
  }
  struct Step {
    std::string sql;
    std::string error;
    std::string holds;
  };
  const std::string start = "r0|s|[0, 0.25],r1|s|[1, 1.25],r2|s|[2, 2.25]";
  const std::string after_updates = "r0|u|[0, 0.25],r1|u|[1, 1.25],r2|b|[2, 2.25],r9|s|[9, 9.5]";
  const Step steps[] = {
      {"INSERT INTO emb VALUES ('r9', 's', NULL, [9.0, 9.5], NULL)", "", start + ",r9|s|[9, 9.5]"},
      {"INSERT INTO emb (vector, _source_id, _row_id) SELECT vector, 'copy', _row_id || 'c' "
       "FROM tavro.emb WHERE _row_id = 'r0'",
       "", "r0c|copy|[0, 0.25]," + start + ",r9|s|[9, 9.5]"},
      {"UPDATE emb SET _source_id = 'u' WHERE _row_id IN ('r0', 'r1')", "",
       "r0c|copy|[0, 0.25],r0|u|[0, 0.25],r1|u|[1, 1.25],r2|s|[2, 2.25],r9|s|[9, 9.5]"},
      {"UPDATE emb AS t SET _source_id = 'a', _source_id = 'b' WHERE t._row_id = 'r2'", "",
       "r0c|copy|[0, 0.25],r0|u|[0, 0.25],r1|u|[1, 1.25],r2|b|[2, 2.25],r9|s|[9, 9.5]"},
      {"DELETE FROM emb WHERE _source_id = 'copy'", "", after_updates},
      {"EXPLAIN DELETE FROM emb", "", after_updates},
      {"DELETE FROM emb WHERE _row_id IN (SELECT 'r1')", "select the keys first", after_updates},
      {"INSERT INTO emb VALUES ('r7', 's')", "gives 2 value(s) per row for 5 column(s)",
       after_updates},
      {"INSERT INTO emb (nosuch) VALUES (1)", "INSERT names `nosuch`", after_updates},
      {"UPDATE emb SET nosuch = 1", "UPDATE assigns `nosuch`, which `emb` does not have",
       after_updates},
      {"UPDATE emb SET _row_id = 'z'", "may not assign `_row_id`", after_updates},
      {"INSERT INTO emb VALUES ('r7', 's', NULL, 'not a vector', NULL)", "can't be cast",
       after_updates},
      // A vector of another width never joins the table.
      {"INSERT INTO emb VALUES ('r7', 's', NULL, [1.0], NULL)", "length", after_updates},
      {"UPDATE emb SET vector = [1.0, 2.0, 3.0] WHERE _row_id = 'r9'", "length", after_updates},
      {"TRUNCATE emb", "", ""},
      {"INSERT INTO emb (_row_id, _source_id, vector) VALUES ('r8', 's', [8.0, 8.5])", "",
       "r8|s|[8, 8.5]"},
  };
  for (const auto& step : steps) {
    const std::string got = run(*a, step.sql);
    if (step.error.empty()) {
      EXPECT_EQ(got, "") << step.sql;
    } else {
      EXPECT_NE(got.find(step.error), std::string::npos)
          << step.sql << "\n  expected: " << step.error << "\n  got: " << got;
    }
    EXPECT_EQ(sql_rows(*a, "SELECT _row_id, _source_id, vector FROM tavro.emb"), step.holds)
        << step.sql;
  }
  // Another tenant neither sees nor changes the table.
  const std::string before = sql_rows(*a, "SELECT * FROM tavro.emb");
  for (const char* sql : {"INSERT INTO emb VALUES ('b1', 's', NULL, [1.0, 1.0], NULL)",
                          "DELETE FROM emb", "UPDATE emb SET _source_id = 'b'"}) {
    EXPECT_NE(run(*b, sql).find("result table `emb` is gone"), std::string::npos) << sql;
  }
  EXPECT_EQ(sql_rows(*a, "SELECT * FROM tavro.emb"), before);
  EXPECT_NE(run(*a, "INSERT INTO nosuch VALUES (1)").find("result table `nosuch` is gone"),
            std::string::npos);
  // Each change was a version of its own: seven published, three whose
  // rows failed after their version began (a number is never reused), and
  // the merge of the five small fragments the last INSERT left.
  EXPECT_EQ(row("emb")->current_version, 10);
  // A DROP takes every version's objects with it.
  ASSERT_EQ(run(*a, "DROP TABLE emb"), "");
  for (const auto& f : files()) EXPECT_FALSE(f.starts_with(kA.to_string() + "/emb__")) << f;
}

// Removing a source takes its tables with it (rows, objects, segment
// bundles, registrations), never another tenant's, and never while one of
// them is still being built.
TEST_P(StatementRoadTest, RemovingASourceTakesItsTablesWithIt) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  const catalog::SourceRepo sources(catalog::TenantCatalog(c(), binding_));
  catalog::SourceConnection connection;
  connection.url = "file:///data";
  connection.format = catalog::SourceFormat::Parquet;
  std::unique_ptr<BuildingTable> busy;
  {
    db::TenantScope scope(kA);
    ASSERT_TRUE(sources.insert_source("src_a", catalog::SourceType::File, connection));
    ASSERT_TRUE(sources.insert_source("src_busy", catalog::SourceType::File, connection));
    for (const char* name : {"e1", "e2", "e3"}) {
      NewResultTable q;
      q.table_name = name;
      q.source_id = name == std::string("e3") ? "src_busy" : "src_a";
      q.model = "m";
      ASSERT_TRUE(
          store_->write_table(q, 2, testing::embedding_rows(2, 2), testing::finish_inputs()));
    }
    NewResultTable q;
    q.table_name = "building";
    q.source_id = "src_busy";
    auto begun = store_->begin_table(q);
    ASSERT_TRUE(begun);
    busy = std::move(*begun);
  }
  ASSERT_EQ(sql_rows(*a, "SELECT count(*) FROM tavro.e1"), "2");
  const auto before = files();
  auto owned = [&](const char* stem) {
    std::size_t n = 0;
    for (const auto& f : files()) n += f.find(std::string("/") + stem + "__") != std::string::npos;
    return n;
  };
  EXPECT_EQ(owned("e1"), 2u);  // its object and materialization sidecar

  // Another tenant's removal sees none of it.
  {
    db::TenantScope scope(kB);
    EXPECT_TRUE(remove_source(*store_, "src_a"));
  }
  EXPECT_TRUE(row("e1"));
  EXPECT_EQ(files(), before);
  {
    db::TenantScope scope(kA);
    auto refused = remove_source(*store_, "src_busy");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TavroError::Kind::SourceBusy);
    EXPECT_TRUE(row("building"));
    // A refused removal touched nothing of the source's ready tables.
    EXPECT_TRUE(row("e3"));
    EXPECT_EQ(files(), before);
    ASSERT_TRUE(remove_source(*store_, "src_a"));
    EXPECT_FALSE(sources.find_source("src_a").value());
    EXPECT_TRUE(sources.find_source("src_busy").value());
  }
  EXPECT_FALSE(row("e1"));
  EXPECT_FALSE(row("e2"));
  // The objects, their materialization sidecars and segment bundles went:
  // nothing is left for a reconcile pass to call an orphan.
  for (const auto& f : files()) {
    EXPECT_EQ(f.find("/e1__"), std::string::npos) << f;
    EXPECT_EQ(f.find("/e2__"), std::string::npos) << f;
  }
  EXPECT_TRUE(sql_rows(*a, "SELECT count(*) FROM tavro.e1").starts_with("ERROR: "));
  ASSERT_TRUE(busy->abort());
}

// A name dropped and created again gets objects of its own: the drop's
// reclaim, however late it runs, never deletes what the new table wrote.
TEST_P(StatementRoadTest, ARecreatedNameNeverMeetsTheDroppedTablesObjects) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  ASSERT_EQ(run(*a, "CREATE TABLE x AS SELECT 1 AS v"), "");
  const std::string first = row("x")->parquet_path;
  ASSERT_EQ(run(*a, "DROP TABLE x"), "");
  ASSERT_EQ(run(*a, "CREATE TABLE x AS SELECT 2 AS v"), "");
  const std::string second = row("x")->parquet_path;
  EXPECT_NE(first, second);
  EXPECT_FALSE(files().contains(first.substr(root_.size() + 1)));
  EXPECT_EQ(contents("x"), "2");
}

// A tenant may read a shared table but not replace it: its CREATE OR
// REPLACE is refused before anything is written, however often it tries,
// and the shared table stays as it was.
TEST_P(StatementRoadTest, ARefusedReplaceOfASharedTableWritesNothing) {
  auto shared = client(std::nullopt);
  auto a = client(kA);
  ASSERT_TRUE(shared && a);
  ASSERT_EQ(run(*shared, "CREATE TABLE common AS SELECT 1 AS v"), "");
  EXPECT_EQ(sql_rows(*a, "SELECT v FROM tavro.common"), "1");
  const auto before = files();
  const auto rows = catalog::testing::scalar_int(c(), "SELECT COUNT(*) FROM result_tables");
  for (int i = 0; i < 20; ++i) {
    const std::string refused = run(*a, "CREATE OR REPLACE TABLE common AS SELECT 2 AS v");
    ASSERT_NE(refused.find("common"), std::string::npos) << refused;
  }
  EXPECT_EQ(files(), before);
  EXPECT_EQ(catalog::testing::scalar_int(c(), "SELECT COUNT(*) FROM result_tables"), rows);
  EXPECT_EQ(catalog::testing::scalar_int(
                c(), "SELECT COUNT(*) FROM result_tables WHERE status <> 'ready'"),
            0);
  EXPECT_EQ(contents("common"), "1");
  EXPECT_FALSE(row("common")->tenant_id);
}

// A name held by a writer's lease answers one text to a read, a create and
// a drop alike: whose lease holds it and until when.
TEST_P(StatementRoadTest, ANameHeldByAWritersLeaseAnswersOneText) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  NewResultTable request;
  request.table_name = "held";
  request.source_id = "held";
  request.kind = catalog::ResultTableKind::Statement;
  auto begun = [&] {
    db::TenantScope scope(kA);
    return store_->begin_table(request);
  }();
  ASSERT_TRUE(begun) << begun.error().display();
  auto r = row("held");
  ASSERT_TRUE(r && r->lease_expires_at);
  const std::string text =
      fmt::format("unavailable: result table `held`: a writer's lease holds the name until {}",
                  *r->lease_expires_at);
  for (const char* sql : {"SELECT * FROM tavro.held", "CREATE TABLE held AS SELECT 1 AS v",
                          "CREATE OR REPLACE TABLE held AS SELECT 1 AS v", "DROP TABLE held"}) {
    const std::string got =
        std::string(sql).starts_with("SELECT") ? sql_rows(*a, sql) : run(*a, sql);
    EXPECT_NE(got.find(text), std::string::npos) << sql << ": " << got;
  }
  EXPECT_EQ(row("held")->status, "building");
}

// A CREATE of a name racing a DROP of it: whatever interleaving happens,
// every table the catalog names has its object, and no object of a dropped
// or failed table survives.
TEST_P(StatementRoadTest, CreateRacingDropOfOneNameNeverLosesALiveTable) {
  auto creator = client(kA);
  auto dropper = client(kA);
  ASSERT_TRUE(creator && dropper);
  std::atomic<bool> done{false};
  std::atomic<int> dropped{0};
  std::thread drops([&] {
    while (!done.load())
      if (auto r = row("x"); r && r->status == "ready" && dropper->execute("DROP TABLE x"))
        ++dropped;
  });
  int created = 0;
  // On a loaded machine the dropper may not get a turn within the first
  // rounds; the race is only tested once it has dropped at least once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 60 || (dropped.load() == 0 && std::chrono::steady_clock::now() < deadline);
       ++i) {
    if (creator->execute(fmt::format("CREATE TABLE x AS SELECT {} AS v", i))) ++created;
    // A table that is ready must have its object, unless it was dropped
    // between the two reads.
    auto r = row("x");
    if (r && r->status == "ready" && !object_exists(r->parquet_path)) {
      auto now = row("x");
      EXPECT_FALSE(now && now->parquet_path == r->parquet_path && now->status == "ready")
          << "ready table x lost its object " << r->parquet_path;
    }
  }
  done = true;
  drops.join();
  EXPECT_GT(created, 0);
  EXPECT_GT(dropped.load(), 0);
  // Quiet now: the table either exists whole or not at all, and every
  // object left in the root belongs to it.
  std::set<std::string> expected;
  if (auto r = row("x")) {
    EXPECT_EQ(r->status, "ready");
    EXPECT_FALSE(contents("x").starts_with("<"));
    const std::string key = r->parquet_path.substr(root_.size() + 1);
    expected = {key, *swap_url_extension_text(key, kMaterializationSidecar)};
  }
  std::set<std::string> left;
  for (const auto& f : files())
    if (f.starts_with(kA.to_string() + "/x__")) left.insert(f);
  EXPECT_EQ(left, expected);
}

// An error after the promotion committed (the table is live, an OR
// REPLACE has already swapped) is success with a warning.
TEST_P(StatementRoadTest, AFinishThatFailedAfterItsPromotionIsASuccess) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  ASSERT_EQ(run(*a, "CREATE TABLE t AS SELECT 1 AS x"), "");
  auto r = row("t");
  ASSERT_TRUE(r);
  db::TenantScope scope(kA);
  auto settled = settle_failed_finish(*store_, "t", r->parquet_path,
                                      TavroError::other("the read-back after promotion failed"));
  ASSERT_TRUE(settled) << settled.error().display();
  EXPECT_EQ(settled->parquet_path, r->parquet_path);
  // Another object under that name: the promotion did not happen.
  auto other = settle_failed_finish(*store_, "t", r->parquet_path + ".other",
                                    TavroError::other("the promotion failed"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "the promotion failed");
  auto none = settle_failed_finish(*store_, "nosuch", r->parquet_path,
                                   TavroError::other("the promotion failed"));
  EXPECT_FALSE(none);
}

// The statements a client sends reach the store through every entry of a
// client connection, and the session's own runner.
TEST_P(StatementRoadTest, EveryEntryTakesTheRoad) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  auto& conn = a->engine_connection();
  auto described = conn.describe("CREATE TABLE d1 AS SELECT 1 AS x");
  ASSERT_TRUE(described) << described.error().display();
  EXPECT_FALSE(described->returns_rows);
  EXPECT_FALSE(row("d1"));
  auto explained = conn.describe("EXPLAIN DROP TABLE d1");
  ASSERT_TRUE(explained);
  EXPECT_EQ(explained->result_schema->num_fields(), 2u);

  auto changed = conn.run_update("CREATE TABLE d1 AS SELECT * FROM range(5)");
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(*changed, 5);
  EXPECT_TRUE(conn.run_statement("CREATE TABLE d2 AS SELECT 1 AS x"));
  EXPECT_EQ(contents("d2"), "1");
  // Its answer is the one row the engine gives for a CREATE TABLE AS: the
  // count of rows written.
  auto batches = session_->execute_statement("CREATE TABLE d3 AS SELECT 7 AS x", kA);
  ASSERT_TRUE(batches) << batches.error().display();
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ(batches->at(0).schema()->field(0)->name(), "Count");
  EXPECT_EQ(batches->at(0).column(0).value_to_string(0), "1");
  EXPECT_EQ(row("d3")->tenant_id, kA.to_string());
  auto query = session_->execute_statement("SELECT count(*) FROM docs", kA);
  ASSERT_TRUE(query) << query.error().display();
  ASSERT_EQ(query->size(), 1u);
  EXPECT_EQ((*query)[0].column(0).value_to_string(0), "3");
  // Values in parameters are refused for store statements.
  auto params = arrow::RecordBatch::make(
      arrow::schema({arrow::field("p", arrow::make_type(arrow::TypeId::Int64))}),
      {*arrow::make_array<std::int64_t>(arrow::make_type(arrow::TypeId::Int64), {1})});
  ASSERT_TRUE(params);
  EXPECT_FALSE(conn.run_update("CREATE TABLE d4 AS SELECT $1 AS x", &*params));
  EXPECT_FALSE(row("d4"));
  for (const char* name : {"d1", "d2", "d3"})
    EXPECT_EQ(run(*a, fmt::format("DROP TABLE {}", name)), "");
}

// A table made by CREATE TABLE AS, whose rows carry no id, takes INSERT,
// UPDATE and DELETE too: each change that touches rows is a version of its
// own, every earlier version still reads as it was, and a change that
// matches nothing leaves the table as it is.
TEST_P(StatementRoadTest, PlainResultTablesTakeInsertUpdateAndDelete) {
  auto a = client(kA);
  auto b = client(kB);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(run(*a,
                "CREATE TABLE p AS SELECT CAST(i AS INTEGER) AS n, 'x' || i AS s "
                "FROM range(3) t(i)"),
            "");
  struct Step {
    std::string sql;
    std::int64_t changed;  // -1: refused with `error`
    std::string holds;
    std::string error = "";
  };
  const std::string start = "0|x0,1|x1,2|x2";
  const std::string grown = "0|x0,1|x1,2|x2,3|x3!,4|NULL,NULL|only-s";
  const std::string later = "10|ten,2|x2,3|x3!,4|NULL";
  const Step steps[] = {
      {"INSERT INTO p VALUES (3, 'x3'), (4, NULL)", 2, start + ",3|x3,4|NULL"},
      {"INSERT INTO p (s) SELECT 'only-s'", 1, start + ",3|x3,4|NULL,NULL|only-s"},
      {"UPDATE p SET s = s || '!' WHERE n >= 3", 2, grown},
      {"UPDATE p SET s = 'none' WHERE n = 99", 0, grown},
      {"UPDATE p AS q SET n = q.n * 10, s = 'ten' WHERE q.n = 1", 1,
       "0|x0,10|ten,2|x2,3|x3!,4|NULL,NULL|only-s"},
      // A row whose condition is NULL is not matched: it stays.
      {"DELETE FROM p WHERE s = 'x0' OR n IS NULL", 2, later},
      {"DELETE FROM p WHERE n > 1000", 0, later},
      {"INSERT INTO p VALUES ('abc', 'y')", -1, later, "Could not convert string 'abc' to INT32"},
      {"INSERT INTO p VALUES (1)", -1, later, "gives 1 value(s) per row for 2 column(s)"},
      {"INSERT INTO p (nosuch) VALUES (1)", -1, later, "INSERT names `nosuch`"},
      {"UPDATE p SET nosuch = 1", -1, later, "UPDATE assigns `nosuch`, which `p` does not have"},
      {"UPDATE p SET n = 'z' WHERE n = 2", -1, later, "Could not convert string 'z' to INT32"},
      {"DELETE FROM p WHERE n IN (SELECT 2)", -1, later, "select the keys first"},
      {"UPDATE p SET n = n + 1", 4, "11|ten,3|x2,4|x3!,5|NULL"},
      {"DELETE FROM p", 4, ""},
      {"INSERT INTO p VALUES (7, 'y')", 1, "7|y"},
  };
  std::vector<std::pair<std::optional<std::int64_t>, std::string>> versions = {
      {row("p")->current_version, start}};
  for (const auto& step : steps) {
    const auto before = row("p")->current_version;
    ASSERT_NO_FATAL_FAILURE(expect_change(*a, step.sql, step.changed, step.error));
    EXPECT_EQ(sql_rows(*a, "SELECT n, s FROM tavro.p"), step.holds) << step.sql;
    const auto after = row("p")->current_version;
    if (step.changed > 0) {
      ASSERT_TRUE(after && after != before) << step.sql;
      versions.emplace_back(after, step.holds);
    } else {
      EXPECT_EQ(after, before) << step.sql;
    }
  }
  for (const auto& [version, holds] : versions)
    EXPECT_EQ(version_rows("p", version), holds) << (version ? *version : -1);

  // EXPLAIN shows the plan and changes nothing.
  const auto files_before = files();
  const auto current = row("p")->current_version;
  EXPECT_TRUE(sql_rows(*a, "EXPLAIN UPDATE p SET n = 0").find("StoreStatementExec: ") !=
              std::string::npos);
  EXPECT_TRUE(sql_rows(*a, "EXPLAIN DELETE FROM p").find("StoreStatementExec: ") !=
              std::string::npos);
  EXPECT_EQ(files(), files_before);
  EXPECT_EQ(row("p")->current_version, current);

  // Another tenant neither sees nor changes the table.
  for (const char* sql :
       {"INSERT INTO p VALUES (1, 'b')", "DELETE FROM p", "UPDATE p SET s = 'b'"}) {
    EXPECT_NE(run(*b, sql).find("result table `p` is gone"), std::string::npos) << sql;
  }
  EXPECT_EQ(sql_rows(*a, "SELECT n, s FROM tavro.p"), "7|y");
  EXPECT_EQ(row("p")->current_version, current);

  // The table and its versions read back after the engine's registrations
  // are made anew, as at a restart.
  store_->unregister_table("p");
  ASSERT_TRUE(register_existing_tables(*store_));
  EXPECT_EQ(sql_rows(*a, "SELECT n, s FROM tavro.p"), "7|y");
  // A current version whose manifest is gone keeps the table's columns,
  // and every scan of it fails.
  auto last = row("p");
  ASSERT_TRUE(last && last->current_version);
  auto manifest = version_manifest_url(storage::StorageUrl::parse(last->parquet_path).value(),
                                       *last->current_version)
                      .value();
  ASSERT_TRUE(fs::remove(std::string(manifest.after_scheme())));
  ASSERT_TRUE(store_->register_table(*last));
  const auto entry = [&] {
    db::TenantScope scope(kA);
    return store_->result_tables().lookup("tavro.p");
  }();
  ASSERT_TRUE(entry);
  EXPECT_EQ(debug_of(*entry->provider),
            fmt::format("PlaceholderProvider {{ table_name: \"p\", version: {}, schema: "
                        "[\"n\" INTEGER, \"s\" VARCHAR] }}",
                        *last->current_version));
  EXPECT_NE(sql_rows(*a, "SELECT n FROM tavro.p").find("is unavailable"), std::string::npos);
  ASSERT_EQ(run(*a, "DROP TABLE p"), "");
  for (const auto& f : files()) EXPECT_FALSE(f.starts_with(kA.to_string() + "/p__")) << f;
}

// The rows of a table, sorted and joined as `render` joins them.
std::string rows_of(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : ",") + l;
  return out;
}

// Every write of a tenant stores exactly the rows its statement gave, its
// own and the shared ones alike, though another thread encodes them; and
// the row count the catalog records is the count stored.
TEST_P(StatementRoadTest, ATenantsWritesStoreEveryRowItsStatementGave) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  const std::string t = kA.to_string();
  const std::string created = rows_of({"1|" + t + "|a1", "2|" + t + "|a2", "4|NULL|shared"});
  // What the statement reads, as the tenant reads it.
  ASSERT_EQ(sql_rows(*a, "SELECT * FROM docs"), created);
  ASSERT_EQ(run(*a, "CREATE TABLE w AS SELECT * FROM docs"), "");
  EXPECT_EQ(contents("w"), created);
  EXPECT_EQ(row("w")->row_count, 3);
  run_write_steps(
      *a, "w",
      {
          {"INSERT INTO w SELECT id + 10, tenant_id, body FROM docs", 3,
           rows_of({"1|" + t + "|a1", "2|" + t + "|a2", "4|NULL|shared", "11|" + t + "|a1",
                    "12|" + t + "|a2", "14|NULL|shared"})},
          {"UPDATE w SET body = body || '!' WHERE id > 10", 3,
           rows_of({"1|" + t + "|a1", "2|" + t + "|a2", "4|NULL|shared", "11|" + t + "|a1!",
                    "12|" + t + "|a2!", "14|NULL|shared!"})},
          {"DELETE FROM w WHERE id = 1 OR id = 14", 2,
           rows_of({"2|" + t + "|a2", "4|NULL|shared", "11|" + t + "|a1!", "12|" + t + "|a2!"})},
      },
      true);
}

// UPDATE and DELETE of a table without row ids write the whole table again:
// the rows its writer cannot see stay as they were, and only the writer's
// own and the shared rows change.
TEST_P(StatementRoadTest, ARewriteKeepsTheRowsItsWriterCannotSee) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  {
    // A table of tenant A holding the rows of every tenant, as maintenance
    // work across tenants may write one.
    db::UnscopedSection all;
    ASSERT_EQ(run(*a, "CREATE TABLE s AS SELECT id, tenant_id, body FROM docs"), "");
  }
  const std::string ta = kA.to_string(), tb = kB.to_string();
  const std::string upper = "5|AAAAAAAA-0000-4000-8000-000000000001|upper";
  EXPECT_EQ(contents("s"), rows_of({"1|" + ta + "|a1", "2|" + ta + "|a2", "3|" + tb + "|b1",
                                    "4|NULL|shared", upper}));
  run_write_steps(*a, "s",
                  {
                      {"UPDATE s SET body = body || '!'", 3,
                       rows_of({"1|" + ta + "|a1!", "2|" + ta + "|a2!", "3|" + tb + "|b1",
                                "4|NULL|shared!", upper})},
                      {"DELETE FROM s WHERE id >= 2", 2,
                       rows_of({"1|" + ta + "|a1!", "3|" + tb + "|b1", upper})},
                      {"UPDATE s SET id = id * 10 WHERE body LIKE 'a%'", 1,
                       rows_of({"10|" + ta + "|a1!", "3|" + tb + "|b1", upper})},
                      {"DELETE FROM s", 1, rows_of({"3|" + tb + "|b1", upper})},
                  },
                  false);
  EXPECT_EQ(sql_rows(*a, "SELECT * FROM tavro.s"), "");
}

// UPDATE ... FROM: the target's rows that the condition joins to the other
// tables take values read from them; a row joined to several rows changes
// once; columns of the same name on both sides stay apart; the later of two
// assignments to one column wins. Each change is a version, and a refused
// statement writes none. The other tables are read as their caller may.
TEST_P(StatementRoadTest, UpdateFromTakesValuesFromTheTablesItJoins) {
  auto a = client(kA);
  auto b = client(kB);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(run(*a,
                "CREATE TABLE p AS SELECT CAST(i AS INTEGER) AS n, 'x' || i AS s "
                "FROM range(4) t(i)"),
            "");
  ASSERT_EQ(run(*a,
                "CREATE TABLE u AS SELECT * FROM (VALUES (1, 'one'), (2, 'two'), (2, 'deux'), "
                "(9, 'nine')) v(n, s)"),
            "");
  ASSERT_EQ(run(*b, "CREATE TABLE theirs AS SELECT 1 AS n, 'b' AS s"), "");
  struct Step {
    std::string sql;
    std::int64_t changed;  // -1: refused with `error`
    std::string holds;
    std::string error = "";
  };
  const std::string one = "0|x0,1|one,2|x2,3|x3";
  const std::string twice = "0|x0,1|one!,2|dup,3|x3";
  const Step steps[] = {
      {"UPDATE p SET s = u.s FROM u WHERE p.n = u.n AND u.n = 1", 1, one},
      {"UPDATE p AS q SET s = 'dup' FROM u WHERE q.n = u.n AND u.s IN ('two', 'deux')", 1,
       "0|x0,1|one,2|dup,3|x3"},
      {"UPDATE p SET s = 'first', s = u.s || '!' FROM u WHERE p.n = u.n AND u.n = 1", 1, twice},
      {"UPDATE p SET s = u.s FROM u WHERE p.n = u.n AND u.n = 9", 0, twice},
      {"UPDATE p SET n = p.n + w.k FROM (SELECT 100 AS k) w, u WHERE p.n = u.n AND u.n = 1", 1,
       "0|x0,101|one!,2|dup,3|x3"},
      {"UPDATE p SET s = u.s FROM u WHERE p.n = u.n RETURNING p.n", -1, "",
       "UPDATE \u2026 FROM takes only SET, FROM and WHERE"},
      {"WITH w AS (SELECT 1 AS n) UPDATE p SET s = 'w' FROM w WHERE p.n = w.n", -1, "",
       "UPDATE \u2026 FROM takes only SET, FROM and WHERE"},
      {"UPDATE p SET (n, s) = (u.n, u.s) FROM u WHERE p.n = u.n", -1, "",
       "UPDATE assigns one column at a time, not a tuple"},
      {"UPDATE p SET s = 'a', /* ( */ (n) = (u.n) FROM u WHERE p.n = u.n", -1, "",
       "UPDATE assigns one column at a time, not a tuple"},
      {"UPDATE p SET nosuch = u.s FROM u WHERE p.n = u.n", -1, "",
       "UPDATE assigns `nosuch`, which `p` does not have"},
      {"UPDATE p SET s = theirs.s FROM theirs WHERE p.n = theirs.n", -1, "", "theirs"},
  };
  std::string holds = "0|x0,1|x1,2|x2,3|x3";
  for (const auto& step : steps) {
    const auto before = row("p")->current_version;
    ASSERT_NO_FATAL_FAILURE(expect_change(*a, step.sql, step.changed, step.error));
    if (step.changed >= 0) holds = step.holds;
    EXPECT_EQ(sql_rows(*a, "SELECT n, s FROM tavro.p"), holds) << step.sql;
    if (step.changed <= 0) {
      EXPECT_EQ(row("p")->current_version, before) << step.sql;
    }
  }
  // The tuple form without FROM is the engine's to read.
  auto plain = a->engine_connection().run_update("UPDATE p SET (n, s) = (7, 'seven') WHERE n = 0");
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(sql_rows(*a, "SELECT n, s FROM tavro.p"), "101|one!,2|dup,3|x3,7|seven");
}

// An embedding table's rows are named by `_row_id`: UPDATE ... FROM masks
// the joined ids and writes them again with their new values.
TEST_P(StatementRoadTest, UpdateFromOfAnEmbeddingTableKeepsItsRowIds) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  {
    db::TenantScope scope(kA);
    NewResultTable q;
    q.table_name = "emb";
    q.source_id = "s";
    q.model = "m";
    ASSERT_TRUE(store_->write_table(q, 2, testing::embedding_rows(3, 2), testing::finish_inputs()));
  }
  ASSERT_EQ(run(*a, "INSERT INTO emb VALUES ('r9', 's', NULL, [9.0, 9.5], NULL)"), "");
  ASSERT_EQ(run(*a,
                "CREATE TABLE labels AS SELECT * FROM (VALUES ('r1', 'one'), ('r1', 'uno'), "
                "('r9', 'nine')) v(_row_id, label)"),
            "");
  auto changed = a->engine_connection().run_update(
      "UPDATE emb SET _source_id = CASE WHEN l.label = 'uno' THEN 'one' ELSE l.label END "
      "FROM labels l WHERE emb._row_id = l._row_id");
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(sql_rows(*a, "SELECT _row_id, _source_id, vector FROM tavro.emb"),
            "r0|s|[0, 0.25],r1|one|[1, 1.25],r2|s|[2, 2.25],r9|nine|[9, 9.5]");
  EXPECT_NE(run(*a,
                "UPDATE emb SET _row_id = l.label FROM labels l WHERE emb._row_id = "
                "l._row_id")
                .find("may not assign `_row_id`"),
            std::string::npos);
}

// In a table that is not one of embedding rows, `_row_id` is a column like
// any other: it may repeat or be NULL, and a change touches exactly the
// rows its condition matches.
TEST_P(StatementRoadTest, APlainTablesRowIdIsOnlyAColumn) {
  auto a = client(kA);
  ASSERT_TRUE(a);
  ASSERT_EQ(run(*a,
                "CREATE TABLE d AS SELECT * FROM (VALUES ('a', 1), ('a', 2), (NULL, 3)) "
                "v(_row_id, n)"),
            "");
  struct Step {
    const char* sql;
    std::int64_t changed;
    const char* holds;
  };
  const Step steps[] = {
      {"UPDATE d SET n = 10 WHERE n = 1", 1, "NULL|3,a|10,a|2"},
      {"UPDATE d SET n = 30 WHERE _row_id IS NULL", 1, "NULL|30,a|10,a|2"},
      {"UPDATE d SET _row_id = 'b' WHERE n = 2", 1, "NULL|30,a|10,b|2"},
      {"DELETE FROM d WHERE n = 30", 1, "a|10,b|2"},
      {"INSERT INTO d VALUES ('a', 4)", 1, "a|10,a|4,b|2"},
      {"DELETE FROM d WHERE _row_id = 'a' AND n = 4", 1, "a|10,b|2"},
  };
  for (const auto& step : steps) {
    auto changed = a->engine_connection().run_update(step.sql);
    ASSERT_TRUE(changed) << step.sql << ": " << changed.error().display();
    EXPECT_EQ(*changed, step.changed) << step.sql;
    EXPECT_EQ(sql_rows(*a, "SELECT _row_id, n FROM tavro.d"), step.holds) << step.sql;
  }
}

// Two statements changing one table at once. The second runs at a point
// of the first's version: before the first publishes, the first then finds
// its parent moved and runs again on the second's rows; after the first
// published but before the engine's registration caught up, the second
// still builds on the first's rows. Either way both succeed and no change
// is lost.
TEST_P(StatementRoadTest, ConcurrentChangesOfOneTableNeverLoseAnUpdate) {
  auto a = client(kA);
  auto a2 = client(kA);
  ASSERT_TRUE(a && a2);
  struct Case {
    std::string_view point;
    const char* first;   // reaches the point
    const char* second;  // runs there, on another connection
    const char* holds;   // after both
  };
  const Case cases[] = {
      {failpoints::kAfterVersionManifestWrite, "UPDATE c SET n = n + 1", "UPDATE c SET n = n + 100",
       "101,102"},
      {failpoints::kAfterVersionManifestWrite, "UPDATE c SET n = n * 10",
       "DELETE FROM c WHERE n = 0", "10"},
      {failpoints::kAfterVersionManifestWrite, "INSERT INTO c VALUES (5)",
       "UPDATE c SET n = n + 100", "100,101,5"},
      {failpoints::kAfterVersionPublishCommit, "UPDATE c SET n = n + 100", "UPDATE c SET n = n + 1",
       "101,102"},
      {failpoints::kAfterVersionPublishCommit, "DELETE FROM c WHERE n = 0",
       "UPDATE c SET n = n * 10", "10"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run(*a,
                  "CREATE OR REPLACE TABLE c AS SELECT CAST(i AS INTEGER) AS n FROM range(2) "
                  "t(i)"),
              "");
    std::atomic<bool> fired = false;
    std::string second_error = "<not run>";
    arm_failpoint_call(c.point, [&] {
      if (fired.exchange(true)) return;
      std::thread t([&] { second_error = run(*a2, c.second); });
      t.join();
    });
    const std::string first_error = run(*a, c.first);
    disarm_failpoints();
    EXPECT_EQ(second_error, "") << c.second;
    EXPECT_EQ(first_error, "") << c.first;
    EXPECT_EQ(sql_rows(*a, "SELECT n FROM tavro.c"), c.holds) << c.first;
    EXPECT_EQ(sql_rows(*a2, "SELECT n FROM tavro.c"), c.holds) << c.first;
  }
  ASSERT_EQ(run(*a, "DROP TABLE c"), "");
}

// Eight clients insert into one table and two update it, for
// TAVRO_WRITE_RACE_SECONDS (60 unless set). Each slow rewrite of an UPDATE
// races a stream of quick inserts; one that loses runs again on the new
// version, so every statement succeeds and none is lost.
TEST_P(StatementRoadTest, UpdatesSucceedAmidConcurrentInserts) {
  const char* given = std::getenv("TAVRO_WRITE_RACE_SECONDS");
  const auto seconds = std::chrono::seconds(given ? std::atoi(given) : 60);
  auto setup = client(kA);
  ASSERT_TRUE(setup);
  ASSERT_EQ(run(*setup, "CREATE TABLE race AS SELECT 'counter' AS k, 0 AS n"), "");
  struct Writer {
    std::unique_ptr<db::QueryConnection> conn;
    bool updates;
    std::int64_t done = 0;
    std::int64_t failed = 0;
    std::string first_error = {};
  };
  std::vector<Writer> writers;
  for (int i = 0; i < 10; ++i) {
    writers.push_back(Writer{client(kA), i < 2});
    ASSERT_TRUE(writers.back().conn);
  }
  const auto until = std::chrono::steady_clock::now() + seconds;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < writers.size(); ++i) {
    threads.emplace_back([&, i] {
      Writer& w = writers[i];
      while (std::chrono::steady_clock::now() < until) {
        const std::string sql =
            w.updates ? "UPDATE race SET n = n + 1 WHERE k = 'counter'"
                      : fmt::format("INSERT INTO race VALUES ('row', {})", i * 1000000 + w.done);
        const std::string error = run(*w.conn, sql);
        if (error.empty()) {
          ++w.done;
        } else if (w.failed++ == 0) {
          w.first_error = sql + ": " + error;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::int64_t updates = 0, inserts = 0;
  for (const auto& w : writers) {
    EXPECT_EQ(w.failed, 0) << w.first_error;
    (w.updates ? updates : inserts) += w.done;
  }
  EXPECT_GT(updates, 0);
  EXPECT_GT(inserts, 0);
  EXPECT_EQ(sql_rows(*setup, "SELECT n FROM tavro.race WHERE k = 'counter'"),
            std::to_string(updates));
  EXPECT_EQ(sql_rows(*setup, "SELECT count(*) FROM tavro.race WHERE k = 'row'"),
            std::to_string(inserts));
  std::cerr << "race: " << updates << " updates, " << inserts << " inserts in " << seconds.count()
            << " s\n";
}

// Hands every Flight call a client connection of tenant A, as the server's
// front does for an authenticated tenant.
class TenantAProvider final : public flight::StateProvider {
 public:
  explicit TenantAProvider(std::shared_ptr<db::Session> session) : session_(std::move(session)) {}
  std::expected<flight::QueryState, grpc::Status> state_for_request(
      const flight::RequestInfo&) override {
    auto conn = session_->connect_client(kA);
    if (!conn)
      return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, conn.error().display()));
    std::shared_ptr<db::QueryConnection> owner(std::move(*conn));
    flight::QueryState state;
    state.connection = std::shared_ptr<engine::Connection>(owner, &owner->engine_connection());
    state.scope = "a";
    return state;
  }

 private:
  std::shared_ptr<db::Session> session_;
};

// Statements, updates and prepared statements of the Flight SQL front, sent
// by a real client, carry store statements to the store for the caller's
// tenant.
TEST_P(StatementRoadTest, TheFlightSqlFrontCarriesStoreStatements) {
  auto service =
      std::make_unique<flight::FlightSqlService>(std::make_shared<TenantAProvider>(session_));
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service.get());
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  const std::string source = TAVRO_SOURCE_ROOT;
  const std::string command =
      fmt::format("'{}' '{}/db/store/testing/store_statements_flight.js' {} '{}' 2>&1", TAVRO_NODE,
                  source, port, source + "/platform/flight/test");
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto f1 = row("f1");
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->tenant_id, kA.to_string());
  // The table's first rows stay in its own object; the statements' rows
  // are later versions of it.
  EXPECT_EQ(contents("f1"), "1|a1,2|a2,4|shared");
  EXPECT_EQ(f1->current_version, 2);
  auto conn = client(kA);
  ASSERT_TRUE(conn);
  EXPECT_EQ(sql_rows(*conn, "SELECT id, body FROM tavro.f1"), "2|a2,4|shared,9|n!");
  EXPECT_FALSE(row("f2"));
  EXPECT_FALSE(row("f3"));
  EXPECT_FALSE(row("f4"));
}

}  // namespace
}  // namespace tavro::store
