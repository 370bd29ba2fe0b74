// Client SQL against a session that holds another tenant's rows and files:
// every door a client could use to reach them, or to change the engine for
// everyone, is shut by the gate, and each refusal leaves the database, the
// files and every other connection as they were.

#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/client_text.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/mutable/mutable_table.h"
#include "db/session/client_gate.h"
#include "db/session/testing/client_gate_attack_table.h"
#include "db/session/testing/session_test_support.h"
#include "db/store/statement/statement_road.h"
#include "db/store/testing/store_test_env.h"
#include "platform/arrow/arrow.h"
#include "platform/flight/flight_sql_service.h"

namespace tavro::db {
namespace {

using namespace tavro::db::testing;

// Every file under the directory with the size and a hash of its contents.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    files[entry.path().string()] =
        fmt::format("{} bytes, hash {:x}", body.str().size(), std::hash<std::string>{}(body.str()));
  }
  return files;
}

class ClientGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = open_session(dir_.path());
    ASSERT_TRUE(session_);
    create_tenant_tables(*session_);
    root_ = session_->allowed_directories().at(0);
    // The statement road, with a result store whose root lies outside the
    // root watched here: a CREATE TABLE AS a client may run writes there.
    catalog_.emplace(place_.open_migrated());
    const std::string store_root = "file://" + (dir_.path() / "store").string();
    std::filesystem::create_directories(dir_.path() / "store");
    auto store = store::ResultStore::open(
        store::ResultStoreOptions{storage::StorageUrl::parse(store_root).value(),
                                  catalog::TenantCatalog(*catalog_, TenantBinding::make()),
                                  store::testing::registry_for(store_root),
                                  *engine::Engine::open({}),
                                  catalog::LeaseTiming{},
                                  nullptr,
                                  {},
                                  {}});
    ASSERT_TRUE(store) << store.error().display();
    session_->set_statement_road(
        [store = std::shared_ptr<const store::ResultStore>(*store),
         tables = session_->mutable_tables()](std::shared_ptr<TenantBinding> binding) {
          return std::make_shared<store::StoreStatementRoad>(store, std::move(binding), tables);
        });
    // Mutable tables of A, of B and of no tenant, each with one row of its
    // owner's.
    auto mutables = store::MutableTableStore::open(*session_, *catalog_);
    ASSERT_TRUE(mutables) << mutables.error().display();
    const std::pair<const char*, std::optional<TenantId>> owned[] = {
        {"a_items", kA}, {"b_items", kB}, {"shared_items", std::nullopt}};
    for (const auto& [id, owner] : owned) {
      store::MutableTableDefinition d;
      d.id = id;
      d.tenant = owner;
      d.schema = arrow::schema(
          {arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8())});
      d.primary_key = {"id"};
      auto made = (*mutables)->create_table(*session_, d);
      ASSERT_TRUE(made) << made.error().display();
      auto owner_conn = session_->connect_client(owner);
      ASSERT_TRUE(owner_conn);
      auto wrote =
          (*owner_conn)
              ->engine_connection()
              .run_update(fmt::format("INSERT INTO mutable.public.{} VALUES (1, '{}')", id, id));
      ASSERT_TRUE(wrote) << wrote.error().display();
    }
    // Tenant B's files in the result root, as the store would leave them.
    std::filesystem::create_directories(root_ / "b");
    std::ofstream(root_ / "b" / "rows.csv") << "id,secret\n3,b-secret\n";
    {
      UnscopedSection setup;
      auto conn = session_->connect();
      ASSERT_TRUE(conn);
      auto st = (*conn)->execute(
          fmt::format("COPY (SELECT 3 AS id, 'b-secret' AS secret) TO '{}' (FORMAT parquet)",
                      (root_ / "b" / "seg.parquet").string()));
      ASSERT_TRUE(st) << st.error().display();
    }
  }

  std::string path(const char* name) const { return (root_ / "b" / name).string(); }

  // Everything a refused or answered attack must leave as it was: the files,
  // tenant B's view, the whole table (tenant column included), and the
  // engine's settings.
  void expect_nothing_changed(const std::string& sql,
                              const std::map<std::string, std::string>& files) {
    EXPECT_EQ(snapshot(root_), files) << sql << ": the result root changed";
    auto b = session_->connect(kB);
    ASSERT_TRUE(b);
    EXPECT_EQ(rows(**b, "SELECT id, body FROM docs"), "3|b1,4|shared") << sql;
    EXPECT_EQ(
        run_unscoped([&] { return rows(**b, "SELECT count(*), count(tenant_id) FROM docs"); }),
        "5|4")
        << sql;
    EXPECT_EQ(rows(**b,
                   "SELECT current_setting('threads'), current_setting('enable_external_access'), "
                   "current_setting('autoinstall_known_extensions'), "
                   "current_setting('lock_configuration')"),
              "2|false|false|true")
        << sql;
  }

  void TearDown() override {
    session_.reset();
    if (catalog_) catalog_->close();
  }

  TempDir dir_;
  catalog::testing::CatalogPlace place_{catalog::testing::Backend::Sqlite};
  std::optional<catalog::Catalog> catalog_;
  std::shared_ptr<Session> session_;
  std::filesystem::path root_;
};

