#include <atomic>
#include <latch>
#include <thread>

#include "db/catalog/testing/catalog_test_support.h"
#include "db/mutable/mutable_statement.h"
#include "db/mutable/mutable_table.h"
#include "db/session/testing/session_test_support.h"
#include "db/store/statement/statement_road.h"
#include "tests/support/assert_ok.h"

namespace tavro::store {
namespace {

using catalog::testing::Backend;
using catalog::testing::CatalogPlace;
using db::testing::kA;
using db::testing::kB;
using db::testing::rows;

TEST(MutableDialectTexts, RenderEveryStatementWithQuotedNames) {
  auto c = catalog::testing::must(catalog::Catalog::open_sqlite(
      {std::nullopt, ::testing::TempDir(), catalog::env_from_map({})}));
  SqliteMutableDialect sqlite(c);
  PostgresMutableDialect pg(c);
  auto schema =
      arrow::schema({arrow::field("id", arrow::int64(), false),
                     arrow::field("na\"me", arrow::utf8()), arrow::field("v", arrow::utf8_view()),
                     arrow::field("at", arrow::timestamp(arrow::TimeUnit::Millisecond)),
                     arrow::field("blob", arrow::binary())});
  struct Case {
    std::string got, want;
  };
  std::vector<Case> cases = {
      {sqlite.create_table("t", *schema),
       "CREATE TABLE \"t\" (\"id\" INTEGER NOT NULL, \"na\"\"me\" TEXT, \"v\" BLOB, \"at\" "
       "INTEGER, \"blob\" BLOB, tenant_id TEXT)"},
      {pg.create_table("t", *schema),
       "CREATE TABLE \"t\" (\"id\" BIGINT NOT NULL, \"na\"\"me\" TEXT, \"v\" BYTEA, \"at\" "
       "BIGINT, \"blob\" BYTEA, tenant_id TEXT)"},
      {sqlite.create_key_index("t", {"id", "na\"me"}),
       "CREATE UNIQUE INDEX \"t__key\" ON \"t\"((COALESCE(tenant_id, '')), \"id\", \"na\"\"me\")"},
      {sqlite.create_index("t", {"by_v", {"v"}, false}), "CREATE INDEX \"by_v\" ON \"t\"(\"v\")"},
      {sqlite.create_index("t", {"by_v", {"v", "id"}, true}),
       "CREATE UNIQUE INDEX \"by_v\" ON \"t\"(\"v\", \"id\")"},
      {sqlite.drop_table("t"), "DROP TABLE IF EXISTS \"t\""},
      {pg.drop_table("t"), "DROP TABLE IF EXISTS \"t\" CASCADE"},
      {sqlite.insert("t", {"id", "v"}, 2),
       "INSERT INTO \"t\" (\"id\", \"v\", tenant_id) VALUES ($1, $2, $3), ($4, $5, $6)"},
      {sqlite.select("t", {}, std::nullopt, 10), "SELECT * FROM \"t\" LIMIT 10"},
      {sqlite.select("t", {"id"}, "x = 1", std::nullopt), "SELECT \"id\" FROM \"t\" WHERE x = 1"},
      {sqlite.delete_rows("t", "x = 1"), "DELETE FROM \"t\" WHERE x = 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(sqlite.max_bind_params(), 32766u);
  EXPECT_EQ(pg.max_bind_params(), 65535u);
}

// A session over a fresh catalog of either backend, with one mutable
// table "items" (id primary key, name, qty) created by the system.
class MutableTableTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    catalog_ = place_.open_migrated();
    session_ = db::testing::open_session(dir_.path());
    ASSERT_TRUE(session_);
    auto store = MutableTableStore::open(*session_, catalog_);
    ASSERT_OK(store);
    store_ = *store;
    MutableTableDefinition d;
    d.id = "items";
    d.schema =
        arrow::schema({arrow::field("id", arrow::int64(), false),
                       arrow::field("name", arrow::utf8()), arrow::field("qty", arrow::int64())});
    d.primary_key = {"id"};
    ASSERT_OK(store_->create_table(*session_, d));
  }
  void TearDown() override { catalog_.close(); }

  std::unique_ptr<db::QueryConnection> client(std::optional<TenantId> tenant) {
    auto conn = session_->connect_client(tenant);
    EXPECT_OK(conn);
    return std::move(*conn);
  }
  // The count, or "ERROR: <display>".
  std::string run(std::optional<TenantId> tenant, const std::string& sql) {
    auto conn = client(tenant);
    auto r = run_mutable_statement(*session_, *conn, sql);
    if (!r) return "ERROR: " + r.error().display();
    return std::to_string(r->count);
  }
  std::string items(std::optional<TenantId> tenant) {
    auto conn = session_->connect(tenant);
    return rows(**conn, "SELECT id, name, qty FROM mutable.public.items");
  }
  std::string all_items() {
    auto conn = session_->connect(std::nullopt);
    return db::run_unscoped(
        [&] { return rows(**conn, "SELECT id, name, qty FROM mutable.public.items"); });
  }
  // Rows of items as stored, with their tenants ("-" for none).
  std::string stored() {
    auto r = catalog_.transaction(
        true, catalog::CatalogIsolation::ReadCommitted,
        [](catalog::CatalogConn& conn) -> catalog::BResult<std::string> {
          auto set =
              conn.query("SELECT id, qty, COALESCE(tenant_id, '-') AS t FROM items ORDER BY id, t");
          if (!set) return std::unexpected(set.error());
          std::string out;
          for (std::size_t i = 0; i < set->rows.size(); ++i) {
            catalog::CatalogRow row(*set, i);
            auto t = *row.get_string("t");
            out += fmt::format("{}{}:{}:{}", i ? "," : "", *row.get_i64("id"),
                               row.get_opt_i64("qty")->value_or(-1),
                               t == "-" ? "-" : (t == kA.to_string() ? "A" : "B"));
          }
          return out;
        });
    EXPECT_OK(r);
    return r.value_or("");
  }

  CatalogPlace place_{GetParam()};
  catalog::Catalog catalog_ = place_.open();
  ::tavro::testing::TempDir dir_;
  std::shared_ptr<db::Session> session_;
  std::shared_ptr<MutableTableStore> store_;
};

// Each step runs one statement for a tenant; the table's stored rows after
// the step show what it changed (id:qty:owner).
TEST_P(MutableTableTest, StatementsChangeOnlyTheCallersRows) {
  struct Step {
    std::optional<TenantId> tenant;
    std::string sql;
    std::string result;
    std::string after;
  };
  const std::string t = "mutable.public.items";
  std::vector<Step> steps = {
      {std::nullopt, "INSERT INTO " + t + " VALUES (1, 'g', 5)", "1", "1:5:-"},
      {kA, "INSERT INTO " + t + " VALUES (1, 'a', 10), (2, 'a', 20)", "2", "1:5:-,1:10:A,2:20:A"},
      // Another tenant's key blocks nothing.
      {kB, "INSERT INTO " + t + " (qty, id) VALUES (30, 1)", "1", "1:5:-,1:10:A,1:30:B,2:20:A"},
      // One's own key does, and the whole statement is undone.
      {kA, "INSERT INTO " + t + " VALUES (3, 'a', 1), (2, 'a', 2)", "ERROR",
       "1:5:-,1:10:A,1:30:B,2:20:A"},
      // REPLACE swaps the caller's row of the key and counts rows inserted.
      {kA, "REPLACE INTO " + t + " VALUES (1, 'a', 11), (4, 'a', 40)", "2",
       "1:5:-,1:11:A,1:30:B,2:20:A,4:40:A"},
      {kA, "INSERT OR REPLACE INTO " + t + " VALUES (2, 'a', 21)", "1",
       "1:5:-,1:11:A,1:30:B,2:21:A,4:40:A"},
      // The rewrite reports the rows it changed; the shared row 1 is
      // visible to A but not A's to change, and not counted.
      {kA, "UPDATE " + t + " SET qty = qty + 1 WHERE id < 3", "2",
       "1:5:-,1:12:A,1:30:B,2:22:A,4:40:A"},
      {kB, "UPDATE " + t + " SET qty = 0", "1", "1:5:-,1:12:A,1:0:B,2:22:A,4:40:A"},
      {kA, "DELETE FROM " + t + " WHERE qty > 20", "2", "1:5:-,1:12:A,1:0:B"},
      {kA, "DELETE FROM " + t + " WHERE false", "0", "1:5:-,1:12:A,1:0:B"},
      {kA, "EXPLAIN TRUNCATE " + t, "0", "1:5:-,1:12:A,1:0:B"},
      {kA, "EXPLAIN DELETE FROM " + t, "0", "1:5:-,1:12:A,1:0:B"},
      {kA, "TRUNCATE " + t, "1", "1:5:-,1:0:B"},
      {kA, "TRUNCATE TABLE " + t, "0", "1:5:-,1:0:B"},
      {std::nullopt, "TRUNCATE " + t, "1", "1:0:B"},
  };
  for (const auto& s : steps) {
    std::string got = run(s.tenant, s.sql);
    if (s.result == "ERROR") {
      EXPECT_TRUE(got.starts_with("ERROR: ")) << s.sql << " gave " << got;
    } else {
      EXPECT_EQ(got, s.result) << s.sql;
    }
    EXPECT_EQ(stored(), s.after) << "after " << s.sql;
  }
}

// The two-part name reaches the table as the three-part one does, for the
// statements that read the table as well as for those that only write it;
// a schema the mutable catalog does not have names no table.
TEST_P(MutableTableTest, ShortNamesReachTheTableAndOtherSchemasNone) {
  const std::string missing = "ERROR: Mutable table error: mutable table not found: items";
  struct Step {
    std::string sql, result, after;
  };
  const std::vector<Step> steps = {
      {"INSERT INTO mutable.items VALUES (1, 'a', 1), (2, 'a', 2)", "2", "1:1:A,2:2:A"},
      {"UPDATE mutable.items SET qty = qty + 10 WHERE id = 1", "1", "1:11:A,2:2:A"},
      {"DELETE FROM mutable.items WHERE id = 2", "1", "1:11:A"},
      {"UPDATE \"mutable\".\"items\" SET qty = 0", "1", "1:0:A"},
      {"INSERT INTO mutable.other.items VALUES (3, 'a', 3)", missing, "1:0:A"},
      {"UPDATE mutable.other.items SET qty = 5", missing, "1:0:A"},
      {"TRUNCATE mutable.items", "1", ""},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(run(kA, s.sql), s.result) << s.sql;
    EXPECT_EQ(stored(), s.after) << "after " << s.sql;
  }
}

TEST_P(MutableTableTest, ScansShowTheTenantsRowsAndSharedRowsOnly) {
  ASSERT_EQ(run(std::nullopt, "INSERT INTO mutable.public.items VALUES (9, 'g', 1)"), "1");
  ASSERT_EQ(run(kA, "INSERT INTO mutable.public.items VALUES (1, 'a', 1)"), "1");
  ASSERT_EQ(run(kB, "INSERT INTO mutable.public.items VALUES (1, 'b', 2)"), "1");
  EXPECT_EQ(items(kA), "1|a|1,9|g|1");
  EXPECT_EQ(items(kB), "1|b|2,9|g|1");
  EXPECT_EQ(items(std::nullopt), "9|g|1");
  EXPECT_EQ(all_items(), "1|a|1,1|b|2,9|g|1");
  // A client connection reads through the gate and stays filtered, also
  // under a task scope naming another tenant.
  auto a = client(kA);
  EXPECT_EQ(rows(*a, "SELECT id, name FROM mutable.public.items WHERE id = 1"), "1|a");
  EXPECT_EQ(
      db::with_tenant_scope(kB, [&] { return rows(*a, "SELECT name FROM mutable.public.items"); }),
      "b,g");
  EXPECT_OK(session_->check_client_statement("SELECT * FROM mutable.public.items"));
}

// A tenant's own table is written by that tenant alone: to another tenant
// (and to a caller without one) it is no table at all, for every statement
// form, while the shared "items" takes anyone's rows.
TEST_P(MutableTableTest, ATenantsTableIsWrittenByItsOwnerOnly) {
  MutableTableDefinition d;
  d.id = "owned";
  d.tenant = kA;
  d.schema =
      arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8()),
                     arrow::field("qty", arrow::int64())});
  d.primary_key = {"id"};
  ASSERT_OK(store_->create_table(*session_, d));
  ASSERT_EQ(run(kA, "INSERT INTO mutable.public.owned VALUES (1, 'a', 1)"), "1");

  const std::string t = "mutable.public.owned";
  for (const auto& caller : {std::optional<TenantId>(kB), std::optional<TenantId>()}) {
    for (const std::string& sql : {
             "INSERT INTO " + t + " VALUES (2, 'planted', 2)",
             "REPLACE INTO " + t + " VALUES (1, 'planted', 2)",
             "UPDATE " + t + " SET qty = 0",
             "DELETE FROM " + t,
             "TRUNCATE " + t,
             "EXPLAIN INSERT INTO " + t + " VALUES (2, 'planted', 2)",
         }) {
      EXPECT_EQ(run(caller, sql), "ERROR: Mutable table error: mutable table not found: owned")
          << sql;
    }
    EXPECT_EQ(rows(*client(caller), "SELECT * FROM " + t),
              "ERROR: Mutable table error: mutable table not found: owned");
  }
  auto conn = session_->connect(std::nullopt);
  EXPECT_EQ(db::run_unscoped([&] { return rows(**conn, "SELECT id, name, qty FROM " + t); }),
            "1|a|1");
  EXPECT_EQ(run(kA, "UPDATE " + t + " SET qty = 5"), "1");
  // The shared table is everyone's to write (each writer's own rows).
  EXPECT_EQ(run(kB, "INSERT INTO mutable.public.items VALUES (1, 'b', 1)"), "1");
  EXPECT_EQ(run(std::nullopt, "INSERT INTO mutable.public.items VALUES (1, 'g', 1)"), "1");
}

