// What a new user meets first, through the real tavro-server binary on an
// SQLite catalog: a Postgres source (the fixture's) registered with its
// password in the URL, which no file, log line, listing or error holds
// afterwards, and which the source still opens with after a restart; an
// inline job a killed instance left running, settled by the next start; and,
// on Postgres with the S3 emulator, the upload a killed CREATE TABLE AS left
// open, aborted by the next start.

#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/objstore/object_store.h"
#include "server/testing/server_process.h"
#include "tests/support/fixture_env.h"

namespace tavro::server::testing {
namespace {

const std::string kBinary = TAVRO_SERVER_BINARY;
const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/services_client.js";

void pg_exec(const std::string& conninfo, const std::vector<std::string>& statements) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  for (const auto& sql : statements) {
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(c);
    PQclear(r);
  }
  PQfinish(c);
}

// Every file below the directory whose bytes hold the text.
std::vector<std::string> files_holding(const std::filesystem::path& dir, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(text) != std::string::npos) out.push_back(entry.path().string());
  }
  return out;
}

class FirstHour : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("first-hour");
    pg_ = tavro::testing::fixture_env("postgres");
    ASSERT_FALSE(pg_.empty()) << "the postgres fixture has not run";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write_config(const std::string& extra) {
    auto path = dir_ / "tavro.toml";
    std::ofstream(path) << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
                        << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                        << "health_listen = \"127.0.0.1:0\"\n"
                        << "[worker]\nenabled = false\n"
                        << extra;
    return path;
  }
  std::unique_ptr<ServerProcess> start(const std::filesystem::path& config) {
    auto server = std::make_unique<ServerProcess>(
        kBinary, std::vector<std::string>{"--config", config.string()},
        std::vector<std::pair<std::string, std::string>>{
            {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
    EXPECT_TRUE(server->wait_listening()) << server->output();
    return server;
  }
  void expect_node(int port, const std::string& test_case, const std::vector<std::string>& args) {
    auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, port, args);
    EXPECT_EQ(status, 0) << test_case << ":\n" << output;
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> pg_;
};

TEST_F(FirstHour, APasswordInASourceUrlIsSealedAndNeverShown) {
  const std::string database = fmt::format("first_hour_{:08x}", std::random_device{}());
  pg_exec(pg_.at("TAVRO_TEST_PG_URL"), {fmt::format("CREATE DATABASE {}", database)});
  const std::string password = pg_.at("TAVRO_TEST_PG_PASSWORD");
  const std::string wrong = "wrong" + std::string(password.rbegin(), password.rend());
  auto url_with = [&](const std::string& secret) {
    return fmt::format("postgres://{}:{}@127.0.0.1:{}/{}", pg_.at("TAVRO_TEST_PG_USER"), secret,
                       pg_.at("TAVRO_TEST_PG_PORT"), database);
  };
  pg_exec(url_with(password), {"CREATE TABLE notes (id INT PRIMARY KEY, body TEXT)",
                               "INSERT INTO notes VALUES (1, 'red fox'), (2, 'grey owl')"});
  if (HasFatalFailure()) return;

  const auto config = write_config(fmt::format(
      "[sources]\nsealing_key = \"{}\"\nallow_local_hosts = true\n", std::string(64, 'c')));
  std::string logs;
  {
    auto server = start(config);
    expect_node(server->flight_port(), "source_password",
                {url_with(password), password, url_with(wrong), wrong});
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0) << server->output();
    logs += server->output();
  }
  {
    auto server = start(config);
    expect_node(server->flight_port(), "source_password_after", {password});
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0) << server->output();
    logs += server->output();
  }
  for (const auto& secret : {password, wrong}) {
    EXPECT_EQ(files_holding(dir_, secret), std::vector<std::string>{});
    EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
  }
  // The catalog does hold the source, sealed.
  EXPECT_FALSE(files_holding(dir_ / "art", "tavro-sealed:v1:").empty());
}

// The catalog's stamp of the present instant.
std::string stamp_now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
  return out;
}

void sqlite_exec(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << sql << ": " << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(c);
}

