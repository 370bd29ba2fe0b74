#include <fstream>
#include <thread>

#include "db/session/engine_hooks.h"
#include "db/session/query_function.h"
#include "db/session/testing/session_test_support.h"
#include "platform/objstore/object_store.h"
#include "tests/support/assert_ok.h"

namespace tavro::db {
namespace {

using namespace tavro::db::testing;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = open_session(dir_.path());
    ASSERT_TRUE(session_);
    create_tenant_tables(*session_);
  }
  std::unique_ptr<QueryConnection> connect(std::optional<TenantId> t) {
    auto conn = session_->connect(t);
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }
  TempDir dir_;
  std::shared_ptr<Session> session_;
};

TEST_F(SessionTest, EachConnectionSeesItsTenantsRowsAndRowsWithoutTenant) {
  auto a = connect(kA);
  auto b = connect(kB);
  auto none = connect(std::nullopt);
  for (const auto& c : tenant_cases()) {
    EXPECT_EQ(rows(*a, c.sql), c.for_a) << c.sql;
    EXPECT_EQ(rows(*b, c.sql), c.for_b) << c.sql;
    EXPECT_EQ(rows(*none, c.sql), c.for_none) << c.sql;
    EXPECT_EQ(run_unscoped([&] { return rows(*none, c.sql); }), c.unscoped) << c.sql;
  }
}

TEST_F(SessionTest, TaskScopeOverridesTheConnectionsBinding) {
  auto a = connect(kA);
  const std::string sql = "SELECT id FROM docs";
  EXPECT_EQ(with_tenant_scope(kB, [&] { return rows(*a, sql); }), "3,4");
  EXPECT_EQ(with_tenant_scope(std::nullopt, [&] { return rows(*a, sql); }), "4");
  EXPECT_EQ(rows(*a, sql), "1,2,4");
  a->binding().set(kB);
  EXPECT_EQ(rows(*a, sql), "3,4");
  a->binding().set(std::nullopt);
  EXPECT_EQ(rows(*a, sql), "4");
}

TEST_F(SessionTest, DeepPlansAreRewrittenWhole) {
  std::string sql = "SELECT count(*) FROM (SELECT id FROM docs";
  for (int i = 0; i < 150; ++i) sql += " UNION ALL SELECT id FROM docs";
  sql += ")";
  auto a = connect(kA);
  EXPECT_EQ(rows(*a, sql), "453");
}

TEST_F(SessionTest, SessionBindingIsNotARequestsTenant) {
  // Setting the session's own binding changes nothing for connections.
  session_->binding()->set(kA);
  auto none = connect(std::nullopt);
  EXPECT_EQ(rows(*none, "SELECT id FROM docs"), "4");
}

TEST_F(SessionTest, PreparedStatementsRunForTheTenantCurrentAtExecution) {
  auto a = connect(kA);
  auto& db = engine::duckdb_of(a->engine_connection());
  auto prepared = db.Prepare("SELECT count(*) FROM docs WHERE id > $1");
  ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
  EXPECT_EQ(prepared->Execute(0)->Fetch()->GetValue(0, 0).GetValue<int64_t>(), 3);
  a->binding().set(kB);
  EXPECT_EQ(prepared->Execute(0)->Fetch()->GetValue(0, 0).GetValue<int64_t>(), 2);

  EXPECT_EQ(rows(*a, "PREPARE p AS SELECT count(*) FROM docs"), "");
  EXPECT_EQ(rows(*a, "EXECUTE p"), "2");
  a->binding().set(kA);
  EXPECT_EQ(rows(*a, "EXECUTE p"), "3");
}