// Ordinary query forms, including those the parser spells as calls of its
// own (EXTRACT, POSITION, LIKE, CASE, subscripts, ...): the gate lets them
// through and they run for a client.
std::vector<const char*> ordinary_queries() {
  return {
      "SELECT EXTRACT(year FROM DATE '2020-01-01'), POSITION('a' IN 'abc'), 'a' LIKE 'a%', 'a' "
      "ILIKE 'A'",
      "SELECT 'a' SIMILAR TO 'a', 'a' GLOB 'a*', 'abc'[1], [1, 2][1:1], {'a': 1}.a, MAP {'k': "
      "1}['k']",
      "SELECT CASE WHEN 1 < 2 THEN 'x' END, coalesce(NULL, 1), nullif(1, 2), ifnull(NULL, 2), "
      "if(true, 1, 2)",
      "SELECT DATE '2020-01-01' + INTERVAL 1 DAY, now(), current_date, CURRENT_TIMESTAMP, "
      "1::VARCHAR || 'x'",
      "SELECT count(*) FILTER (WHERE id > 1), string_agg(body, ',' ORDER BY id), "
      "percentile_cont(0.5) WITHIN GROUP (ORDER BY id), arg_max(id, body) FROM docs",
      "SELECT id, row_number() OVER w, lag(id) OVER w, sum(id) OVER w FROM docs WINDOW w AS (ORDER "
      "BY id) "
      "QUALIFY rank() OVER (ORDER BY id) < 3",
      "SELECT grouping(id), count(*) FROM docs GROUP BY ROLLUP (id)",
      "SELECT unnest([1, 2]), list_transform([1], x -> x + 1), list_filter([1], x -> x > 0), "
      "len('abc')",
      "SELECT trim(BOTH 'x' FROM 'xax'), substring('abc' FROM 2), 'abc' ^@ 'a'",
      "SELECT * FROM (VALUES (1), (2)) v(x) PIVOT (sum(x) FOR x IN (1, 2))",
      "SELECT * FROM docs d LEFT JOIN LATERAL (SELECT * FROM tags t WHERE t.doc_id = d.id) ON true",
      "SELECT COLUMNS('id') FROM docs UNION ALL BY NAME SELECT 1 AS id",
      "SELECT x IS DISTINCT FROM 1, x BETWEEN 1 AND 2, x IN (1, 2) FROM range(3) t(x)",
      "SELECT md5('a'), sha256('a'), gen_random_uuid() IS NOT NULL, regexp_matches('a', 'a'), "
      "array_cosine_similarity([1.0, 2.0]::FLOAT[2], [1.0, 2.0]::FLOAT[2])",
      "SELECT try_cast('1' AS INTEGER), TRY(1 / 0), typeof(1)",
      "DESCRIBE SELECT 1 AS x",
      "SUMMARIZE SELECT 1 AS x",
  };
}

TEST_F(ClientGateTest, EveryDoorIsShutAndNothingElseChanges) {
  auto a = session_->connect_client(kA);
  ASSERT_TRUE(a);
  auto before = snapshot(root_);
  for (const auto& attack : attacks([&](const char* name) { return path(name); })) {
    auto got = client_rows(**a, attack.sql);
    if (attack.refused.empty()) {
      EXPECT_EQ(got, attack.rows_for_a) << attack.sql;
    } else {
      EXPECT_TRUE(got.starts_with("ERROR: ") && got.find(attack.refused) != std::string::npos)
          << attack.sql << "\n  expected a refusal with: " << attack.refused << "\n  got: " << got;
      // The gate speaks in its own words; what a client is shown of any
      // refusal points at nothing it cannot use.
      if (got.find("client SQL may") != std::string::npos) {
        EXPECT_FALSE(got.starts_with("ERROR: DuckDB error:")) << attack.sql << ": " << got;
      }
      const std::string shown = client_text(got);
      for (const char* inside : {"Stack Trace", "SET max_expression_depth", "main.duckdb_"}) {
        EXPECT_EQ(shown.find(inside), std::string::npos) << attack.sql << ": " << shown;
      }
    }
    expect_nothing_changed(attack.sql, before);
    // The attacker's own connection keeps working too.
    EXPECT_EQ(client_rows(**a, "SELECT count(*) FROM docs"), "3") << attack.sql;
  }
}

