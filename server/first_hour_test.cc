// What a new user meets first, through the real tavro-server binary on an
// SQLite catalog: a Postgres source (the fixture's) registered with its
// password in the URL, which no file, log line, listing or error holds
// afterwards, and which the source still opens with after a restart.

#include <libpq-fe.h>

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

}  // namespace
}  // namespace tavro::server::testing