// An instance killed during an inline build leaves its job running, its
// lease and its liveness still fresh. SQLite's lock proves that instance
// gone to the next start, which fails the job before it answers anyone.
TEST_F(FirstHour, AStartOnSqliteSettlesTheInlineJobsOfTheInstanceBeforeIt) {
  const auto config = write_config("");
  {
    auto server = start(config);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(), 0) << server->output();
  }
  const std::string now = stamp_now();
  sqlite_exec(dir_ / "art" / "catalog.db",
              fmt::format("INSERT INTO instances (instance_id, started_at, last_seen_at) VALUES "
                          "('killed-instance', '{0}', '{0}');"
                          "INSERT INTO jobs (job_id, kind, status, execution, spec, claimed_by, "
                          "attempts, lease_expires_at, created_at, updated_at) VALUES "
                          "('inline-job', 'lexical_index', 'running', 'inline', '{{}}', "
                          "'killed-instance', 1, '2999-01-01T00:00:00.000000Z', '{0}', '{0}')",
                          now));
  if (HasFatalFailure()) return;
  auto server = start(config);
  expect_node(server->flight_port(), "inline_job_settled", {"inline-job"});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The first column of each row of a query on the SQLite catalog.
std::vector<std::string> sqlite_rows(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(st, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(st);
  sqlite3_close(c);
  return out;
}

// kill -9 during an inline lexical build: the job's status names the table
// it was writing, and the next start settles the job at once (SQLite's lock
// proves the killed instance gone), fails the table once its writer's lease
// has run out, and takes the failed row away with its objects, since no one
// builds a table of the job's name again.
TEST_F(FirstHour, AKilledInlineBuildLeavesAFailedJobNamingItsTableAndNoRow) {
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);
  {
    std::ofstream csv(data / "big.csv");
    csv << "id,body\n";
    std::mt19937_64 random(7);
    for (int i = 0; i < 1'500'000; ++i)
      csv << i << ",word" << random() << " other" << random() << " more" << random() << "\n";
  }
  const auto config = write_config(
      fmt::format("[lease]\nduration_secs = 3\nheartbeat_secs = 1\n[sources]\nroots = [\"{}\"]\n",
                  data.string()));
  const auto catalog = dir_ / "art" / "catalog.db";
  std::string job, table;
  {
    auto server = start(config);
    auto [status, output] = run_node(TAVRO_NODE, kClient, "inline_job_midway",
                                     server->flight_port(), {(data / "big.csv").string()});
    server->signal(SIGKILL);
    server->wait_exit();
    ASSERT_EQ(status, 0) << output;
    std::istringstream line(output.substr(output.find("midway ")));
    std::string word;
    line >> word >> job >> table;
  }
  std::string bare = job;
  std::erase(bare, '-');
  EXPECT_EQ(table, "lexical_" + bare);
  const auto expiry = sqlite_rows(
      catalog, fmt::format("SELECT lease_expires_at FROM result_tables WHERE table_name = '{}' "
                           "AND status = 'building'",
                           table));
  ASSERT_EQ(expiry.size(), 1u) << "the kill came after the build";
  ASSERT_TRUE(eventually([&] { return stamp_now() > expiry[0]; }, std::chrono::seconds(30)));

  auto server = start(config);
  expect_node(server->flight_port(), "inline_job_reaped", {job, table});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  EXPECT_EQ(sqlite_rows(catalog, fmt::format("SELECT status FROM result_tables WHERE table_name = "
                                             "'{}'",
                                             table)),
            std::vector<std::string>{});
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "art"))
    EXPECT_EQ(entry.path().filename().string().find(table), std::string::npos) << entry.path();
}

// The first column of each row a query on the Postgres database gives.
std::vector<std::string> pg_rows(const std::string& conninfo, const std::string& sql) {
  std::vector<std::string> out;
  PGconn* c = PQconnectdb(conninfo.c_str());
  EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql.c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(c);
  for (int i = 0; i < PQntuples(r); ++i)
    out.push_back(PQgetisnull(r, i, 0) ? "NULL" : PQgetvalue(r, i, 0));
  PQclear(r);
  PQfinish(c);
  return out;
}