TEST_P(MutableTableTest, SystemTablesRefuseClientChanges) {
  MutableTableDefinition d;
  d.id = "_tavro_log";
  d.schema = arrow::schema({arrow::field("k", arrow::utf8(), false)});
  d.primary_key = {"k"};
  // A client may not take the reserved prefix; the system may.
  auto refused = store_->create_table(*session_, d);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("reserved for the Tavro substrate"), std::string::npos);
  ASSERT_OK(store_->create_table(*session_, d, true));
  auto provider = std::dynamic_pointer_cast<const MutableTableProvider>(
      session_->mutable_tables()->find("_tavro_log"));
  ASSERT_TRUE(provider);
  auto batch = arrow::RecordBatch::make(
      d.schema, {*arrow::make_string_array(arrow::utf8(), {std::string("x")})});
  ASSERT_OK(provider->write({*batch}, false, kA));
  for (const char* sql :
       {"DELETE FROM mutable.public._tavro_log", "UPDATE mutable.public._tavro_log SET k = 'y'",
        "TRUNCATE mutable.public._tavro_log", "INSERT INTO mutable.public._tavro_log VALUES ('z')",
        "REPLACE INTO mutable.public._tavro_log VALUES ('x')"}) {
    EXPECT_EQ(run(kA, sql),
              "ERROR: Mutable table error: table _tavro_log belongs to the system; client "
              "statements may read it but not change it")
        << sql;
  }
  auto a = session_->connect(kA);
  EXPECT_EQ(rows(**a, "SELECT k FROM mutable.public._tavro_log"), "x");
}