TEST_F(SessionTest, StatementsThatBypassTheRuleAreRefused) {
  auto a = connect(kA);
  ASSERT_TRUE(a->execute("PRAGMA disable_optimizer"));
  for (const char* sql : {"SELECT id FROM docs", "SELECT count(*) FROM plain"}) {
    auto st = a->execute(sql);
    ASSERT_FALSE(st) << sql;
    EXPECT_EQ(st.error().kind(), TavroError::Kind::Tenant);
    EXPECT_EQ(st.error().display(),
              "Tenant error: the statement was planned without the tenant rule (is the optimizer "
              "disabled?) and is refused");
  }
  auto& db = engine::duckdb_of(a->engine_connection());
  EXPECT_TRUE(db.Prepare("SELECT id FROM docs")->HasError());
  // Nothing runs on that connection any more, not even the way back.
  EXPECT_FALSE(a->execute("PRAGMA enable_optimizer"));
  // Other connections are not affected.
  auto b = connect(kB);
  EXPECT_EQ(rows(*b, "SELECT id FROM docs"), "3,4");

  // Switching off only the extension optimizers would skip the rule as
  // well; the configuration is locked, so it cannot be switched off.
  auto c = connect(kA);
  auto locked = c->execute("SET disabled_optimizers = 'extension'");
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().display().find("the configuration has been locked"), std::string::npos)
      << locked.error().display();
  EXPECT_EQ(rows(*c, "SELECT id FROM docs"), "1,2,4");
}

TEST_F(SessionTest, SourcesAreFilteredOnTheirRegisteredColumn) {
  {
    UnscopedSection setup;
    auto conn = connect(std::nullopt);
    ASSERT_TRUE(conn->execute("CREATE TABLE src(id INTEGER, org VARCHAR)"));
    ASSERT_TRUE(
        conn->execute("INSERT INTO src VALUES (1, 'aaaaaaaa-0000-4000-8000-000000000001'), "
                      "(2, 'bbbbbbbb-0000-4000-8000-000000000002'), (3, NULL)"));
    ASSERT_TRUE(conn->execute("CREATE TABLE nocol(id INTEGER)"));
    ASSERT_TRUE(conn->execute("INSERT INTO nocol VALUES (1)"));
  }
  auto a = connect(kA);
  EXPECT_EQ(rows(*a, "SELECT id FROM src"), "1,2,3");
  session_->source_tenant_columns()->set("src", "Org");  // folded to org
  EXPECT_EQ(rows(*a, "SELECT id FROM src"), "1,3");
  session_->source_tenant_columns()->set("src", std::nullopt);
  EXPECT_EQ(rows(*a, "SELECT id FROM src"), "1,2,3");
  // The catalog part of a three-part name is looked up too.
  session_->source_tenant_columns()->set("memory", "org");
  EXPECT_EQ(rows(*a, "SELECT id FROM memory.main.src"), "1,3");
  // A registered column the table lacks fails the statement.
  session_->source_tenant_columns()->set("memory", std::nullopt);
  session_->source_tenant_columns()->set("nocol", "org");
  EXPECT_TRUE(rows(*a, "SELECT id FROM nocol").starts_with("ERROR: "))
      << rows(*a, "SELECT id FROM nocol");
}

