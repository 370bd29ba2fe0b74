// The real tavro-server binary on a temporary configuration: start-up and
// the listening line, the result tables that dead writers left settled
// before anything is served, Flight SQL through independent clients (store
// statements on result tables among them, and a kill in the middle of one),
// the side channel, request limits, signals and exit statuses, on SQLite
// with a local result root and on Postgres with the S3 emulator.

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/job/testing/golden_specs.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/write/failpoint.h"
#include "server/testing/server_process.h"
#include "tests/support/fixture_env.h"

namespace tavro::server::testing {
namespace {

const std::string kBinary = TAVRO_SERVER_BINARY;
const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/server_client.js";

std::filesystem::path write_config(const std::filesystem::path& dir, const std::string& extra) {
  auto path = dir / "tavro.toml";
  std::ofstream out(path);
  out << "artifact_dir = \"" << (dir / "art").string() << "\"\n" << extra;
  return path;
}

std::string listen_section(const std::string& more = "",
                           const std::string& worker = "enabled = false\n") {
  return "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n" + more +
         "\n[worker]\n" + worker + "[lease]\nduration_secs = 6\nheartbeat_secs = 2\n";
}

// Every line of a scrape is a comment or "name{labels} value".
void expect_prometheus_text(const std::string& text) {
  static const std::regex sample(
      R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*")*\})? (-?[0-9.e+-]+|\+Inf|-Inf|NaN)$)");
  static const std::regex comment(R"(^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*$)");
  std::istringstream in(text);
  std::string line;
  int samples = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) {
      EXPECT_TRUE(std::regex_match(line, comment)) << line;
    } else {
      EXPECT_TRUE(std::regex_match(line, sample)) << line;
      ++samples;
    }
  }
  EXPECT_GT(samples, 0);
}

double metric_value(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  return -1;
}

void expect_node(int port, const std::string& test_case,
                 const std::vector<std::string>& extra = {}) {
  auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, port, extra);
  EXPECT_EQ(status, 0) << test_case << ":\n" << output;
}

// The side channel as a supervisor sees it.
void check_side_channel(ServerProcess& server) {
  auto health = http(server.health_url("/healthz"));
  EXPECT_EQ(health.status, 200) << health.body;
  auto hj = nlohmann::json::parse(health.body);
  EXPECT_EQ(hj.dump(),
            R"({"claim_loop":"none","lease_keeper":true,"status":"ok","version":"0.54.0"})");
  EXPECT_EQ(health.body,
            R"({"status":"ok","version":"0.54.0","lease_keeper":true,"claim_loop":"none"})");
  EXPECT_NE(health.headers.find("application/json"), std::string::npos);

  auto ready = http(server.health_url("/readyz"));
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ready"})");

  auto head = http(server.health_url("/readyz"), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  auto post = http(server.health_url("/healthz"), "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_NE(post.headers.find("Allow: GET, HEAD"), std::string::npos) << post.headers;

  for (const char* path : {"/", "/healthz/", "/status"}) {
    auto nf = http(server.health_url(path));
    EXPECT_EQ(nf.status, 404) << path;
    EXPECT_EQ(nf.body, R"({"error":"Not found","code":"not_found"})") << path;
  }

  auto metrics = http(server.health_url("/metrics"));
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.headers.find("text/plain; version=0.0.4"), std::string::npos);
  expect_prometheus_text(metrics.body);
  EXPECT_GE(metric_value(metrics.body, "tavro_lease_heartbeat_age_seconds"), 0);
  // A process that claims no jobs says so and exports no worker families.
  EXPECT_NE(server.output().find("JobService mounted; this process does not claim jobs"),
            std::string::npos);
  for (const char* family : {"tavro_jobs_queued", "tavro_jobs_running",
                             "tavro_worker_jobs_in_flight", "tavro_worker_claim_loop_up"})
    EXPECT_EQ(metrics.body.find(family), std::string::npos) << family;
}

// ---------------------------------------------------------------------------
// What dead writers leave behind, and the start-up that settles it. A writer
// child is killed at a point of its write; its lease is then made to have
// run out, as it would have by the next start. The server's start-up must
// promote what is whole, reap the rest, and leave no building row.

// Where a server keeps its tables: the catalog (an SQLite directory or a
// Postgres URL) and the result root.
struct StorePlace {
  std::string catalog;
  std::string root;

  catalog::Catalog open_catalog() const {
    if (catalog.starts_with("postgres"))
      return catalog::testing::must(catalog::Catalog::open_postgres({catalog, 2, std::nullopt}));
    catalog::SqliteOpenOptions o;
    o.artifact_dir = catalog;
    return catalog::testing::must(catalog::Catalog::open_sqlite(o));
  }

  // Whether the object of the table's Parquet URL, with the extension when
  // given, exists.
  bool object_exists(const std::string& parquet_url, const std::string& extension = "") const {
    auto registry = store::testing::registry_for(root);
    auto url = storage::StorageUrl::parse(parquet_url).value();
    auto handle = storage::ObjectStoreHandle::resolve(*registry, url);
    EXPECT_TRUE(handle) << parquet_url;
    if (!handle) return false;
    auto path = extension.empty() ? url.object_path() : url.object_path_with_extension(extension);
    auto there = handle->head(*path);
    EXPECT_TRUE(there) << parquet_url;
    return there.value_or(false);
  }