TEST_P(MutableTableTest, AChangedRowFailsTheRewriteAndNothingIsWritten) {
  ASSERT_EQ(run(kA, "INSERT INTO mutable.public.items VALUES (1, 'a', 1), (2, 'a', 2)"), "2");
  auto provider = std::dynamic_pointer_cast<const MutableTableProvider>(
      session_->mutable_tables()->find("items"));
  auto selected = provider->scan({false, kA});
  ASSERT_OK(selected);
  // Another writer changes row 2 after the statement read it.
  ASSERT_EQ(run(kA, "UPDATE mutable.public.items SET qty = 7 WHERE id = 2"), "1");
  auto r = provider->rewrite(*selected, std::nullopt, kA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Mutable table error: mutable table items: 1 selected row(s) changed before the write; "
            "nothing was written, re-run the statement");
  EXPECT_EQ(stored(), "1:1:A,2:7:A");
}

TEST_P(MutableTableTest, AnUpdateGivingOneRowTwoValuesIsRefused) {
  ASSERT_EQ(run(kA, "INSERT INTO mutable.public.items VALUES (1, 'a', 1)"), "1");
  auto provider = std::dynamic_pointer_cast<const MutableTableProvider>(
      session_->mutable_tables()->find("items"));
  auto one = provider->scan({false, kA});
  ASSERT_OK(one);
  std::vector<arrow::RecordBatch> twice = {*one, *one};
  auto selected = arrow::concatenate_batches(one->schema(), twice);
  auto q = [](std::int64_t a, std::int64_t b) {
    return *arrow::make_array<std::int64_t>(arrow::int64(), {a, b});
  };
  auto replaced = arrow::RecordBatch::make(
      one->schema(), {q(1, 1), *arrow::make_string_array(arrow::utf8(), {"a", "a"}), q(5, 6)});
  auto r = provider->rewrite(*selected, *replaced, kA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Mutable table error: mutable table items: the UPDATE gives the row at key (1) more "
            "than one new value");
  // The same new value twice is one update.
  auto same = arrow::RecordBatch::make(
      one->schema(), {q(1, 1), *arrow::make_string_array(arrow::utf8(), {"a", "a"}), q(5, 5)});
  auto ok = provider->rewrite(*selected, *same, kA);
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, 1u);
  EXPECT_EQ(stored(), "1:5:A");
}