TEST_F(SessionTest, RegisteredFunctionsJoinTheLocalFunctionSet) {
  auto twice = std::make_shared<duckdb::ScalarFunction>(
      "tavro_twice", duckdb::vector<duckdb::LogicalType>{duckdb::LogicalType::BIGINT},
      duckdb::LogicalType::BIGINT,
      [](duckdb::DataChunk& args, duckdb::ExpressionState&, duckdb::Vector& out) {
        duckdb::UnaryExecutor::Execute<int64_t, int64_t>(args.data[0], out, args.size(),
                                                         [](int64_t v) { return v * 2; });
      });
  session_->register_function(QueryFunction{QueryFunction::Scalar{twice, {"tavro_double"}}});
  session_->register_function(QueryFunction{QueryFunction::Scalar{twice, {"tavro_double"}}});
  session_->register_function(std::nullopt);
  EXPECT_EQ(session_->local_functions()->size(), 2u);
  EXPECT_TRUE(session_->local_functions()->contains("tavro_double"));

  auto table = std::make_shared<duckdb::TableFunction>(
      "ignored", duckdb::vector<duckdb::LogicalType>{},
      [](duckdb::ClientContext&, duckdb::TableFunctionInput&, duckdb::DataChunk& out) {
        out.SetCardinality(0);
      },
      [](duckdb::ClientContext&, duckdb::TableFunctionBindInput&,
         duckdb::vector<duckdb::LogicalType>& types,
         duckdb::vector<std::string>& names) -> duckdb::unique_ptr<duckdb::FunctionData> {
        types.push_back(duckdb::LogicalType::INTEGER);
        names.push_back("x");
        return nullptr;
      });
  session_->register_function(QueryFunction{QueryFunction::Table{"annotate_test", table}});
  EXPECT_EQ(session_->local_functions()->size(), 2u);

  auto a = connect(kA);
  EXPECT_EQ(rows(*a, "SELECT tavro_double(21), tavro_twice(2)"), "42|4");
  EXPECT_EQ(rows(*a, "SELECT count(*) FROM annotate_test()"), "0");

  struct Case {
    const char* sql;
    bool local;
  };
  const Case cases[] = {
      {"SELECT abs(tavro_double(id)) FROM docs", true},
      {"SELECT id FROM docs WHERE abs(tavro_twice(id)) > 1", true},
      {"SELECT abs(id) FROM docs", false},
      {"SELECT sum(id) OVER () FROM docs", false},
  };
  for (const auto& c : cases) {
    auto found =
        statement_calls_local_function(a->engine_connection(), c.sql, *session_->local_functions());
    ASSERT_TRUE(found) << c.sql;
    EXPECT_EQ(*found, c.local) << c.sql;
  }
}

TEST(SessionOpen, MemoryLimitBecomesTheEnginesLimitAndItsOverrunIsResourcesExhausted) {
  TempDir dir;
  const std::uint64_t floor = 64ull << 20;
  auto below = Session::open(nullptr, test_config(dir.path(), floor - 1), TenantBinding::make());
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kind(), TavroError::Kind::Config);

  auto opened = Session::open(nullptr, test_config(dir.path(), floor), TenantBinding::make());
  ASSERT_OK(opened);
  auto& session = **opened;
  EXPECT_EQ(session.memory_limit_bytes(), floor);
  EXPECT_EQ(session.memory_pool().display(), "active_spill(pool_size: 64.0 MB)");
  auto conn = *session.connect();
  EXPECT_EQ(rows(*conn, "SELECT current_setting('memory_limit')"), "64.0 MiB");
  EXPECT_EQ(rows(*conn, "SELECT current_setting('threads')"), "2");

  // A result that cannot spill and outgrows the limit.
  auto st = conn->execute("SELECT len(list(i::VARCHAR || 'padding')) FROM range(20000000) t(i)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), TavroError::Kind::ResourcesExhausted) << st.error().display();
}

TEST(SessionOpen, TheEngineReachesOnlyTheLocalResultRoot) {
  TempDir dir;
  auto session = open_session(dir.path());
  ASSERT_TRUE(session);
  ASSERT_EQ(session->allowed_directories().size(), 1u);
  auto root = std::filesystem::path(session->allowed_directories()[0]);
  EXPECT_EQ(root, dir.path() / "tavro_db");
  std::ofstream(root / "in.csv") << "x\n1\n";
  std::ofstream(dir.path() / "out.csv") << "x\n2\n";

  auto conn = *session->connect();
  EXPECT_EQ(rows(*conn, fmt::format("SELECT x FROM read_csv('{}')", (root / "in.csv").string())),
            "1");
  auto outside =
      rows(*conn, fmt::format("SELECT x FROM read_csv('{}')", (dir.path() / "out.csv").string()));
  EXPECT_TRUE(outside.starts_with("ERROR: ")) << outside;
  EXPECT_TRUE(rows(*conn, "SELECT * FROM read_text('/etc/hostname')").starts_with("ERROR: "));
  // The settings are not a door either.
  EXPECT_TRUE(rows(*conn, "SET enable_external_access = true").starts_with("ERROR: "));

  // The "file://" store is confined the same way.
  ASSERT_TRUE(session->file_store());
  auto inside = session->file_store()->get((root / "in.csv").string().substr(1), {});
  EXPECT_OK(inside);
  auto refused = session->file_store()->get((dir.path() / "out.csv").string().substr(1), {});
  ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace tavro::db