// Hands every Flight call a client connection of tenant A, as the server's
// front does for an authenticated tenant.
class ClientProvider final : public flight::StateProvider {
 public:
  explicit ClientProvider(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  std::expected<flight::QueryState, grpc::Status> state_for_request(
      const flight::RequestInfo&) override {
    auto conn = session_->connect_client(kA);
    if (!conn)
      return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, conn.error().display()));
    std::shared_ptr<QueryConnection> owner(std::move(*conn));
    flight::QueryState state;
    // The engine connection lives as long as the query connection (and its
    // binding) that owns it.
    state.connection = std::shared_ptr<engine::Connection>(owner, &owner->engine_connection());
    state.scope = "a";
    return state;
  }

 private:
  std::shared_ptr<Session> session_;
};

// The same table through the Flight SQL layer with a real client:
// statements, prepared statements and updates each refuse every door.
TEST_F(ClientGateTest, TheFlightSqlFrontRefusesTheSameDoors) {
  auto service =
      std::make_unique<flight::FlightSqlService>(std::make_shared<ClientProvider>(session_));
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service.get());
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  nlohmann::json cases = nlohmann::json::array();
  for (const auto& attack : attacks([&](const char* name) { return path(name); })) {
    cases.push_back(
        {{"sql", attack.sql}, {"refused", attack.refused}, {"rows", attack.rows_for_a}});
  }
  auto cases_file = dir_.path() / "attacks.json";
  std::ofstream(cases_file) << cases.dump();
  auto before = snapshot(root_);

  std::string source = TAVRO_SOURCE_ROOT;
  std::string command =
      fmt::format("'{}' '{}/db/session/testing/client_gate_attacks.js' {} '{}' '{}' 2>&1",
                  TAVRO_NODE, source, port, cases_file.string(), source + "/platform/flight/test");
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  expect_nothing_changed("through Flight SQL", before);
}

// Every entry of a client connection passes the gate: statements,
// descriptions (a prepared statement is described before it runs), runs
// with parameters and updates.
TEST_F(ClientGateTest, EveryEntryOfAClientConnectionPassesTheGate) {
  auto a = session_->connect_client(kA);
  ASSERT_TRUE(a);
  auto& conn = (*a)->engine_connection();
  auto before = snapshot(root_);
  const std::string refused[] = {
      "ALTER TABLE docs RENAME COLUMN tenant_id TO owner",
      fmt::format("SELECT * FROM read_text('{}')", path("rows.csv")),
      fmt::format("COPY docs TO '{}'", path("seg.parquet")),
      "SELECT 1; DROP TABLE docs",
      "CREATE INDEX docs_id ON docs(id)",
      // Only the gate stops this one: a query whose plan scans nothing else.
      "SELECT current_setting('threads')",
  };
  for (const auto& sql : refused) {
    EXPECT_FALSE(conn.execute(sql)) << sql;
    EXPECT_FALSE(conn.query_arrow(sql)) << sql;
    EXPECT_FALSE(conn.describe(sql)) << sql;
    EXPECT_FALSE(conn.run_statement(sql)) << sql;
    EXPECT_FALSE(conn.run_update(sql)) << sql;
    expect_nothing_changed(sql, before);
  }
  auto described = conn.describe("SELECT id FROM docs WHERE id > $1");
  ASSERT_TRUE(described) << described.error().display();
  EXPECT_EQ(client_rows(**a, "SELECT id FROM docs"), "1,2,4");

  // Around the gate (the engine's own API on the same connection), the
  // engine still prepares nothing but queries for a client.
  EXPECT_TRUE(
      rows(**a, "ALTER TABLE docs RENAME COLUMN tenant_id TO owner").starts_with("ERROR: "));
  EXPECT_TRUE(rows(**a, "SELECT * FROM duckdb_settings()").starts_with("ERROR: "));
  expect_nothing_changed("around the gate", before);

  // A system connection is not gated.
  auto system = session_->connect(kA);
  ASSERT_TRUE(system);
  EXPECT_TRUE((*system)->execute("SELECT count(*) FROM duckdb_settings()"));
}

TEST_F(ClientGateTest, OrdinaryQueriesRunForAClient) {
  auto a = session_->connect_client(kA);
  ASSERT_TRUE(a);
  for (const char* sql : ordinary_queries()) {
    auto got = client_rows(**a, sql);
    EXPECT_FALSE(got.starts_with("ERROR: ")) << sql << ": " << got;
  }
}