// A write onto a key the caller's rows hold, or giving one key twice, is
// refused naming the key, and writes nothing; another tenant's row of the
// same key is no collision, nor is a REPLACE of the caller's own.
TEST_P(MutableTableTest, ADuplicateKeyIsRefusedNamingTheKey) {
  ASSERT_EQ(run(kA, "INSERT INTO mutable.public.items VALUES (1, 'a', 1), (2, 'b', 2)"), "2");
  ASSERT_EQ(run(kB, "INSERT INTO mutable.public.items VALUES (3, 'c', 3)"), "1");
  struct Case {
    const char* sql;
    std::string want;
  };
  const std::string prefix = "ERROR: Mutable table error: mutable table items: a row with key ";
  for (const auto& c : std::vector<Case>{
           {"INSERT INTO mutable.public.items VALUES (7, 'x', 0), (2, 'x', 0)",
            prefix + "(2) already exists"},
           {"INSERT INTO mutable.public.items VALUES (8, 'x', 0), (8, 'y', 0)",
            prefix + "(8) already exists"},
           {"REPLACE INTO mutable.public.items VALUES (9, 'x', 0), (9, 'y', 0)",
            prefix + "(9) already exists"},
           {"UPDATE mutable.public.items SET id = 2 WHERE id = 1", prefix + "(2) already exists"},
       }) {
    EXPECT_EQ(run(kA, c.sql), c.want) << c.sql;
  }
  EXPECT_EQ(stored(), "1:1:A,2:2:A,3:3:B");
  EXPECT_EQ(run(kA, "INSERT INTO mutable.public.items VALUES (3, 'c', 4)"), "1");
  EXPECT_EQ(run(kA, "REPLACE INTO mutable.public.items VALUES (1, 'a', 5)"), "1");
  EXPECT_EQ(stored(), "1:5:A,2:2:A,3:4:A,3:3:B");
}

