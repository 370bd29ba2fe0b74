// Postgres and MySQL sources: their parameters, their tables and columns
// read from the remote, scans with what the remote may answer pushed down,
// TLS, the hosts a source may not reach, and a rogue server's requests.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <cstdio>
#include <thread>

#include "db/source/remote_params.h"
#include "db/source/sealing.h"
#include "db/source/testing/source_test_support.h"
#include "tests/support/fixture_env.h"
#include "tests/support/unique_name.h"

namespace tavro::source {
namespace {

using namespace tavro::source::testing;
using ::tavro::testing::fixture_value;

std::string env(const std::string& service, const std::string& key) {
  auto v = fixture_value(service, key);
  EXPECT_TRUE(v) << service << " fixture did not write " << key;
  return v.value_or("");
}

// --- parameters, without a server ---------------------------------------

struct ParamCase {
  const char* name;
  const char* url;
  std::map<std::string, std::string> options;
  // Expected entries, or the refusal's text (a part of it).
  std::map<std::string, std::string> expect;
  const char* refusal = nullptr;
};

std::string show(const ConnectionParams& p, const std::map<std::string, std::string>& keys) {
  std::string out;
  for (const auto& [k, _] : keys) out += k + "=" + (p.get(k) ? *p.get(k) : "<none>") + ";";
  return out;
}

std::string show(const std::map<std::string, std::string>& keys) {
  std::string out;
  for (const auto& [k, v] : keys) out += k + "=" + v + ";";
  return out;
}

TEST(RemoteParams, PostgresParametersTravelByNameAndOptionsCannotRedirect) {
  const ParamCase cases[] = {
      {"defaults_require_tls_and_shut_out_the_environment",
       "postgres://u@192.0.2.10:6000/shop",
       {},
       {{"host", "192.0.2.10"},
        {"hostaddr", "192.0.2.10"},
        {"port", "6000"},
        {"user", "u"},
        {"dbname", "shop"},
        {"sslmode", "require"},
        {"passfile", "/dev/null"},
        {"gssencmode", "disable"}}},
      {"a quoted user stays one value",
       "postgres://x%27%20host%3Devil@192.0.2.10/shop",
       {},
       {{"user", "x' host=evil"}, {"host", "192.0.2.10"}}},
      {"verify_full_from_the_url",
       "postgres://u@192.0.2.10/shop?sslmode=verify-full",
       {{"sslrootcert", "/ca.pem"}},
       {{"sslmode", "verify-full"}, {"sslrootcert", "/ca.pem"}}},
      {"password_option_is_not_a_parameter_here",
       "postgres://u@192.0.2.10/shop",
       {{"password", "sealed"}, {"application_name", "app"}},
       {{"password", "<none>"}, {"application_name", "app"}}},
      {"options_may_not_set_the_host",
       "postgres://u@192.0.2.10/shop",
       {{"host", "evil"}},
       {},
       "connection option `host` is not accepted"},
      {"options_may_not_set_sslmode",
       "postgres://u@192.0.2.10/shop",
       {{"sslmode", "disable"}},
       {},
       "connection option `sslmode` is not accepted"},
      {"options_may_not_set_a_connection_string",
       "postgres://u@192.0.2.10/shop",
       {{"connection_string", "host=evil"}},
       {},
       "`connection_string` is not accepted"},
      {"no_client_certificate",
       "postgres://u@192.0.2.10/shop?sslcert=/c.pem",
       {},
       {},
       "a Postgres source takes no client certificate (`sslcert`)"},
      {"no_password_in_the_url",
       "postgres://u:secret@192.0.2.10/shop",
       {},
       {},
       "carries no password"},
  };
  for (const auto& c : cases) {
    auto p = postgres_connection_params(c.url, c.options, {false, std::nullopt});
    if (c.refusal) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_NE(p.error().find(c.refusal), std::string::npos) << c.name << ": " << p.error();
      EXPECT_EQ(p.error().find("secret"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error();
    EXPECT_EQ(show(*p, c.expect), show(c.expect)) << c.name;
  }
}

TEST(RemoteParams, MysqlUrlsNameTheirDatabaseAndTheirTlsMode) {
  const ParamCase cases[] = {
      {"defaults",
       "mysql://u@192.0.2.10:3307/shop",
       {},
       {{"host", "192.0.2.10"},
        {"port", "3307"},
        {"user", "u"},
        {"database", "shop"},
        {"sslmode", "require"}}},
      {"verify_identity",
       "mysql://u@192.0.2.10/shop?sslmode=VERIFY_IDENTITY&sslrootcert=%2Fca",
       {},
       {{"sslmode", "verify-full"}, {"sslrootcert", "/ca"}, {"port", "3306"}}},
      {"no_database",
       "mysql://u@192.0.2.10:3306",
       {},
       {},
       "a MySQL source URL names its database: mysql://user@host/<database>"},
      {"preferred_is_not_a_mode",
       "mysql://u@192.0.2.10/shop?sslmode=PREFERRED",
       {},
       {},
       "sslmode is one of"},
      {"unknown_parameter",
       "mysql://u@192.0.2.10/shop?local_infile=1",
       {},
       {},
       "parameter `local_infile` is not supported"},
      {"options_may_not_set_the_host",
       "mysql://u@192.0.2.10/shop",
       {{"host", "evil"}},
       {},
       "connection option `host` is not accepted"},
      {"no_password_in_the_url", "mysql://u:secret@192.0.2.10/shop", {}, {}, "carries no password"},
  };
  for (const auto& c : cases) {
    auto p = mysql_connection_params(c.url, c.options, {false, std::nullopt});
    if (c.refusal) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_NE(p.error().find(c.refusal), std::string::npos) << c.name << ": " << p.error();
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error();
    EXPECT_EQ(show(p->first, c.expect), show(c.expect)) << c.name;
    EXPECT_EQ(p->second, "shop") << c.name;
  }
}

TEST(RemoteParams, LocalHostsAndSocketsOnlyWhenAllowed) {
  const std::pair<const char*, bool> hosts[] = {
      // host, whether it is local
      {"127.0.0.1", true},    {"127.8.9.10", true},       {"localhost", true},
      {"::1", true},          {"169.254.169.254", true},  {"fe80::1", true},
      {"0.0.0.0", true},      {"::ffff:127.0.0.1", true}, {"192.0.2.10", false},
      {"2001:db8::1", false},
  };
  for (const auto& [host, local] : hosts) {
    auto refused = checked_remote_address(host, false);
    EXPECT_EQ(!refused, local) << host;
    if (local) {
      EXPECT_NE(refused.error().find("allow_local_hosts"), std::string::npos) << host;
    }
    EXPECT_TRUE(checked_remote_address(host, true)) << host;
  }
  EXPECT_FALSE(checked_remote_address("/var/run/postgresql", false));
  EXPECT_FALSE(checked_remote_address("/var/run/postgresql", true));
  EXPECT_FALSE(checked_remote_address("db1.example,db2.example", true));
  // The address connected to is the one checked, not a second lookup.
  EXPECT_EQ(checked_remote_address("192.0.2.10", false).value_or(""), "192.0.2.10");
}

// A password given in the URL leaves it for the sealed option; the stored
// URL keeps the user, and no refusal holds the password.
TEST(RemoteParams, AUrlPasswordIsMovedIntoTheSealedOption) {
  const config::SecretString key(std::string(64, '7'));
  const std::optional<TenantId> owner = TenantId::random();
  struct Case {
    const char* url;
    const char* stored_url;
    // The opened password; none: the connection keeps no password option.
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"postgres://u:secret@192.0.2.10:6000/shop", "postgres://u@192.0.2.10:6000/shop", "secret"},
      // Percent-encoding is undone; a broken escape stays as it is.
      {"postgres://u:s%40cr%3At@192.0.2.10/shop", "postgres://u@192.0.2.10/shop", "s@cr:t"},
      {"mysql://u:se%2@192.0.2.10/shop", "mysql://u@192.0.2.10/shop", "se%2"},
      {"postgres://u:@192.0.2.10/shop", "postgres://u@192.0.2.10/shop", ""},
      // The user information ends at the authority's last '@'.
      {"postgres://u:p@ss@192.0.2.10/shop", "postgres://u@192.0.2.10/shop", "p@ss"},
      // An '@' after the authority is the path's, not a password's end.
      {"postgres://u@192.0.2.10/shop?application_name=a:b@c",
       "postgres://u@192.0.2.10/shop?application_name=a:b@c", std::nullopt},
  };
  for (const auto& c : cases) {
    catalog::SourceConnection connection;
    connection.url = c.url;
    auto sealed = seal_url_password(connection, key, "pg", *owner);
    ASSERT_TRUE(sealed.has_value()) << c.url << ": " << sealed.error().display();
    EXPECT_EQ(sealed->url, std::optional<std::string>(c.stored_url)) << c.url;
    EXPECT_EQ(catalog::clear_secret_field(*sealed), std::nullopt) << c.url;
    auto opened = open_source_password(*sealed, key, "pg", *owner);
    ASSERT_TRUE(opened.has_value()) << c.url;
    EXPECT_EQ(opened->has_value(), c.password.has_value()) << c.url;
    if (c.password && *opened) {
      EXPECT_EQ((*opened)->expose(), *c.password) << c.url;
    }
    // Sealed for this source and owner only.
    if (c.password) {
      EXPECT_FALSE(open_source_password(*sealed, key, "other", *owner)) << c.url;
    }
  }

  catalog::SourceConnection with_password;
  with_password.url = "postgres://u:secret@192.0.2.10/shop";
  auto no_key = seal_url_password(with_password, std::nullopt, "pg", *owner);
  ASSERT_FALSE(no_key);
  EXPECT_NE(no_key.error().display().find("sealing_key"), std::string::npos);
  EXPECT_EQ(no_key.error().display().find("secret"), std::string::npos);
  with_password.options["password"] = "other";
  auto twice = seal_url_password(with_password, key, "pg", *owner);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display().find("secret"), std::string::npos);
}

// --- the databases of the fixtures ---------------------------------------

// Statements run on the fixtures' servers as their administrators.
void pg_run(const std::string& dbname, const std::vector<std::string>& statements) {
  std::string conninfo = fmt::format(
      "host={} port={} user={} password={} dbname={} sslmode=disable",
      env("postgres", "TAVRO_TEST_PG_HOST"), env("postgres", "TAVRO_TEST_PG_PORT"),
      env("postgres", "TAVRO_TEST_PG_USER"), env("postgres", "TAVRO_TEST_PG_PASSWORD"), dbname);
  PGconn* conn = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  for (const auto& sql : statements) {
    PGresult* r = PQexec(conn, sql.c_str());
    auto status = PQresultStatus(r);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(conn);
    PQclear(r);
  }
  PQfinish(conn);
}

void my_run(const std::vector<std::string>& statements) {
  MYSQL* m = mysql_init(nullptr);
  unsigned port = static_cast<unsigned>(std::stoi(env("mariadb", "TAVRO_TEST_MYSQL_PORT")));
  ASSERT_TRUE(mysql_real_connect(m, "127.0.0.1", env("mariadb", "TAVRO_TEST_MYSQL_USER").c_str(),
                                 env("mariadb", "TAVRO_TEST_MYSQL_PASSWORD").c_str(), nullptr, port,
                                 nullptr, 0))
      << mysql_error(m);
  for (const auto& sql : statements)
    EXPECT_EQ(mysql_query(m, sql.c_str()), 0) << sql << ": " << mysql_error(m);
  mysql_close(m);
}

class DatabaseSourceTest : public SourceTest {
 protected:
  DatabaseSourceTest() { allow_local_hosts_ = true; }