// kill -9 while a CREATE TABLE AS uploads its Parquet object to S3, after
// the upload's first part: the upload stays open across the kill, and the
// next start, finding the table's lease run out, fails the row and aborts
// the upload.
TEST_F(FirstHour, AKillMidUploadLeavesNoOpenUploadAfterTheNextStart) {
  const auto s3 = tavro::testing::fixture_env("s3rver");
  ASSERT_FALSE(s3.empty()) << "the s3rver fixture has not run";
  const std::string database = fmt::format("first_hour_{:08x}", std::random_device{}());
  pg_exec(pg_.at("TAVRO_TEST_PG_URL"), {fmt::format("CREATE DATABASE {}", database)});
  if (HasFatalFailure()) return;
  const std::string catalog_url =
      fmt::format("postgres://{}:{}@127.0.0.1:{}/{}", pg_.at("TAVRO_TEST_PG_USER"),
                  pg_.at("TAVRO_TEST_PG_PASSWORD"), pg_.at("TAVRO_TEST_PG_PORT"), database);
  const std::string bucket = s3.at("TAVRO_TEST_S3_BUCKET");
  const auto config = write_config(fmt::format(
      "[lease]\nduration_secs = 3\nheartbeat_secs = 1\n"
      "[catalog.postgres]\nurl = \"{}\"\npool_size = 4\n"
      "[storage]\nresult_root = \"s3://{}/{}\"\n"
      "[storage.cloud.s3]\nregion = \"{}\"\nendpoint = \"{}\"\n"
      "access_key_id = \"{}\"\nsecret_access_key = \"{}\"\nallow_http = true\n",
      catalog_url, bucket, database, s3.at("TAVRO_TEST_S3_REGION"), s3.at("TAVRO_TEST_S3_ENDPOINT"),
      s3.at("TAVRO_TEST_S3_ACCESS_KEY_ID"), s3.at("TAVRO_TEST_S3_SECRET_ACCESS_KEY")));

  objstore::S3Options options;
  options.bucket = bucket;
  options.region = s3.at("TAVRO_TEST_S3_REGION");
  options.endpoint = s3.at("TAVRO_TEST_S3_ENDPOINT");
  options.allow_http = true;
  options.access_key_id = objstore::Secret(s3.at("TAVRO_TEST_S3_ACCESS_KEY_ID"));
  options.secret_access_key = objstore::Secret(s3.at("TAVRO_TEST_S3_SECRET_ACCESS_KEY"));
  auto store = objstore::make_s3_store(options);
  ASSERT_TRUE(store) << store.error().display();
  auto open_uploads = [&] {
    auto listed = (*store)->list_uploads(database + "/");
    EXPECT_TRUE(listed) << listed.error().display();
    return listed ? *listed : std::vector<objstore::OpenUpload>{};
  };
  // s3rver keeps an upload as a directory of its parts, each with a digest
  // file written once the part is stored.
  const std::filesystem::path uploads_dir =
      std::filesystem::path(TAVRO_FIXTURE_ROOT) / "s3rver" / "data" / bucket / "._S3rver_uploads";
  auto first_part_stored = [&](const objstore::OpenUpload& u) {
    return std::filesystem::exists(uploads_dir / u.upload_id / "1.md5");
  };

  // A table is written in fragments of 122 880 rows: twenty random doubles a
  // row make each fragment's object about 19 MB, several upload parts.
  std::string columns;
  for (int i = 0; i < 20; ++i) columns += fmt::format("{}random() AS c{}", i ? ", " : "", i);
  auto server = start(config);
  std::thread statement([&] {
    // Dies with the server; its outcome is the kill's.
    (void)run_node(TAVRO_NODE, kClient, "statement", server->flight_port(),
                   {fmt::format("CREATE TABLE big AS SELECT {} FROM range(600000)", columns)});
  });
  std::vector<objstore::OpenUpload> seen;
  const bool uploading = eventually(
      [&] {
        seen = open_uploads();
        return seen.size() == 1 && first_part_stored(seen[0]);
      },
      std::chrono::seconds(120));
  server->signal(SIGKILL);
  server->wait_exit();
  statement.join();
  ASSERT_TRUE(uploading) << server->output();
  EXPECT_TRUE(seen[0].location.starts_with(database + "/_global/big__")) << seen[0].location;
  ASSERT_EQ(open_uploads().size(), 1u) << "the kill left the upload open";

  // The next start recovers the table once the dead writer's lease ran out.
  const auto expiry = pg_rows(catalog_url,
                              "SELECT lease_expires_at FROM result_tables WHERE table_name = "
                              "'big' AND status = 'building'");
  ASSERT_EQ(expiry.size(), 1u);
  ASSERT_TRUE(eventually([&] { return stamp_now() > expiry[0]; }, std::chrono::seconds(30)));
  auto again = start(config);
  EXPECT_TRUE(eventually([&] { return open_uploads().empty(); }, std::chrono::seconds(60)))
      << again->output();
  EXPECT_FALSE(std::filesystem::exists(uploads_dir / seen[0].upload_id));
  EXPECT_EQ(pg_rows(catalog_url, "SELECT status FROM result_tables WHERE table_name = 'big'"),
            std::vector<std::string>{"failed"});
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_exit(), 0) << again->output();
}

}  // namespace
}  // namespace tavro::server::testing