// Many writers increment one key at once; each retries its statement on a
// write conflict, as a client is told to. No increment may be lost.
TEST_P(MutableTableTest, ConcurrentUpdatesOfOneKeyLoseNothing) {
  ASSERT_EQ(run(kA, "INSERT INTO mutable.public.items VALUES (1, 'a', 0)"), "1");
  constexpr int kWriters = 6, kEach = 5;
  std::atomic<int> conflicts = 0, failures = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      auto conn = client(kA);
      for (int i = 0; i < kEach; ++i) {
        for (;;) {
          auto r = run_mutable_statement(
              *session_, *conn, "UPDATE mutable.public.items SET qty = qty + 1 WHERE id = 1");
          if (r) {
            if (r->count != 1) ++failures;
            break;
          }
          if (r.error().display().find("changed before the write") == std::string::npos) {
            ADD_FAILURE() << r.error().display();
            ++failures;
            break;
          }
          ++conflicts;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stored(), fmt::format("1:{}:A", kWriters * kEach)) << conflicts.load() << " conflicts";
}

TEST_P(MutableTableTest, StoredTablesLoadWhenASessionOpens) {
  ASSERT_EQ(run(kA, "INSERT INTO mutable.public.items VALUES (1, 'a', 1)"), "1");
  ::tavro::testing::TempDir other_dir;
  auto other = db::testing::open_session(other_dir.path());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->mutable_tables()->contains("items"));
  auto store = MutableTableStore::open(*other, catalog_);
  ASSERT_OK(store);
  EXPECT_TRUE(other->mutable_tables()->contains("items"));
  EXPECT_EQ(MutableTableStore::of(*other), *store);
  auto a = other->connect(kA);
  EXPECT_EQ(rows(**a, "SELECT id, name FROM mutable.public.items"), "1|a");
  // Creating it again is refused.
  MutableTableDefinition d;
  d.id = "items";
  d.schema = arrow::schema({arrow::field("id", arrow::int64(), false)});
  d.primary_key = {"id"};
  auto again = (*store)->create_table(*other, d);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Mutable table error: mutable table already exists: items");
}

