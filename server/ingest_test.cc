// A new user's first hour, through the real binary and standard Flight SQL
// clients: a million rows loaded by bulk ingest (create, append, replace)
// and ten thousand by one prepared INSERT, each one new table or version;
// a long CREATE TABLE AS stopped by the call's cancel, its deadline and
// both cancel actions, leaving no table, no object and no staged file;
// result tables under one name for reads and writes; and the log lines
// that show where the server keeps its state and what it is running.

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "server/testing/server_process.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBinary = TAVRO_SERVER_BINARY;
const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/ingest_client.js";

// Every file under `dir` whose name passes `keep`.
std::vector<std::string> files_under(const fs::path& dir,
                                     const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    auto name = e.path().filename().string();
    if (keep(name)) out.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The version manifests of the tables whose names start with `table`.
std::size_t versions_of(const fs::path& root, const std::string& table) {
  return files_under(root,
                     [&](const std::string& name) {
                       return name.starts_with(table) && name.ends_with(".version.json");
                     })
      .size();
}

class FirstHour : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("first-hour");
    art_ = dir_ / "art";
    config_ = dir_ / "tavro.toml";
    std::ofstream(config_) << "artifact_dir = \"" << art_.string() << "\"\n"
                           << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                           << "health_listen = \"127.0.0.1:0\"\n"
                           << "[worker]\nenabled = false\n"
                           << "[logging]\nlevel = \"debug\"\n";
    server_ = std::make_unique<ServerProcess>(
        kBinary, std::vector<std::string>{"--config", config_.string()});
    ASSERT_TRUE(server_->wait_listening()) << server_->output();
  }

  void TearDown() override {
    if (server_) {
      server_->signal(SIGTERM);
      server_->wait_exit();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void run(const std::string& test_case) {
    auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, server_->flight_port());
    ASSERT_EQ(status, 0) << test_case << ":\n" << output << "\nserver:\n" << server_->output();
    std::cout << output;
  }

  fs::path root() const { return art_ / "tavro_db"; }

  fs::path dir_, art_, config_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(FirstHour, RowsLoadThroughIngestAndPreparedInsertsEachAsOneVersion) {
  run("ingest");
  // The created million rows are written in fragments, which the table's
  // first version lists; the million appended rows are one version more.
  EXPECT_EQ(versions_of(root(), "events__statement"), 2u);
  run("ingest_replace");
  // The replacement is a new table of a million rows in fragments; its one
  // append is one version more.
  EXPECT_EQ(versions_of(root(), "events__replacement"), 2u);
  run("params");
  EXPECT_EQ(versions_of(root(), "people"), 1u);
}

// Ten million rows created, appended and replaced through the binary, each
// read back whole. (That rows wait in bounded memory is the Flight layer's
// own test: this client is slower than the writer.)
TEST_F(FirstHour, TenMillionRowUploadsInEveryMode) {
  run("ingest_large");
}

TEST_F(FirstHour, UploadsStoppedPartWayLeaveTheTablesAsTheyWere) {
  run("ingest_cancel");
  // The cancelled writes reap what they had written; the call may end
  // before they are done.
  auto left = [&] {
    return files_under(root(), [](const std::string& name) {
      return name.starts_with("cut_new") || name.starts_with("kept__replacement") ||
             name.ends_with(".version.json") || name.find("__v") != std::string::npos;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!left().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(left(), std::vector<std::string>{});
  // The staging area's own lock stays while the server runs.
  EXPECT_EQ(files_under(art_ / "staging",
                        [](const std::string& name) { return !name.ends_with(".lock"); }),
            std::vector<std::string>{});
  // The cancelled writes had begun: each was logged as it started.
  const std::string out = server_->output();
  std::size_t begun = 0;
  for (auto at = out.find("ingest: writing rows as they arrive"); at != std::string::npos;
       at = out.find("ingest: writing rows as they arrive", at + 1))
    ++begun;
  EXPECT_EQ(begun, 6u) << out;
}

TEST_F(FirstHour, CancelledCreateTableAsLeavesNothingBehind) {
  run("cancel");
  server_->signal(SIGTERM);
  ASSERT_EQ(server_->wait_exit(), 0) << server_->output();
  auto slow = [](const std::string& name) { return name.starts_with("slow_"); };
  EXPECT_EQ(files_under(root(), slow), std::vector<std::string>{});
  EXPECT_EQ(files_under(art_ / "staging", [](const std::string&) { return true; }),
            std::vector<std::string>{});
  const std::string out = server_->output();
  // The CREATE cancelled after seven seconds was reported while it ran, with
  // the rows it had written.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(statement running.*slow_flight_info.*rows[=":]+[1-9][0-9]*)")))
      << out;
  // Each finished client statement, with its outcome.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(client statement finished.*slow_call)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(client statement finished.*outcome[=":]+ok)")))
      << out;
  server_.reset();
}

TEST_F(FirstHour, TablesAreReadAndWrittenByTheSameNames) {
  run("names");
}

TEST_F(FirstHour, StartUpSaysWhereTheStateLives) {
  const std::string out = server_->output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(tavro-server starting[^\n]*)"))) << out;
  const std::string line = m.str();
  EXPECT_NE(line.find("0.54.0"), std::string::npos) << line;
  EXPECT_NE(line.find(config_.string()), std::string::npos) << line;
  EXPECT_NE(line.find("sqlite:" + (art_ / "catalog.db").string()), std::string::npos) << line;
  EXPECT_NE(line.find(root().string()), std::string::npos) << line;
}

// Start-up failures name what they could not use.
TEST(FirstHourStartUp, FailuresNameTheAddressOrTheCatalogFile) {
  auto dir = fresh_dir("first-hour-fail");
  ServerProcess holder(kBinary, {"--config", [&] {
                                   auto p = dir / "holder.toml";
                                   std::ofstream(p)
                                       << "artifact_dir = \"" << (dir / "a").string() << "\"\n"
                                       << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                                       << "health_listen = \"127.0.0.1:0\"\n";
                                   return p.string();
                                 }()});
  ASSERT_TRUE(holder.wait_listening()) << holder.output();
  const std::string taken = holder.health_address();
  struct Case {
    std::string label;
    std::string config;
    std::string expected;
  };
  const Case cases[] = {
      {"health address in use",
       "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"" + taken + "\"\n",
       "health_listen " + taken},
      {"flight address in use",
       "[server]\nflight_listen = \"127.0.0.1:" + std::to_string(holder.flight_port()) +
           "\"\nhealth_listen = \"127.0.0.1:0\"\n",
       "flight_listen 127.0.0.1:" + std::to_string(holder.flight_port())},
      {"catalog file that cannot be opened",
       "[catalog.sqlite]\npath = \"" + (dir / "missing" / "dir" / "catalog.db").string() +
           "\"\n[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n",
       "SQLite catalog " + (dir / "missing" / "dir" / "catalog.db").string()},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto path = dir / fmt::format("c{}.toml", i++);
    std::ofstream(path) << "artifact_dir = \"" << (dir / fmt::format("art{}", i)).string() << "\"\n"
                        << c.config;
    ServerProcess server(kBinary, {"--config", path.string()});
    EXPECT_FALSE(server.wait_listening(std::chrono::seconds(30))) << c.label;
    EXPECT_EQ(server.wait_exit(), 1) << c.label;
    EXPECT_NE(server.output().find(c.expected), std::string::npos) << c.label << ":\n"
                                                                   << server.output();
  }
  holder.signal(SIGTERM);
  holder.wait_exit();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavro::server::testing
