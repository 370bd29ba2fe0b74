// What a new user meets first, through the real tavro-server binary on an
// SQLite catalog: a Postgres source (the fixture's) registered with its
// password in the URL, which no file, log line, listing or error holds
// afterwards, and which the source still opens with after a restart; and an
// inline job a killed instance left running, settled by the next start.

#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavro::server::testing