// Creators racing for one id: one creates it, the others are told it
// exists (never a bare backend failure), and the table works.
TEST_P(MutableTableTest, RacingCreatorsOfOneIdSeeItExist) {
  constexpr int kCreators = 6;
  for (int round = 0; round < 5; ++round) {
    std::string id = fmt::format("raced_{}", round);
    std::vector<Result<std::string>> results(kCreators, fail(TavroError::other("not run")));
    std::latch start(kCreators);
    std::vector<std::thread> creators;
    for (int i = 0; i < kCreators; ++i) {
      creators.emplace_back([&, i] {
        MutableTableDefinition d;
        d.id = id;
        d.schema = arrow::schema({arrow::field("k", arrow::int64(), false)});
        d.primary_key = {"k"};
        start.arrive_and_wait();
        results[static_cast<std::size_t>(i)] = store_->create_table(*session_, d);
      });
    }
    for (auto& t : creators) t.join();
    int created = 0;
    for (const auto& r : results) {
      if (r) {
        ++created;
      } else {
        EXPECT_EQ(r.error().display(), "Mutable table error: mutable table already exists: " + id);
      }
    }
    EXPECT_EQ(created, 1) << id;
    EXPECT_EQ(run(kA, fmt::format("INSERT INTO mutable.public.{} VALUES (1)", id)), "1");
  }
}

// A client's text reaches the mutable tables through the gate and the
// statement road, as every client statement does.
TEST_P(MutableTableTest, ClientTextsRunThroughTheStatementRoad) {
  session_->set_statement_road(
      [tables = session_->mutable_tables()](std::shared_ptr<db::TenantBinding> binding) {
        return std::make_shared<StoreStatementRoad>(nullptr, std::move(binding), tables);
      });
  auto a = client(kA);
  auto& conn = a->engine_connection();
  struct Case {
    std::string sql;
    std::int64_t changed;
  };
  std::vector<Case> cases = {
      {"INSERT INTO mutable.public.items VALUES (1, 'a', 1), (2, 'a', 2)", 2},
      {"REPLACE INTO mutable.public.items VALUES (2, 'a', 3)", 1},
      {"UPDATE mutable.public.items SET qty = qty * 10", 2},
      {"DELETE FROM mutable.public.items WHERE id = 1", 1},
      {"EXPLAIN TRUNCATE mutable.public.items", 0},
  };
  for (const auto& c : cases) {
    auto changed = conn.run_update(c.sql);
    ASSERT_OK(changed) << c.sql;
    EXPECT_EQ(*changed, c.changed) << c.sql;
  }
  EXPECT_EQ(stored(), "2:30:A");
  auto plan = conn.query_arrow("EXPLAIN TRUNCATE mutable.public.items");
  ASSERT_OK(plan);
  EXPECT_EQ(stored(), "2:30:A");
  EXPECT_EQ(*conn.run_update("TRUNCATE mutable.public.items"), 1);
  EXPECT_EQ(stored(), "");
}

INSTANTIATE_TEST_SUITE_P(Both, MutableTableTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST(MutableDefinitionChecks, RefuseWhatATableCannotHold) {
  auto schema = [](std::vector<arrow::FieldPtr> f) { return arrow::schema(std::move(f)); };
  auto id = arrow::field("id", arrow::int64(), false);
  struct Case {
    MutableTableDefinition d;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"Bad", {}, schema({id}), {"id"}},
       "invalid mutable table id: only lowercase ASCII, "
       "digits, and `_` allowed; got: Bad"},
      {{std::string(64, 'a'), {}, schema({id}), {"id"}},
       "invalid mutable table id: length must be 1..=63 (got 64)"},
      {{"t", {}, schema({id}), {}, std::string("missing")},
       "schema validation: primary key must not be empty"},
      {{"t", {}, schema({id}), {"nope"}}, "primary key column not present in schema: nope"},
      {{"t", {}, schema({id, arrow::field("_score", arrow::float32())}), {"id"}},
       "reserved column name: _score"},
      {{"t", {}, schema({id, arrow::field("tenant_id", arrow::utf8())}), {"id"}},
       "reserved column name: tenant_id"},
      {{"t", {}, schema({id, arrow::field("at", arrow::utf8())}), {"id"}, std::string("at")},
       "schema validation: order_column 'at' must be Int64 or UInt64, got Utf8"},
  };
  for (const auto& c : cases) {
    auto st = validate_mutable_definition(c.d);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().display(), "Mutable table error: " + c.error);
  }
  EXPECT_OK(validate_mutable_definition({std::string(63, 'a'), {}, schema({id}), {"id"}}));
  EXPECT_TRUE(is_reserved_table_name("_tavro_"));
  EXPECT_FALSE(is_reserved_table_name("_tavro"));
  EXPECT_FALSE(is_reserved_table_name("x_tavro_y"));
}

}  // namespace
}  // namespace tavro::store