  // Every object under the root that no ready table owns: what a reader
  // could meet half-written. A table's objects all begin with its stem.
  std::vector<std::string> stray_objects(const catalog::Catalog& catalog) const {
    auto trim = [](std::string_view path) {
      while (path.starts_with('/')) path.remove_prefix(1);
      return std::string(path);
    };
    std::vector<std::string> stems;
    for (const auto& path :
         column(catalog, "SELECT parquet_path FROM result_tables WHERE status = 'ready'")) {
      auto object = trim(*storage::StorageUrl::parse(path).value().object_path());
      stems.push_back(object.substr(0, object.size() - std::string_view(".parquet").size()));
    }
    auto registry = store::testing::registry_for(root);
    auto url = storage::StorageUrl::parse(root + "/x.parquet").value();
    auto handle = storage::ObjectStoreHandle::resolve(*registry, url);
    EXPECT_TRUE(handle);
    if (!handle) return {};
    auto prefix = *url.object_path();
    auto listed =
        handle->list(prefix.substr(0, prefix.size() - std::string_view("x.parquet").size()));
    EXPECT_TRUE(listed);
    std::vector<std::string> stray;
    for (const auto& meta : listed.value_or(std::vector<objstore::ObjectMeta>{})) {
      auto object = trim(meta.location);
      if (std::ranges::none_of(stems, [&](const auto& stem) { return object.starts_with(stem); }))
        stray.push_back(object);
    }
    return stray;
  }

  // The first column of every row.
  static std::vector<std::string> column(const catalog::Catalog& c, const std::string& sql) {
    auto r = c.transaction(
        true, catalog::CatalogIsolation::ReadCommitted,
        [&](catalog::CatalogConn& conn) -> catalog::BResult<std::vector<std::string>> {
          auto set = conn.query(sql, {});
          if (!set) return catalog::bfail(set.error());
          std::vector<std::string> out;
          for (std::size_t i = 0; i < set->rows.size(); ++i) {
            auto v = catalog::CatalogRow(*set, i).get_opt_string(set->names.at(0));
            if (!v) return catalog::bfail(v.error());
            out.push_back(v->value_or("NULL"));
          }
          return out;
        });
    EXPECT_TRUE(r) << sql;
    return r.value_or(std::vector<std::string>{});
  }
};

// Runs the store's crash writer on the place until the failpoint kills it.
void kill_writer_at(const StorePlace& place, std::string_view point, const std::string& table) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(TAVRO_STORE_CRASH_WRITER, TAVRO_STORE_CRASH_WRITER, place.catalog.c_str(),
          place.root.c_str(), std::string(point).c_str(), table.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the writer of " << table << " did not reach " << point << " (status " << status << ")";
}

struct DeadWriter {
  std::string_view point;
  std::string table;
  std::string after_start;  // the table's status once the server has started
};

const DeadWriter kDeadWriters[] = {
    {store::failpoints::kAfterParquetClose, "no_sidecar", "failed"},
    {store::failpoints::kBetweenSegmentRowAndSidecars, "no_segment_files", "failed"},
    {store::failpoints::kAfterManifestWrite, "manifest_written", "ready"},
    {store::failpoints::kBeforePromotionCommit, "whole_unpublished", "ready"},
    {store::failpoints::kAfterPromotionCommit, "published", "ready"},
};

// Through SQL: each ready table shows every row its writer wrote, each
// other table is not there at all.
void expect_dead_writers_visible(int port) {
  std::vector<std::string> expect;
  for (const auto& w : kDeadWriters)
    expect.push_back(fmt::format("{}={}", w.table, w.after_start == "ready" ? "2000" : "missing"));
  expect_node(port, "row_counts", expect);
}

// Kills a writer at each point, with the server down, and lets their leases
// run out.
void leave_dead_writers(const StorePlace& place) {
  for (const auto& w : kDeadWriters) kill_writer_at(place, w.point, w.table);
  auto catalog = place.open_catalog();
  catalog::testing::exec(catalog,
                         "UPDATE result_tables SET lease_expires_at = "
                         "'2000-01-01T00:00:00.000000Z' WHERE status = 'building'");
  EXPECT_EQ(catalog::testing::scalar_int(
                catalog, "SELECT COUNT(*) FROM result_tables WHERE status = 'building'"),
            4);
  catalog.close();
}

// After a start-up: every dead writer's table settled, whole when ready, its
// objects gone when reaped, and no building row left.
void expect_dead_writers_settled(const StorePlace& place) {
  auto catalog = place.open_catalog();
  EXPECT_EQ(catalog::testing::scalar_int(
                catalog, "SELECT COUNT(*) FROM result_tables WHERE status = 'building'"),
            0);
  for (const auto& w : kDeadWriters) {
    SCOPED_TRACE(w.table);
    const std::string where = fmt::format("FROM result_tables WHERE table_name = '{}'", w.table);
    EXPECT_EQ(catalog::testing::scalar_text(catalog, "SELECT status " + where).value_or("<none>"),
              w.after_start);
    auto path = catalog::testing::scalar_text(catalog, "SELECT parquet_path " + where);
    ASSERT_TRUE(path);
    const bool ready = w.after_start == "ready";
    EXPECT_EQ(place.object_exists(*path), ready);
    EXPECT_EQ(place.object_exists(*path, "materialization.json"), ready);
  }
  EXPECT_EQ(place.stray_objects(catalog), std::vector<std::string>{});
  catalog.close();
}