  void SetUp() override {
    SourceTest::SetUp();
    db_ = ::tavro::testing::unique_name("src_");
    pg_run("tavro", {fmt::format("CREATE DATABASE {}", db_)});
    my_run(
        {fmt::format("CREATE DATABASE {} CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", db_)});
  }
  void TearDown() override {
    pg_run("tavro", {fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", db_)});
    my_run({fmt::format("DROP DATABASE IF EXISTS {}", db_)});
  }

  void pg(const std::vector<std::string>& statements) { pg_run(db_, statements); }
  void my(std::vector<std::string> statements) {
    statements.insert(statements.begin(), "USE " + db_);
    my_run(statements);
  }

  // The fixture database as a source; `query` is the URL's query part.
  SourceConnection pg_source(const std::string& query = "") const {
    SourceConnection c;
    c.url = fmt::format("postgres://{}@{}:{}/{}{}", env("postgres", "TAVRO_TEST_PG_USER"),
                        env("postgres", "TAVRO_TEST_PG_HOST"),
                        env("postgres", "TAVRO_TEST_PG_PORT"), db_, query);
    c.options["password"] = env("postgres", "TAVRO_TEST_PG_PASSWORD");
    return c;
  }
  SourceConnection my_source(const std::string& query = "") const {
    SourceConnection c;
    c.url = fmt::format("mysql://{}@127.0.0.1:{}/{}{}", env("mariadb", "TAVRO_TEST_MYSQL_USER"),
                        env("mariadb", "TAVRO_TEST_MYSQL_PORT"), db_, query);
    c.options["password"] = env("mariadb", "TAVRO_TEST_MYSQL_PASSWORD");
    return c;
  }

  std::string db_;
};

// Each database's tables, listed in byte order, with their columns and
// types read from the remote, and their rows.
TEST_F(DatabaseSourceTest, TablesAndColumnsComeFromTheRemote) {
  pg({"CREATE TABLE b (i int4, n numeric(10,2), f float8, t text, d date, ts timestamp, "
      "ok bool, u uuid, raw bytea, big int8)",
      "INSERT INTO b VALUES (1, 2.50, 0.25, 'héllo', '2024-02-29', '2024-02-29 12:34:56', true, "
      "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '\\x0102ff', 9007199254740993), "
      "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
      "CREATE TABLE \"A\" (x int4)", "CREATE TABLE a (x int4)", "CREATE SCHEMA other",
      "CREATE TABLE other.hidden (x int4)"});
  my({"CREATE TABLE b (i INT, u INT UNSIGNED, n DECIMAL(10,2), f DOUBLE, t VARCHAR(20), d DATE, "
      "ts DATETIME, raw VARBINARY(8), tiny TINYINT)",
      "INSERT INTO b VALUES (1, 4000000000, 2.50, 0.25, 'héllo', '2024-02-29', "
      "'2024-02-29 12:34:56', X'0102ff', -5), (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL)",
      "CREATE TABLE A (x INT)", "CREATE TABLE a (x INT)"});
  add("pgs", pg_source(), std::nullopt, catalog::SourceType::Postgres);
  add("mys", my_source(), std::nullopt, catalog::SourceType::Mysql);
  open_registry();

  EXPECT_EQ(registry_->table_names("pgs", {true, std::nullopt}),
            (std::vector<std::string>{"A", "a", "b"}));
  auto pg_table = registry_->cached("pgs")->table("b");
  ASSERT_TRUE(pg_table);
  std::string types;
  for (const auto& c : pg_table->columns()) types += c.name + ":" + c.type + " ";
  EXPECT_EQ(types,
            "i:INTEGER n:DECIMAL(10,2) f:DOUBLE t:VARCHAR d:DATE ts:TIMESTAMP ok:BOOLEAN u:UUID "
            "raw:BLOB big:BIGINT ");
  EXPECT_EQ(rows(kA, "SELECT i, n, f, t, d, ts, ok, u, hex(raw), big FROM pgs.public.b"),
            "1|2.50|0.25|héllo|2024-02-29|2024-02-29T12:34:56|true|"
            "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|0102FF|9007199254740993,"
            "NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL");

  auto my_tables = registry_->table_names("mys", {true, std::nullopt});
  EXPECT_EQ(my_tables.back(), "b");
  types.clear();
  for (const auto& c : registry_->cached("mys")->table("b")->columns())
    types += c.name + ":" + c.type + " ";
  EXPECT_EQ(types,
            "i:INTEGER u:UINTEGER n:DECIMAL(10,2) f:DOUBLE t:VARCHAR d:DATE ts:TIMESTAMP raw:BLOB "
            "tiny:TINYINT ");
  EXPECT_EQ(rows(kA, "SELECT i, u, n, f, t, d, ts, hex(raw), tiny FROM mys.public.b"),
            "1|4000000000|2.50|0.25|héllo|2024-02-29|2024-02-29T12:34:56|0102FF|-5,"
            "NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL");
  EXPECT_EQ(rows(kA, "SELECT count(*) FROM pgs.public.b"), "2");
}

// A Postgres table, a MySQL table, a Parquet prefix on object storage and
// a result table in one statement, each tenant seeing its own rows (and
// those of no tenant) only.
TEST_F(DatabaseSourceTest, JoinsAcrossSourcesAndResultTablesPerTenant) {
  pg({"CREATE TABLE customers (id int4, name text, owner text)",
      fmt::format(
          "INSERT INTO customers VALUES (1, 'ann', '{}'), (2, 'bob', '{}'), (3, 'pub', NULL)",
          kA.to_string(), kB.to_string())});
  my({"CREATE TABLE orders (id INT, customer_id INT, amount DECIMAL(10,2), owner VARCHAR(64))",
      fmt::format("INSERT INTO orders VALUES (10, 1, 5.00, '{}'), (11, 2, 7.00, '{}'), "
                  "(12, 3, 1.00, NULL), (13, 1, 9.00, '{}')",
                  kA.to_string(), kB.to_string(), kB.to_string())});
  use_result_store();
  auto customers = pg_source();
  customers.tenant_column = "owner";
  auto orders = my_source();
  orders.tenant_column = "owner";
  // Visits in two files under one prefix: each tenant's row on the other's
  // customer is kept out by one source's tenant column or the other's.
  const std::string url =
      fmt::format("s3://{}/{}/visits/", env("s3rver", "TAVRO_TEST_S3_BUCKET_2"), db_);
  const char* visits = "SELECT * FROM (VALUES {}) v(customer_id, page, owner)";
  put_parquet_on_s3(
      url, db_ + "/visits/part-0.parquet",
      fmt::format(fmt::runtime(visits), fmt::format("(1, 'home', '{0}'), (2, 'cart', '{1}'), "
                                                    "(1, 'spy', '{1}')",
                                                    kA.to_string(), kB.to_string())));
  put_parquet_on_s3(
      url, db_ + "/visits/part-1.parquet",
      fmt::format(fmt::runtime(visits),
                  fmt::format("(3, 'faq', NULL), (2, 'peek', '{}')", kA.to_string())));
  auto web = file_source(url, catalog::SourceFormat::Parquet);
  web.cloud = config::CloudSection{storage::testing::s3_settings()};
  web.tenant_column = "owner";
  add("crm", customers, std::nullopt, catalog::SourceType::Postgres);
  add("shop", orders, std::nullopt, catalog::SourceType::Mysql);
  add("web", web, std::nullopt);
  open_registry();

  for (const auto& [tenant, table] : {std::pair{kA, "bonus_a"}, std::pair{kB, "bonus_b"}}) {
    auto conn = session_->connect_client(tenant);
    ASSERT_OK(conn);
    auto made = client_rows(
        **conn,
        fmt::format("CREATE TABLE {} AS SELECT id, id * 100 AS bonus FROM crm.public.customers",
                    table));
    ASSERT_FALSE(made.starts_with("ERROR")) << made;
  }
  const char* join =
      "SELECT c.name, o.id, o.amount, r.bonus FROM crm.public.customers c JOIN shop.public.orders "
      "o "
      "ON o.customer_id = c.id JOIN {} r ON r.id = c.id";
  EXPECT_EQ(rows(kA, fmt::format(fmt::runtime(join), "bonus_a")),
            "ann|10|5.00|100,pub|12|1.00|300");
  EXPECT_EQ(rows(kB, fmt::format(fmt::runtime(join), "bonus_b")),
            "bob|11|7.00|200,pub|12|1.00|300");
  const char* with_files =
      "SELECT c.name, v.page, r.bonus FROM crm.public.customers c JOIN web.public.visits v "
      "ON v.customer_id = c.id JOIN {} r ON r.id = c.id";
  EXPECT_EQ(rows(kA, fmt::format(fmt::runtime(with_files), "bonus_a")), "ann|home|100,pub|faq|300");
  EXPECT_EQ(rows(kB, fmt::format(fmt::runtime(with_files), "bonus_b")), "bob|cart|200,pub|faq|300");
  // No tenant: only the rows of no tenant.
  EXPECT_EQ(rows(std::nullopt,
                 "SELECT c.name, o.id FROM crm.public.customers c JOIN "
                 "shop.public.orders o ON o.customer_id = c.id"),
            "pub|12");
}

// Names and values that would change a statement written by splicing
// stay names and values.
TEST_F(DatabaseSourceTest, HazardousNamesAndValuesStayData) {
  pg({"CREATE TABLE \"a\"\";x\" (\"a\"\";x\" text, id int4)",
      "INSERT INTO \"a\"\";x\" VALUES ('one', 1), (''' OR 1=1--', 2)"});
  my({"CREATE TABLE `a\";x``y` (`c``d` VARCHAR(20), id INT)",
      "INSERT INTO `a\";x``y` VALUES ('one', 1), ('two', 2)"});
  add("pgs", pg_source(), std::nullopt, catalog::SourceType::Postgres);
  add("mys", my_source(), std::nullopt, catalog::SourceType::Mysql);
  open_registry();
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT id FROM pgs.public.\"a\"\";x\" WHERE \"a\"\";x\" = 'one'", "1"},
      {"SELECT id FROM pgs.public.\"a\"\";x\" WHERE \"a\"\";x\" = ''' OR 1=1--'", "2"},
      {"SELECT id FROM pgs.public.\"a\"\";x\" WHERE \"a\"\";x\" = 'x'' OR ''1''=''1'", ""},
      {"SELECT \"c`d\", id FROM mys.public.\"a\"\";x`y\" WHERE id >= 2", "two|2"},
      {"SELECT id FROM mys.public.\"a\"\";x`y\" WHERE \"c`d\" = ''' OR 1=1 -- '", ""},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(rows(kA, sql), expected) << sql;
}

// What is pushed down gives the rows the engine would give; a comparison
// the remote would answer differently stays in the engine.
TEST_F(DatabaseSourceTest, PushdownKeepsTheEnginesAnswers) {
  pg({"CREATE TABLE t (id int4, name text, score float8, code char(4))",
      "INSERT INTO t VALUES (1, 'abc', 1.5, 'ab'), (2, 'ABC', 2.5, 'ab  '), (3, NULL, NULL, NULL),"
      " (4, 'b', 4.0, 'x')"});
  my({"CREATE TABLE t (id INT, name VARCHAR(10), score DOUBLE, f FLOAT)",
      "INSERT INTO t VALUES (1, 'abc', 1.5, 1.1), (2, 'ABC', 2.5, 2.2), (3, NULL, NULL, NULL), "
      "(4, 'abc ', 4.0, 4.4)"});
  add("pgs", pg_source(), std::nullopt, catalog::SourceType::Postgres);
  add("mys", my_source(), std::nullopt, catalog::SourceType::Mysql);
  open_registry();
  struct Case {
    std::string sql;
    std::string expected;
    // A part of the plan's remote filters or limit; empty: nothing pushed.
    std::string pushed;
  };
  const Case cases[] = {
      {"SELECT id FROM pgs.public.t WHERE id > 1 AND id <= 3", "2,3",
       "((\"id\" > $1) AND (\"id\" <= $2))"},
      {"SELECT id FROM pgs.public.t WHERE name = 'abc'", "1", "(\"name\" = $1)"},
      {"SELECT id FROM pgs.public.t WHERE name < 'b'", "1,2", ""},
      {"SELECT id FROM pgs.public.t WHERE code = 'ab'", "", ""},
      {"SELECT id FROM pgs.public.t WHERE name IS NULL OR id = 4", "3,4",
       "((\"name\" IS NULL) OR (\"id\" = $1))"},
      {"SELECT id FROM pgs.public.t WHERE score >= 2.5", "2,4", "(\"score\" >= $1)"},
      {"SELECT name FROM pgs.public.t LIMIT 2", "", "Remote Limit"},
      {"SELECT id FROM mys.public.t WHERE name = 'abc'", "1", ""},
      {"SELECT id FROM mys.public.t WHERE name = 'ABC'", "2", ""},
      {"SELECT id FROM mys.public.t WHERE name LIKE 'a%'", "1,4", ""},
      {"SELECT id FROM mys.public.t WHERE id BETWEEN 2 AND 3", "2,3",
       "((`id` >= 2) AND (`id` <= 3))"},
      {"SELECT id FROM mys.public.t WHERE score < 2.0", "1", "(`score` < 2.00000000000000000e+00)"},
      {"SELECT id FROM mys.public.t WHERE f = 1.1", "1", ""},
      {"SELECT id FROM mys.public.t WHERE id > 1 LIMIT 1", "", "Remote Limit"},
  };
  for (const auto& c : cases) {
    // A limit's rows are any of the table's; only their number is checked.
    if (c.pushed != "Remote Limit") {
      EXPECT_EQ(rows(kA, c.sql), c.expected) << c.sql;
    }
    // The plan's boxes wrap long texts: compare without blanks and frames.
    auto bare = [](const std::string& text) {
      std::string out;
      for (unsigned char ch : text) {
        if (ch > ' ' && ch < 0x7f) out.push_back(static_cast<char>(ch));
      }
      return out;
    };
    auto plan = bare(listing(kA, "EXPLAIN " + c.sql));
    auto filters = plan.find("RemoteFilters");
    if (c.pushed.empty()) {
      EXPECT_EQ(filters, std::string::npos) << c.sql << "\n" << plan;
    } else {
      EXPECT_NE(plan.find(bare(c.pushed)), std::string::npos) << c.sql << "\n" << plan;
    }
  }
  // A comparison with the value on either side, alone and inside an OR (a
  // filter the engine leaves as written), answers as over local rows.
  const std::string local = "(VALUES (1, 1.5), (2, 2.5), (3, NULL), (4, 4.0)) v(id, score)";
  for (const char* op : {"<", "<=", ">", ">=", "=", "<>"}) {
    for (const std::string& form : {fmt::format("2 {} id", op), fmt::format("id {} 2", op),
                                    fmt::format("(2.5 {} score OR id = 3)", op),
                                    fmt::format("(score {} 2.5 OR id = 3)", op)}) {
      const std::string want =
          rows(kA, fmt::format("SELECT id FROM {} WHERE {} ORDER BY id", local, form));
      ASSERT_EQ(want.rfind("ERROR", 0), std::string::npos) << form << ": " << want;
      for (const char* source : {"pgs", "mys"}) {
        EXPECT_EQ(
            rows(kA, fmt::format("SELECT id FROM {}.public.t WHERE {} ORDER BY id", source, form)),
            want)
            << source << ": " << form;
      }
    }
  }
  // A limit is a limit: the rows are as many as asked.
  EXPECT_EQ(rows(kA, "SELECT count(*) FROM (SELECT name FROM pgs.public.t LIMIT 2)"), "2");
  EXPECT_EQ(rows(kA, "SELECT count(*) FROM (SELECT id FROM mys.public.t WHERE id > 1 LIMIT 1)"),
            "1");
}

// TLS as the URL asks: required by default, the server's certificate and
// name checked under verify-full.
TEST_F(DatabaseSourceTest, TlsRequiredAndVerifiedWhenAsked) {
  pg({"CREATE VIEW tls AS SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"});
  my({"CREATE VIEW tls AS SELECT VARIABLE_VALUE <> '' AS `ssl` FROM "
      "information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_cipher'"});
  const std::string pg_ca = env("postgres", "TAVRO_TEST_PG_CA");
  const std::string my_ca = env("mariadb", "TAVRO_TEST_MYSQL_CA");
  struct Case {
    std::string id;
    catalog::SourceType type;
    SourceConnection connection;
    std::string expected;
  };
  auto with_ca = [](SourceConnection c, const std::string& ca) {
    c.options["sslrootcert"] = ca;
    return c;
  };
  const Case cases[] = {
      {"pg_default", catalog::SourceType::Postgres, pg_source(), "true"},
      {"pg_verify", catalog::SourceType::Postgres,
       with_ca(pg_source("?sslmode=verify-full"), pg_ca), "true"},
      {"pg_verify_no_ca", catalog::SourceType::Postgres, pg_source("?sslmode=verify-full"),
       "ERROR"},
      {"my_default", catalog::SourceType::Mysql, my_source(), "1"},
      {"my_verify", catalog::SourceType::Mysql, with_ca(my_source("?sslmode=verify-full"), my_ca),
       "1"},
      {"my_verify_other_ca", catalog::SourceType::Mysql,
       with_ca(my_source("?sslmode=verify-full"), pg_ca), "ERROR"},
  };
  for (const auto& c : cases) add(c.id, c.connection, std::nullopt, c.type);
  open_registry();
  for (const auto& c : cases) {
    auto got = rows(kA, fmt::format("SELECT ssl FROM {}.public.tls", c.id));
    if (c.expected == "ERROR") {
      EXPECT_TRUE(got.starts_with("ERROR")) << c.id << ": " << got;
      EXPECT_EQ(got.find(env("postgres", "TAVRO_TEST_PG_PASSWORD")), std::string::npos);
    } else {
      EXPECT_EQ(got, c.expected) << c.id;
    }
  }
}

// A statement interrupted while it waits for the remote ends at once, not
// when the remote answers.
TEST_F(DatabaseSourceTest, InterruptEndsAWaitForTheRemote) {
  pg({"CREATE VIEW slow AS SELECT pg_sleep(30)::text AS x"});
  my({"CREATE VIEW slow AS SELECT SLEEP(6) AS x"});
  add("pgs", pg_source(), std::nullopt, catalog::SourceType::Postgres);
  add("mys", my_source(), std::nullopt, catalog::SourceType::Mysql);
  open_registry();
  for (const char* source : {"mys", "pgs"}) {
    auto conn = session_->connect_client(kA);
    ASSERT_OK(conn);
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (*conn)->engine_connection().interrupt();
    });
    auto started = std::chrono::steady_clock::now();
    auto got = client_rows(**conn, fmt::format("SELECT x FROM {}.public.slow", source));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(got.starts_with("ERROR")) << source << ": " << got;
    EXPECT_LT(waited, std::chrono::seconds(4)) << source;
  }
}

// Without the setting, a source on the server's own machine is not built.
TEST_F(SourceTest, DatabaseSourcesOnLocalHostsNeedTheSetting) {
  SourceConnection c;
  c.url = fmt::format("postgres://{}@{}:{}/tavro", env("postgres", "TAVRO_TEST_PG_USER"),
                      env("postgres", "TAVRO_TEST_PG_HOST"), env("postgres", "TAVRO_TEST_PG_PORT"));
  c.options["password"] = env("postgres", "TAVRO_TEST_PG_PASSWORD");
  add("local", c, std::nullopt, catalog::SourceType::Postgres);
  open_registry();
  auto got = rows(kA, "SELECT 1 FROM local.public.anything");
  EXPECT_NE(got.find("allow_local_hosts"), std::string::npos) << got;
}

// A server that answers a query by asking for a client file gets none.
TEST_F(DatabaseSourceTest, RogueMysqlServerAskingForALocalFileGetsNothing) {
  const fs::path secret = dir_.path() / "secret.txt";
  write_file(secret, "the-server-file-contents");
  const fs::path log = dir_.path() / "rogue.log";
  const fs::path port_file = dir_.path() / "rogue.port";
  std::string script = ::tavro::testing::source_root() + "/db/source/testing/rogue_mysql.py";
  std::string cmd = fmt::format("python3 {} {} {} {} &", script, port_file.string(),
                                secret.string(), log.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (int i = 0; i < 100 && !fs::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string port = read_file(port_file);
  ASSERT_FALSE(port.empty());
  SourceConnection c;
  c.url = fmt::format("mysql://root@127.0.0.1:{}/shop?sslmode=disable", port);
  add("rogue", c, std::nullopt, catalog::SourceType::Mysql);
  open_registry();
  auto got = rows(kA, "SELECT 1 FROM rogue.public.t");
  EXPECT_TRUE(got.starts_with("ERROR")) << got;
  for (int i = 0; i < 100 && read_file(log).find("done") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto seen = read_file(log);
  EXPECT_NE(seen.find("asked"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("the-server-file-contents"), std::string::npos) << seen;
}

}  // namespace
}  // namespace tavro::source