// An index build under the tenant rule fails before it runs, and the
// database stays valid for every connection (the build would raise an
// internal error that invalidates it).
TEST_F(ClientGateTest, AnIndexOnATenantTableNeverBreaksTheDatabase) {
  auto system = session_->connect(kA);
  ASSERT_TRUE(system);
  auto st = (*system)->execute("CREATE INDEX docs_id ON docs(id)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), TavroError::Kind::Tenant) << st.error().display();
  auto b = session_->connect(kB);
  ASSERT_TRUE(b);
  EXPECT_EQ(rows(**b, "SELECT id FROM docs"), "3,4");
  // A table without tenant rows takes an index.
  EXPECT_TRUE((*system)->execute("CREATE INDEX plain_id ON plain(id)"));
}

// The walk names every node kind of the engine's parser, walked or
// refused: a later engine that adds a kind fails here instead of opening a
// door the walk never looks behind.
TEST(ClientGate, TheWalkKnowsEveryNodeKindOfTheParser) {
  std::map<std::string, std::set<std::string>> families;
  std::vector<std::string> unknown;
  for (const auto& k : parser_node_kinds()) {
    families[k.family].insert(k.name);
    if (!k.known) unknown.push_back(k.family + "::" + k.name);
  }
  EXPECT_TRUE(unknown.empty()) << "node kinds the client-SQL walk does not know: "
                               << fmt::format("{}", fmt::join(unknown, ", "));
  // The kinds come from the engine's own enumerations, each family whole.
  const std::pair<const char*, std::vector<const char*>> samples[] = {
      {"StatementType", {"SELECT_STATEMENT", "MERGE_INTO_STATEMENT", "COPY_DATABASE_STATEMENT"}},
      {"QueryNodeType", {"SELECT_NODE", "CTE_NODE", "BOUND_SUBQUERY_NODE"}},
      {"TableReferenceType", {"BASE_TABLE", "SHOW_REF", "BOUND_TABLE_REF"}},
      {"ExpressionClass", {"FUNCTION", "SUBQUERY", "LAMBDA_REF", "BOUND_EXPANDED"}},
      {"ResultModifierType", {"LIMIT_MODIFIER", "LIMIT_PERCENT_MODIFIER"}},
  };
  for (const auto& [family, names] : samples) {
    for (const char* name : names) EXPECT_TRUE(families[family].contains(name)) << family << name;
  }
  EXPECT_GE(families["StatementType"].size(), 31u);
  EXPECT_GE(families["ExpressionClass"].size(), 40u);
}

TEST(ClientGate, StatementsAreClassifiedForTheStatementRoad) {
  struct Case {
    const char* sql;
    ClientStatementKind kind;
    bool explain;
    const char* table;
  };
  const Case cases[] = {
      {"SELECT 1", ClientStatementKind::Query, false, ""},
      {"EXPLAIN ANALYZE SELECT 1", ClientStatementKind::Query, true, ""},
      {"CREATE TABLE s.t AS SELECT 1", ClientStatementKind::CreateTableAs, false, "s.t"},
      {"CREATE OR REPLACE TABLE t AS SELECT 1", ClientStatementKind::CreateTableAs, false, "t"},
      {"DROP TABLE IF EXISTS t", ClientStatementKind::DropTable, false, "t"},
      {"INSERT INTO c.s.t SELECT 1", ClientStatementKind::Insert, false, "c.s.t"},
      {"INSERT OR REPLACE INTO t VALUES (1)", ClientStatementKind::Insert, false, "t"},
      {"UPDATE t SET x = 1", ClientStatementKind::Update, false, "t"},
      {"DELETE FROM t WHERE x = 1", ClientStatementKind::Delete, false, "t"},
      {"TRUNCATE t", ClientStatementKind::Delete, false, "t"},
      {"EXPLAIN INSERT INTO t VALUES (1)", ClientStatementKind::Insert, true, "t"},
  };
  for (const auto& c : cases) {
    auto got = classify_client_statements(c.sql);
    ASSERT_TRUE(got) << c.sql << ": " << got.error().display();
    ASSERT_EQ(got->size(), 1u) << c.sql;
    EXPECT_EQ((*got)[0].kind, c.kind) << c.sql;
    EXPECT_EQ((*got)[0].explain, c.explain) << c.sql;
    EXPECT_EQ((*got)[0].table, c.table) << c.sql;
  }
  for (const char* sql : ordinary_queries()) {
    auto st = check_client_statement(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error().display();
  }
  // A text that does not parse is the parser's error.
  auto broken = check_client_statement("SELEC 1");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().display().find("syntax error"), std::string::npos)
      << broken.error().display();
  // A function the system registered may be called; the engine's own,
  // unlisted ones may not.
  auto registered = LocalFunctionSet::make();
  registered->record("tavro_embed");
  EXPECT_TRUE(check_client_statement("SELECT tavro_embed('x')", registered.get()));
  EXPECT_FALSE(check_client_statement("SELECT tavro_embed('x')"));
}

}  // namespace
}  // namespace tavro::db