// Starts the server over dead writers' leavings: what it settled is visible
// through SQL, a promoted table takes row changes, and they are there after
// the next start too.
void expect_dead_writers_recovered(const StorePlace& place,
                                   const std::function<std::unique_ptr<ServerProcess>()>& start) {
  auto server = start();
  expect_dead_writers_visible(server->flight_port());
  expect_node(server->flight_port(), "change_rows", {"manifest_written"});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  expect_dead_writers_settled(place);
  server = start();
  expect_node(server->flight_port(), "changed_rows", {"manifest_written"});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

// Store statements on result tables through the client, as one client and
// as several at once.
void expect_store_statements(int port) {
  for (const char* c : {"result_tables", "big_table", "malformed", "concurrent"})
    expect_node(port, c);
}

// A server killed with SIGKILL while a CREATE TABLE AS streams; after the
// restart the finished tables are there as they were and the broken one is
// not. `restart` starts the server again on the same place.
void expect_kill_mid_create_recovers(
    const StorePlace& place, const std::filesystem::path& artifact_dir,
    std::unique_ptr<ServerProcess> server,
    const std::function<std::unique_ptr<ServerProcess>()>& restart) {
  expect_node(server->flight_port(), "write_finished");
  std::string command =
      fmt::format("'{}' '{}' {} long_create 2>&1", TAVRO_NODE, kClient, server->flight_port());
  FILE* client = popen(command.c_str(), "r");
  ASSERT_NE(client, nullptr);
  char line[4096];
  std::string client_out;
  while (client_out.find("started") == std::string::npos && fgets(line, sizeof line, client))
    client_out += line;
  ASSERT_NE(client_out.find("started"), std::string::npos) << client_out;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  server->signal(SIGKILL);
  EXPECT_EQ(server->wait_exit(), -SIGKILL);
  pclose(client);
  {
    // The kill met the table being written.
    auto catalog = place.open_catalog();
    EXPECT_EQ(catalog::testing::scalar_text(
                  catalog, "SELECT status FROM result_tables WHERE table_name = 'broken'"),
              "building");
    catalog.close();
  }
  // Its lease runs out (six seconds here) before the next start.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  server = restart();
  ASSERT_GT(server->flight_port(), 0);
  expect_node(server->flight_port(), "check_after_restart");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  // The start-up failed the broken table itself; nothing is left building
  // and no object outside a ready table.
  auto catalog = place.open_catalog();
  EXPECT_EQ(catalog::testing::scalar_text(
                catalog, "SELECT status FROM result_tables WHERE table_name = 'broken'"),
            "failed");
  EXPECT_EQ(catalog::testing::scalar_int(
                catalog, "SELECT COUNT(*) FROM result_tables WHERE status = 'building'"),
            0);
  EXPECT_EQ(place.stray_objects(catalog), std::vector<std::string>{});
  catalog.close();
  // The killed server's staged Parquet was swept by the restart, and the
  // one that drained took its own along.
  EXPECT_TRUE(std::filesystem::is_empty(artifact_dir / "staging"));
}

class ServeSqlite : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_dir("serve"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<ServerProcess> start(const std::string& extra = "") {
    auto config = write_config(dir_, listen_section(extra) + sections_);
    auto server = std::make_unique<ServerProcess>(
        kBinary, std::vector<std::string>{"--config", config.string()});
    EXPECT_TRUE(server->wait_listening()) << server->output();
    return server;
  }

  // Sections after [server], [worker] and [lease].
  std::string sections_;
  std::filesystem::path dir_;
};

TEST_F(ServeSqlite, ServesFlightSqlAndTheSideChannelThenReleasesOnSigint) {
  auto server = start();
  ASSERT_GT(server->flight_port(), 0);
  check_side_channel(*server);
  expect_node(server->flight_port(), "queries");

  auto metrics = http(server->health_url("/metrics")).body;
  EXPECT_GE(metric_value(metrics, "tavro_flight_queries_total"), 2);
  EXPECT_EQ(metric_value(metrics, "tavro_grpc_requests_total"), 0);

  // probe: from the configuration, and from a URL.
  ServerProcess probe(kBinary, {"probe", "--url", server->health_url("/readyz")});
  EXPECT_EQ(probe.wait_exit(), 0) << probe.output();
  ServerProcess probe_404(kBinary, {"probe", "--url", server->health_url("/nowhere")});
  EXPECT_EQ(probe_404.wait_exit(), 1);
  EXPECT_NE(probe_404.stderr_text().find("returned 404 Not Found: {\"error\":\"Not found\""),
            std::string::npos)
      << probe_404.stderr_text();

  // release signals this process, which hands its leases back and exits 0.
  ServerProcess release(kBinary, {"release", "--pid", std::to_string(server->pid())});
  EXPECT_EQ(release.wait_exit(), 0) << release.output();
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  auto out = server->stdout_text();
  EXPECT_NE(out.find("SIGINT received: RELEASE"), std::string::npos) << out;
  EXPECT_NE(out.find("OSS server released its leases; exiting now"), std::string::npos) << out;
}

TEST_F(ServeSqlite, StartUpSettlesTheTablesOfDeadWriters) {
  const StorePlace place{(dir_ / "art").string(),
                         "file://" + (std::filesystem::canonical(dir_) / "root").string()};
  sections_ = fmt::format("[storage]\nresult_root = \"{}\"\n", place.root);
  {
    // The first start creates the catalog the writers then use.
    auto server = start();
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(), 0) << server->output();
  }
  leave_dead_writers(place);
  expect_dead_writers_recovered(place, [this] { return start(); });
}

TEST_F(ServeSqlite, StoreStatementsOnResultTables) {
  auto server = start();
  expect_store_statements(server->flight_port());
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(ServeSqlite, AKillMidCreateLeavesOnlyTheFinishedTables) {
  const StorePlace place{(dir_ / "art").string(),
                         "file://" + (std::filesystem::canonical(dir_) / "root").string()};
  sections_ = fmt::format("[storage]\nresult_root = \"{}\"\n", place.root);
  expect_kill_mid_create_recovers(place, dir_ / "art", start(), [this] { return start(); });
}

// Every file below a directory, the hidden staging files of unfinished
// uploads too.
std::vector<std::string> files_below(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A writer killed while it writes a table's object: right after a prompt
// restart the name answers one text naming the dead writer's lease; once the
// lease has run out, a restart and a DROP leave nothing of the table in the
// root, its upload's staging file included, nor in the staging area. On a
// local root the finished file is moved into place, so the kill lands while
// the file is still being written in the staging area, or while a partial
// object stands in the root.
TEST_F(ServeSqlite, AWriterKilledMidUploadLeavesNothingOnceSettled) {
  const auto root = std::filesystem::canonical(dir_) / "root";
  const StorePlace place{(dir_ / "art").string(), "file://" + root.string()};
  sections_ = fmt::format("[storage]\nresult_root = \"{}\"\n", place.root);
  auto server = start();
  std::string command = fmt::format("'{}' '{}' {} long_upload uploaded 2>&1", TAVRO_NODE, kClient,
                                    server->flight_port());
  FILE* client = popen(command.c_str(), "r");
  ASSERT_NE(client, nullptr);
  const auto staging_area = dir_ / "art" / "staging";
  const auto staging = [&] {
    for (const auto& f : files_below(root))
      if (f.ends_with(".tavro-partial")) return true;
    for (const auto& f : files_below(staging_area))
      if (f.ends_with(".parquet")) return true;
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!staging() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  ASSERT_TRUE(staging()) << "the upload never began";
  server->signal(SIGKILL);
  EXPECT_EQ(server->wait_exit(), -SIGKILL);
  pclose(client);

  server = start();
  expect_node(server->flight_port(), "held_name", {"uploaded"});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  // The dead writer's lease (six seconds here) runs out.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  server = start();
  expect_node(server->flight_port(), "statements", {"DROP TABLE uploaded"});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  for (const auto& f : files_below(root)) EXPECT_EQ(f.find("uploaded"), std::string::npos) << f;
  for (const auto& f : files_below(staging_area)) EXPECT_FALSE(f.ends_with(".parquet")) << f;
  auto catalog = place.open_catalog();
  EXPECT_EQ(catalog::testing::scalar_int(catalog, "SELECT COUNT(*) FROM result_tables"), 0);
  catalog.close();
}

// Tables replaced and then dropped, again and again: once the grace has
// passed the server's own reconcile pass has reclaimed every replaced
// object, and the catalog and the root are as they were at the start.
TEST_F(ServeSqlite, ReplacedAndDroppedTablesAreReclaimedAfterTheGrace) {
  const auto root = std::filesystem::canonical(dir_) / "root";
  const StorePlace place{(dir_ / "art").string(), "file://" + root.string()};
  sections_ = fmt::format(
      "[storage]\nresult_root = \"{}\"\nreconcile_interval_secs = 1\nreconcile_grace_secs = 6\n",
      place.root);
  auto server = start();
  expect_node(server->flight_port(), "statements", {"CREATE TABLE kept AS SELECT 1 AS x"});
  const auto files_at_start = files_below(root);
  expect_node(server->flight_port(), "replace_drop", {"20"});
  EXPECT_GT(files_below(root).size(), files_at_start.size()) << "nothing was deferred";
  // The grace (six seconds here), then a pass (every second).
  std::this_thread::sleep_for(std::chrono::seconds(9));
  EXPECT_EQ(files_below(root), files_at_start);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  auto catalog = place.open_catalog();
  EXPECT_EQ(StorePlace::column(catalog, "SELECT table_name FROM result_tables"),
            std::vector<std::string>{"kept"});
  catalog.close();
}

TEST_F(ServeSqlite, ClientSqlPassesTheStatementGate) {
  auto server = start();
  auto target = dir_ / "copied.csv";
  expect_node(server->flight_port(), "gate", {target.string()});
  EXPECT_FALSE(std::filesystem::exists(target)) << "a client statement wrote a file";
}

TEST_F(ServeSqlite, ProbeReadsTheHealthAddressFromTheConfiguration) {
  auto served = write_config(dir_,
                             "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = "
                             "\"0.0.0.0:0\"\n[worker]\nenabled = false\n");
  ServerProcess server(kBinary, {"--config", served.string()});
  ASSERT_TRUE(server.wait_listening()) << server.output();
  // The probe reads the port the server holds from a configuration of its
  // own, written once the server has bound it.
  const int port = server.health_port();
  const auto probe_dir = dir_ / "probe";
  std::filesystem::create_directories(probe_dir);
  auto config =
      write_config(probe_dir, fmt::format("[server]\nhealth_listen = \"0.0.0.0:{}\"\n", port));
  ServerProcess probe(kBinary, {"probe", "--config", config.string()});
  EXPECT_EQ(probe.wait_exit(), 0) << probe.output();
  // With --url the configuration is never loaded, even a missing one.
  ServerProcess by_url(kBinary, {"probe", "--config", (dir_ / "missing.toml").string(), "--url",
                                 server.health_url("/readyz")});
  EXPECT_EQ(by_url.wait_exit(), 0) << by_url.output();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
  // Nobody listening: a transport failure, exit 1.
  ServerProcess gone(kBinary, {"probe", "--config", config.string(), "--timeout-secs", "2"});
  EXPECT_EQ(gone.wait_exit(), 1);
  EXPECT_NE(gone.stderr_text().find(fmt::format(
                "tavro-server probe: request to http://127.0.0.1:{}/readyz failed: ", port)),
            std::string::npos)
      << gone.stderr_text();
}

// [logging] level takes "target=level" directives beside the default: the
// named target logs at its own level, every other at the default.
TEST_F(ServeSqlite, LogDirectivesSetLevelsByTarget) {
  sections_ = "[logging]\nlevel = \"warn,tavro_ai::session=info\"\n";
  auto server = start();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  const std::string out = server->stdout_text();
  EXPECT_NE(out.find("AI session open"), std::string::npos) << out;
  EXPECT_EQ(out.find("trigger broker started"), std::string::npos) << out;
  EXPECT_EQ(out.find("OSS server drained; exiting"), std::string::npos) << out;
}

TEST_F(ServeSqlite, SigtermDrainsWhileAStreamFinishes) {
  auto server = start();
  std::string command = fmt::format("'{}' '{}' {} long_stream 3000000 2>&1", TAVRO_NODE, kClient,
                                    server->flight_port());
  FILE* client = popen(command.c_str(), "r");
  ASSERT_NE(client, nullptr);
  std::string client_out;
  char line[4096];
  while (fgets(line, sizeof line, client)) {
    client_out += line;
    if (client_out.find("streaming") != std::string::npos) break;
  }
  ASSERT_NE(client_out.find("streaming"), std::string::npos) << client_out;
  server->signal(SIGTERM);
  // The listener drains: readiness turns, the stream runs on to its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto ready = http(server->health_url("/readyz"));
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, R"({"status":"not_ready","detail":"draining"})");
  while (fgets(line, sizeof line, client)) client_out += line;
  int client_status = pclose(client);
  EXPECT_TRUE(WIFEXITED(client_status) && WEXITSTATUS(client_status) == 0) << client_out;
  EXPECT_NE(client_out.find("complete"), std::string::npos) << client_out;
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  EXPECT_NE(server->stdout_text().find("OSS server drained; exiting"), std::string::npos);
}

TEST_F(ServeSqlite, DrainCancelsAStreamWhoseClientStoppedReading) {
  auto server = start("[server.limits]\ndrain_timeout_secs = 3\n");
  std::string command =
      fmt::format("'{}' '{}' {} stalled_stream 2>&1", TAVRO_NODE, kClient, server->flight_port());
  FILE* client = popen(command.c_str(), "r");
  ASSERT_NE(client, nullptr);
  std::string client_out;
  char line[4096];
  while (client_out.find("stalled") == std::string::npos && fgets(line, sizeof line, client))
    client_out += line;
  ASSERT_NE(client_out.find("stalled"), std::string::npos) << client_out;
  // Long enough for the server to fill what the transport buffers.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto sigterm = std::chrono::steady_clock::now();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(std::chrono::seconds(30)), 0) << server->output();
  const auto took = std::chrono::steady_clock::now() - sigterm;
  EXPECT_LE(took, std::chrono::seconds(3 + 2)) << server->output();
  EXPECT_NE(server->stdout_text().find("DRAIN: cancelled streams that made no progress"),
            std::string::npos)
      << server->output();
  EXPECT_NE(server->stdout_text().find("OSS server drained; exiting"), std::string::npos);
  while (fgets(line, sizeof line, client)) client_out += line;
  pclose(client);
  EXPECT_EQ(client_out.find("ended OK"), std::string::npos) << client_out;
}

TEST_F(ServeSqlite, ADoGetHoldsItsPermitUntilItsStreamEnds) {
  auto server = start("[server.limits]\nmax_in_flight = 1\nmax_in_flight_per_connection = 0\n");
  expect_node(server->flight_port(), "in_flight");
  auto metrics = http(server->health_url("/metrics")).body;
  EXPECT_EQ(metric_value(metrics, "tavro_grpc_refused_total{reason=\"in_flight\"}"), 1) << metrics;
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

TEST_F(ServeSqlite, RequestMessagesAreBoundedByMaxMessageBytes) {
  auto server = start("[server.limits]\nmax_message_bytes = 1048576\n");
  expect_node(server->flight_port(), "big_message", {std::to_string(2 * 1024 * 1024)});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

TEST_F(ServeSqlite, ARequestPastItsTimeoutIsCutShort) {
  auto server = start("[server.limits]\nrequest_timeout_secs = 1\n");
  expect_node(server->flight_port(), "timeout");
  // A stream that began its answer within the timeout is not cut: it runs
  // well past the timeout and its cancel grace, to its end.
  expect_node(server->flight_port(), "slow_stream", {"1000000", "250", "4000"});
  auto metrics = http(server->health_url("/metrics")).body;
  EXPECT_EQ(metric_value(metrics, "tavro_grpc_refused_total{reason=\"timeout\"}"), 1) << metrics;
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

TEST_F(ServeSqlite, AClientThatGoesAwayInterruptsItsStatement) {
  auto server = start();
  expect_node(server->flight_port(), "cancel_update");
  // DRAIN waits for the calls in flight: it ends only if the statement did.
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(std::chrono::seconds(30)), 0) << server->output();
}

TEST_F(ServeSqlite, RefusedStartsExitOneAndBadArgumentsTwo) {
  struct Case {
    std::string config;
    std::string expect;
  };
  const Case cases[] = {
      {"[server\nflight_listen = 1", "tavro-server: failed to load config: "},
      // A header value that would end its line; the text names the header only.
      {listen_section() + "[models.remote.e]\nprotocol = \"openai_embeddings\"\nurl = "
                          "\"http://127.0.0.1:9/v1\"\nmodel = \"m\"\nrevision = "
                          "\"r\"\ndimensions = 4\nheaders = { x-api-key = \"k3y\\n\" }\n",
       "models.remote.e.headers.x-api-key: the value is not a valid header value"},
      // A peer listener off the loopback needs the peer token.
      {listen_section("peer_bind = \"0.0.0.0:0\""),
       "server.peer_bind '0.0.0.0:0' is not a loopback address: set server.peer_token (env: "
       "TAVRO_SERVER__PEER_TOKEN) so that peers must authenticate"},
      {listen_section("services = [\"Core\"]"),
       "unknown service tier 'Core'; expected one of: core, event, eval"},
      {listen_section("", "kinds = [\"Fine_tune\"]\n"),
       "[worker] kinds names unknown job kind 'Fine_tune' -- compiled kinds are: fine_tune, "
       "graph_fine_tune, context_predictor, neighbor_graph, propagate, graph_structure, "
       "asof_join, lexical_index, embedding, infer"},
      {"[server]\nflight_listen = \"127.0.0.1:9\"\nhealth_listen = \"127.0.0.1:9\"\n",
       "health_listen and flight_listen must be different addresses"},
      {"[server]\nflight_listen = \"localhost:0\"\n",
       "Invalid flight_listen address 'localhost:0'"},
  };
  for (const auto& c : cases) {
    auto config = write_config(dir_, c.config);
    ServerProcess server(kBinary, {"--config", config.string()});
    EXPECT_EQ(server.wait_exit(), 1) << c.config << "\n" << server.output();
    EXPECT_NE(server.output().find(c.expect), std::string::npos) << c.config << "\n"
                                                                 << server.output();
    EXPECT_EQ(server.stdout_text().find("tavro-server listening"), std::string::npos);
  }
  // A port in use: the bind fails after the side channel was bound.
  auto running = start();
  auto other_dir = dir_ / "second";
  std::filesystem::create_directories(other_dir);
  auto config = write_config(
      other_dir, fmt::format("[server]\nflight_listen = \"127.0.0.1:{}\"\nhealth_listen = "
                             "\"127.0.0.1:0\"\n[worker]\nenabled = false\n",
                             running->flight_port()));
  {
    ServerProcess second(kBinary, {"--config", config.string()});
    EXPECT_EQ(second.wait_exit(), 1) << second.output();
    EXPECT_NE(second.output().find("failed to bind OSS server listeners"), std::string::npos)
        << second.output();
    EXPECT_EQ(second.stdout_text().find("tavro-server listening"), std::string::npos);
  }
  running->signal(SIGTERM);
  EXPECT_EQ(running->wait_exit(), 0);

  for (auto args : std::vector<std::vector<std::string>>{{"--pid", "0"},
                                                         {"release", "--pid", "0"},
                                                         {"release", "--pid", "-1"},
                                                         {"probe", "--timeout-secs", "0"},
                                                         {"--config", "a.toml", "probe"},
                                                         {"frobnicate"}}) {
    ServerProcess p(kBinary, args);
    EXPECT_EQ(p.wait_exit(), 2) << fmt::format("{}", fmt::join(args, " "));
  }
}

TEST_F(ServeSqlite, ReleaseSignalsOnlyThisProgram) {
  // A process that is not tavro-server is never signalled, whatever its pid.
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", nullptr);
    _exit(127);
  }
  ServerProcess release(kBinary, {"release", "--pid", std::to_string(other)});
  EXPECT_EQ(release.wait_exit(), 1);
  EXPECT_NE(release.stderr_text().find("does not run tavro-server; no signal sent"),
            std::string::npos)
      << release.stderr_text();
  int status = 0;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "the other process was signalled";
  ::kill(other, SIGKILL);
  waitpid(other, &status, 0);

  ServerProcess missing(kBinary, {"release", "--pid", "999999"});
  EXPECT_EQ(missing.wait_exit(), 1);
  EXPECT_NE(missing.stderr_text().find("kill(999999, SIGINT) failed: No such process (os error 3)"),
            std::string::npos)
      << missing.stderr_text();
}

// ---------------------------------------------------------------------------
// Postgres catalog and S3 result root. The catalog is reached through a
// small TCP relay that the tests can cut (a stopped database) or stall (a
// hung one).

class Relay {
 public:
  explicit Relay(int target_port) : target_(target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 64);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stop_ = true;
    cut();
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : pipes_)
      if (t.joinable()) t.join();
  }
  int port() const { return port_; }
  // Bytes stop flowing; connections stay open.
  void stall() { stalled_ = true; }
  // Every connection closes and no new one is accepted.
  void cut() {
    if (cut_.exchange(true)) return;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    std::lock_guard lock(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }

 private:
  void accept_loop() {
    for (;;) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int upstream = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(client);
        close(upstream);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(upstream);
      pipes_.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
  }
  void pump(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[65536];
    while (!cut_) {
      if (poll(p, 2, 100) <= 0) continue;
      if (stalled_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          shutdown(a, SHUT_RDWR);
          shutdown(b, SHUT_RDWR);
          return;
        }
        if (write(p[1 - i].fd, buf, n) != n) return;
      }
    }
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, stalled_{false}, cut_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pipes_;
};

class ServePostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("serve-pg");
    auto env = tavro::testing::fixture_env("postgres");
    ASSERT_FALSE(env.empty()) << "the postgres fixture has not run";
    pg_ = env;
    auto s3 = tavro::testing::fixture_env("s3rver");
    ASSERT_FALSE(s3.empty()) << "the s3rver fixture has not run";
    s3_ = s3;
    database_ = fmt::format("serve_{:08x}", std::random_device{}());
    exec_admin(fmt::format("CREATE DATABASE {}", database_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string url(int port) const {
    return fmt::format("postgres://{}:{}@127.0.0.1:{}/{}", pg_.at("TAVRO_TEST_PG_USER"),
                       pg_.at("TAVRO_TEST_PG_PASSWORD"), port, database_);
  }
  std::string root() const {
    return fmt::format("s3://{}/serve-{}", s3_.at("TAVRO_TEST_S3_BUCKET"), database_);
  }
  void exec_admin(const std::string& sql) {
    PGconn* c = PQconnectdb(pg_.at("TAVRO_TEST_PG_URL").c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
  }
  // Runs SQL on the test database; the first column of each row.
  std::vector<std::string> query(const std::string& sql) {
    std::vector<std::string> out;
    PGconn* c = PQconnectdb(url(std::stoi(pg_.at("TAVRO_TEST_PG_PORT"))).c_str());
    EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << PQerrorMessage(c);
    for (int i = 0; i < PQntuples(r); ++i)
      out.push_back(PQgetisnull(r, i, 0) ? "NULL" : PQgetvalue(r, i, 0));
    PQclear(r);
    PQfinish(c);
    return out;
  }

  std::unique_ptr<ServerProcess> start(int catalog_port,
                                       const std::string& worker = "enabled = false\n") {
    auto config = write_config(
        dir_,
        listen_section("", worker) +
            fmt::format("[catalog.postgres]\nurl = \"{}\"\npool_size = 4\n"
                        "[storage]\nresult_root = \"{}\"\n"
                        "[storage.cloud.s3]\nregion = \"{}\"\nendpoint = \"{}\"\n"
                        "access_key_id = \"{}\"\nsecret_access_key = \"{}\"\nallow_http = true\n",
                        url(catalog_port), root(), s3_.at("TAVRO_TEST_S3_REGION"),
                        s3_.at("TAVRO_TEST_S3_ENDPOINT"), s3_.at("TAVRO_TEST_S3_ACCESS_KEY_ID"),
                        s3_.at("TAVRO_TEST_S3_SECRET_ACCESS_KEY")));
    auto server = std::make_unique<ServerProcess>(
        kBinary, std::vector<std::string>{"--config", config.string()});
    EXPECT_TRUE(server->wait_listening()) << server->output();
    return server;
  }

  // A running job claimed by the serving instance, under a live lease.
  std::string plant_job_lease() {
    auto ids = query("SELECT instance_id FROM instances");
    EXPECT_EQ(ids.size(), 1u);
    if (ids.empty()) return "";
    query(
        fmt::format("INSERT INTO jobs (job_id, kind, status, execution, spec, claimed_by, "
                    "attempts, lease_expires_at, "
                    "created_at, updated_at) VALUES ('job-1', 'embedding', 'running', 'queued', "
                    "'{{}}', '{}', 1, "
                    "'2999-01-01T00:00:00.000000Z', '2026-01-01T00:00:00.000000Z', "
                    "'2026-01-01T00:00:00.000000Z')",
                    ids[0]));
    return ids[0];
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> pg_, s3_;
  std::string database_;
};

TEST_F(ServePostgres, ServesAndSigintHandsTheLeasesBack) {
  auto server = start(std::stoi(pg_.at("TAVRO_TEST_PG_PORT")));
  check_side_channel(*server);
  expect_node(server->flight_port(), "queries");
  ASSERT_FALSE(plant_job_lease().empty());
  server->signal(SIGINT);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  EXPECT_EQ(query("SELECT coalesce(lease_expires_at, 'released') FROM jobs WHERE job_id = 'job-1'"),
            std::vector<std::string>{"released"});
}

// A serving process with the default [worker] claims what is queued: a
// training job is claimed and settled as not available in this build, the
// side channel shows the loop, and SIGTERM takes its `workers` row away.
TEST_F(ServePostgres, AServingProcessClaimsQueuedJobsAndLeavesOnSigterm) {
  auto server = start(std::stoi(pg_.at("TAVRO_TEST_PG_PORT")),
                      "idle_poll_secs = 1\nmetrics_sample_secs = 1\n");
  EXPECT_NE(server->output().find("JobService mounted; this process claims queued jobs"),
            std::string::npos)
      << server->output();
  auto health = http(server->health_url("/healthz"));
  EXPECT_EQ(health.body,
            R"({"status":"ok","version":"0.54.0","lease_keeper":true,"claim_loop":"running"})");
  const auto instance = query("SELECT instance_id FROM instances");
  ASSERT_EQ(instance.size(), 1u);
  auto eventually = [](auto pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pred();
  };
  EXPECT_TRUE(eventually(
      [&] { return query("SELECT state FROM workers") == std::vector<std::string>{"claiming"}; }));

  const std::string spec =
      std::string(R"({"kind":"fine_tune","source":"src","columns":["title"],"method":"lora",)") +
      R"("task":"classification","common":{"base_model":"hf://org/base","config":)" +
      std::string(job::testing::kMinimalConfigText) + R"(,"world_size":1,"cache":"use"}})";
  query(fmt::format(
      "INSERT INTO jobs (job_id, kind, status, execution, spec, attempts, created_at, updated_at) "
      "VALUES ('job-ft', 'fine_tune', 'queued', 'queued', '{}', 0, "
      "'2026-01-01T00:00:00.000000Z', '2026-01-01T00:00:00.000000Z')",
      spec));
  ASSERT_TRUE(eventually([&] {
    return query("SELECT status FROM jobs WHERE job_id = 'job-ft'") ==
           std::vector<std::string>{"failed"};
  })) << server->output();
  EXPECT_NE(query("SELECT error FROM jobs WHERE job_id = 'job-ft'")
                .at(0)
                .find("training job kind 'fine_tune' is not available in this build"),
            std::string::npos);
  EXPECT_EQ(query("SELECT claimed_by || '/' || attempts FROM jobs WHERE job_id = 'job-ft'"),
            std::vector<std::string>{instance[0] + "/1"});

  // A job no worker may claim stays queued, and the sampled gauges count it.
  query(
      "INSERT INTO jobs (job_id, kind, status, execution, spec, attempts, claimable, created_at, "
      "updated_at) VALUES ('job-held', 'embedding', 'queued', 'queued', '{}', 0, false, "
      "'2026-01-01T00:00:00.000000Z', '2026-01-01T00:00:00.000000Z')");
  std::string metrics;
  EXPECT_TRUE(eventually([&] {
    metrics = http(server->health_url("/metrics")).body;
    return metric_value(metrics, "tavro_worker_claim_loop_up") == 1 &&
           metric_value(metrics, "tavro_jobs_queued{kind=\"embedding\"}") == 1;
  })) << metrics;
  EXPECT_EQ(metric_value(metrics, "tavro_worker_jobs_in_flight"), 0) << metrics;
  expect_prometheus_text(metrics);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  EXPECT_TRUE(query("SELECT state FROM workers").empty());
}

TEST_F(ServePostgres, StartUpSettlesTheTablesOfDeadWriters) {
  const int port = std::stoi(pg_.at("TAVRO_TEST_PG_PORT"));
  const StorePlace place{url(port), root()};
  {
    auto server = start(port);
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(), 0) << server->output();
  }
  leave_dead_writers(place);
  expect_dead_writers_recovered(place, [this, port] { return start(port); });
}

TEST_F(ServePostgres, StoreStatementsOnResultTables) {
  auto server = start(std::stoi(pg_.at("TAVRO_TEST_PG_PORT")));
  expect_store_statements(server->flight_port());
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(ServePostgres, AKillMidCreateLeavesOnlyTheFinishedTables) {
  const int port = std::stoi(pg_.at("TAVRO_TEST_PG_PORT"));
  expect_kill_mid_create_recovers({url(port), root()}, dir_ / "art", start(port),
                                  [this, port] { return start(port); });
}

TEST_F(ServePostgres, AHungCatalogAnswersReadyz503WithinTwoSeconds) {
  Relay relay(std::stoi(pg_.at("TAVRO_TEST_PG_PORT")));
  auto server = start(relay.port());
  EXPECT_EQ(http(server->health_url("/readyz")).status, 200);
  relay.stall();
  auto started = std::chrono::steady_clock::now();
  auto ready = http(server->health_url("/readyz"), "GET", 10000);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_LT(took, std::chrono::milliseconds(2800));
  EXPECT_NE(ready.body.find("not_ready"), std::string::npos);
  // /healthz does no I/O and answers at once.
  auto health = http(server->health_url("/healthz"), "GET", 1000);
  EXPECT_NE(health.status, 0);
  server->signal(SIGKILL);
  server->wait_exit();
}

TEST_F(ServePostgres, SigintWithTheCatalogGoneExitsThree) {
  Relay relay(std::stoi(pg_.at("TAVRO_TEST_PG_PORT")));
  auto server = start(relay.port());
  ASSERT_FALSE(plant_job_lease().empty());
  relay.cut();
  server->signal(SIGINT);
  EXPECT_EQ(server->wait_exit(std::chrono::seconds(90)), 3) << server->output();
  EXPECT_NE(server->stdout_text().find("RELEASE could not confirm every lease was handed back"),
            std::string::npos);
}

TEST_F(ServePostgres, SigintWithAHungCatalogExitsThreeWithinTheLeaseDuration) {
  Relay relay(std::stoi(pg_.at("TAVRO_TEST_PG_PORT")));
  auto server = start(relay.port());
  ASSERT_FALSE(plant_job_lease().empty());
  relay.stall();
  auto started = std::chrono::steady_clock::now();
  server->signal(SIGINT);
  EXPECT_EQ(server->wait_exit(std::chrono::seconds(60)), 3) << server->output();
  // The lease duration is 6 s; the keeper, stuck in its catalog call, is
  // given its fixed 30 s to stop, and that it did not is said.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6 + 30 + 8));
  EXPECT_NE(server->output().find(
                "InferenceSession::close: the lease keeper did not exit within its shutdown "
                "window; its own catalog connection may still hold the process-exclusive lock"),
            std::string::npos)
      << server->output();
}

}  // namespace
}  // namespace tavro::server::testing
