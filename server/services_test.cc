// The tavro.v1 client services through the real tavro-server binary, called
// by @grpc/grpc-js with our .proto files (server/testing/services_client.js):
// the session tenant and server info, two tenants and a caller without one
// on every mounted method and over Flight SQL, typed error details,
// authenticated binding, the job methods over planted job rows, and a
// thousand WaitJob watchers that cost few catalog reads and end "server
// draining" on SIGTERM; topics published and subscribed per tenant, a
// million-event replay in bounded memory, cancelled subscriptions that
// leave nothing behind, and a subscription ended by the drain; Search over
// embedding tables the test writes, handler threads held by calls blocked
// on a catalog lock, and SIGTERM during a long lexical build. The catalog
// is a real Postgres.

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "ai/session/local_session.h"
#include "db/audit/key_source.h"
#include "db/catalog/open_catalog.h"
#include "db/config/config.h"
#include "db/session/session.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/result_store.h"
#include "db/tenancy/tenant_scope.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"
#include "tests/support/fixture_env.h"

namespace tavro::server::testing {
namespace {

const std::string kBinary = TAVRO_SERVER_BINARY;
const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/services_client.js";
const std::string kTenantA = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kTenantB = "7a2b3c4d-5e6f-4a7b-9c8d-1e2f3a4b5c6d";
constexpr std::string_view kNotAuthenticated = "tenancy is not authenticated";

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("services");
    pg_ = tavro::testing::fixture_env("postgres");
    ASSERT_FALSE(pg_.empty()) << "the postgres fixture has not run";
    database_ = fmt::format("services_{:08x}", std::random_device{}());
    admin(fmt::format("CREATE DATABASE {}", database_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string url() const {
    return fmt::format("postgres://{}:{}@127.0.0.1:{}/{}", pg_.at("TAVRO_TEST_PG_USER"),
                       pg_.at("TAVRO_TEST_PG_PASSWORD"), pg_.at("TAVRO_TEST_PG_PORT"), database_);
  }
  void admin(const std::string& sql) { run(pg_.at("TAVRO_TEST_PG_URL"), sql); }
  // The first column of each row.
  std::vector<std::string> query(const std::string& sql) { return run(url(), sql); }
  static std::vector<std::string> run(const std::string& conninfo, const std::string& sql) {
    std::vector<std::string> out;
    PGconn* c = PQconnectdb(conninfo.c_str());
    EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(c);
    for (int i = 0; i < PQntuples(r); ++i)
      out.push_back(PQgetisnull(r, i, 0) ? "NULL" : PQgetvalue(r, i, 0));
    PQclear(r);
    PQfinish(c);
    return out;
  }

  static constexpr const char* kNoLimits = "max_in_flight = 0\nmax_in_flight_per_connection = 0\n";
  // The server's configuration file; its path.
  std::filesystem::path write_config(const std::string& extra = "",
                                     const std::string& limits = kNoLimits,
                                     const std::string& worker = "enabled = false\n") {
    auto path = dir_ / "tavro.toml";
    std::ofstream out(path);
    out << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
        << "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
        << extra << "\n[server.limits]\n"
        << limits << "[worker]\n"
        << worker << "[lease]\nduration_secs = 6\nheartbeat_secs = 2\n"
        << fmt::format("[catalog.postgres]\nurl = \"{}\"\npool_size = 8\n", url());
    return path;
  }
  std::unique_ptr<ServerProcess> start(const std::string& extra = "",
                                       const std::string& limits = kNoLimits) {
    return start_with(write_config(extra, limits));
  }
  std::unique_ptr<ServerProcess> start_with(const std::filesystem::path& path) {
    // The search audit signs with a key of its own.
    auto server = std::make_unique<ServerProcess>(
        kBinary, std::vector<std::string>{"--config", path.string()},
        std::vector<std::pair<std::string, std::string>>{
            {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
    EXPECT_TRUE(server->wait_listening()) << server->output();
    return server;
  }

  void expect_node(int port, const std::string& test_case,
                   const std::vector<std::string>& extra = {}) {
    auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, port, extra);
    EXPECT_EQ(status, 0) << test_case << ":\n" << output;
  }

  // A job row of the tenant ("" = shared) in the given status.
  void plant_job(const std::string& id, const std::string& tenant, const std::string& status,
                 const std::string& result = "") {
    query(fmt::format(
        "INSERT INTO jobs (job_id, kind, tenant_id, status, execution, spec, result, created_at, "
        "updated_at) VALUES ('{}', 'embedding', {}, '{}', 'queued', '{{}}', {}, "
        "'2026-01-01T00:00:00.000000Z', '2026-01-01T00:00:00.000000Z')",
        id, tenant.empty() ? "NULL" : "'" + tenant + "'", status,
        result.empty() ? "NULL" : "'" + result + "'"));
  }

  // The catalog queries the server's WaitJob watches have issued so far.
  static double job_wait_queries(const ServerProcess& server) {
    const auto metrics = http(server.health_url("/metrics"));
    EXPECT_EQ(metrics.status, 200) << metrics.body;
    static constexpr std::string_view kName = "\ntavro_job_wait_catalog_queries_total ";
    const auto at = metrics.body.find(kName);
    EXPECT_NE(at, std::string::npos) << metrics.body;
    if (at == std::string::npos) return 0;
    return std::stod(metrics.body.substr(at + kName.size()));
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> pg_;
  std::string database_;
};

TEST_F(Services, TenantsAreIsolatedOnEveryCatalogMethodAndOverFlightSql) {
  auto server = start();
  expect_node(server->flight_port(), "catalog");
  expect_node(server->flight_port(), "flight");
  expect_node(server->flight_port(), "audit");
  expect_node(server->flight_port(), "sources");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  // Without [server.auth] the server says so once at start.
  EXPECT_NE(server->output().find(kNotAuthenticated), std::string::npos) << server->output();
}

TEST_F(Services, SearchPipelineTableAndEvalMethodsKeepToTheCallersTenant) {
  const auto data = dir_ / "data";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"docs", "id,title,body\n1,Alpha,one\n2,Beta,\n3,Gamma,three\n"},
           {"bdocs", "id,title\n7,Delta\n"},
           {"ticks", "k,ts,sid\na,10,1\na,20,2\nb,5,3\n,9,4\n"},
           {"quotes", "k,ts,price,seq\na,8,1.5,1\na,8,1.75,2\na,15,2.5,1\nb,6,9.0,1\n"}}) {
    std::filesystem::create_directories(data / name);
    std::ofstream(data / name / (name + ".csv")) << text;
  }
  // A JSON document holding an array of records.
  std::filesystem::create_directories(data / "notes");
  std::ofstream(data / "notes" / "notes.json")
      << "[{\"id\": 1, \"text\": \"red fox\"},\n {\"id\": 2, \"text\": \"blue fox\"},\n"
         " {\"id\": 3, \"text\": \"grey owl\"}]\n";
  auto server = start(fmt::format("[sources]\nroots = [\"{}\"]\n", data.string()));
  for (const auto& [query_id, tenant, ndcg] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"qa", "'" + kTenantA + "'", "1"},
           {"qb", "'" + kTenantB + "'", "0"},
           {"qs", "NULL", "0.5"}})
    query(
        fmt::format("INSERT INTO _tavro_eval_per_query (eval_run_id, query_id, metrics, tenant_id) "
                    "VALUES ('r1', '{}', '{{\"ndcg\":{}}}', {})",
                    query_id, ndcg, tenant));
  expect_node(server->flight_port(), "tables", {data.string()});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(Services, AuthenticatedBindingAndReadOnlyCallersWithoutASession) {
  auto token_a = dir_ / "a.token";
  auto token_b = dir_ / "b.token";
  std::ofstream(token_a) << "token-of-a\n";
  std::ofstream(token_b) << "token-of-b\n";
  auto server =
      start(fmt::format("[server.auth.tokens.a]\ntoken = {{ file = \"{}\" }}\ntenants = [\"{}\"]\n"
                        "[server.auth.tokens.b]\ntoken = {{ file = \"{}\" }}\ntenants = [\"{}\", "
                        "\"\"]\n",
                        token_a.string(), kTenantA, token_b.string(), kTenantB));
  expect_node(server->flight_port(), "auth", {"token-of-a", "token-of-b"});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  const auto output = server->output();
  EXPECT_EQ(output.find(kNotAuthenticated), std::string::npos);
  EXPECT_EQ(output.find("token-of-"), std::string::npos) << "a token reached the log";
}

TEST_F(Services, ATokenWrittenIntoTheConfigurationIsRefused) {
  auto path = dir_ / "tavro.toml";
  std::ofstream(path) << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
                      << "[server.auth.tokens.a]\ntoken = \"inline\"\ntenants = []\n";
  ServerProcess server(kBinary, {"--config", path.string()});
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_NE(server.output().find("server.auth.tokens.a.token must name a file"), std::string::npos)
      << server.output();
}

TEST_F(Services, JobMethodsSeeOnlyTheCallersOwnAndSharedRows) {
  auto server = start();
  plant_job("job-a", kTenantA, "queued");
  plant_job("job-b", kTenantB, "queued");
  plant_job("job-shared", "", "completed",
            R"({"kind":"table","table":"out_t","cache_outcome":{"outcome":"computed"}})");
  plant_job("job-a-old", kTenantA, "completed");
  expect_node(server->flight_port(), "jobs", {"job-a", "job-b", "job-shared", "job-a-old"});
  EXPECT_EQ(query("SELECT job_id || ':' || status FROM jobs ORDER BY job_id"),
            (std::vector<std::string>{"job-a:cancelled", "job-b:queued", "job-shared:completed"}));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

// The server's own worker claims what SubmitJob queued.
TEST_F(Services, SubmittedTrainingJobsAreClaimedByTheServersWorker) {
  auto server = start_with(write_config("", kNoLimits, "idle_poll_secs = 1\n"));
  auto [status, output] = run_node(TAVRO_NODE, kClient, "submit_job", server->flight_port(), {});
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(query("SELECT CAST(attempts AS TEXT) || ':' || claimed_by FROM jobs"),
            std::vector<std::string>{"1:" + query("SELECT instance_id FROM instances").at(0)});
  EXPECT_EQ(query("SELECT COUNT(*) FROM jobs WHERE tenant_id = '" + std::string(kTenantA) + "'"),
            std::vector<std::string>{"1"});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
  EXPECT_TRUE(query("SELECT instance_id FROM workers").empty());
}

TEST_F(Services, AThousandWatchersCostFewCatalogReadsAndEndServerDrainingOnSigterm) {
  auto server = start();
  plant_job("job-live", kTenantA, "running");
  const auto marker = dir_ / "watching";
  auto node = std::async(std::launch::async, [&] {
    return run_node(TAVRO_NODE, kClient, "watchers", server->flight_port(),
                    {"1000", "job-live", marker.string()});
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(marker)) << server->output();
  // Past the back-off, then a window of steady watching: the catalog
  // queries the watches issue, counted by the server as it issues them
  // (what gets through the catalog's pool would hide a watch that asks
  // too often).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto before = job_wait_queries(*server);
  const auto start_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const auto after = job_wait_queries(*server);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_at).count();
  const double rate = (after - before) / secs;
  EXPECT_LT(rate, 2000.0) << "catalog queries per second with 1000 watchers";
  EXPECT_GT(after - before, 0) << "the watchers read nothing";

  server->signal(SIGTERM);
  auto [status, output] = node.get();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

// A CSV source and the embedding table over it, of a tenant or shared.
struct EmbeddedSource {
  std::string source_id;
  std::optional<std::string> tenant;
  std::string csv;
  std::string table;
  std::vector<store::EmbeddingPair> vectors;
};

// No method of the server writes vectors: the sources and their embedding
// tables are written by a session of the test's own, on the server's
// catalog and result root, before the server opens them.
void write_embedded_sources(const std::filesystem::path& config_path,
                            const std::filesystem::path& data,
                            const std::vector<EmbeddedSource>& sources) {
  auto loaded = config::TavroConfig::load(config_path);
  ASSERT_OK(loaded);
  auto config = std::make_shared<const config::TavroConfig>(std::move(*loaded));
  auto catalog = catalog::open_catalog(*config);
  ASSERT_OK(catalog);
  ASSERT_OK(catalog->migrate());
  auto keys = std::make_shared<audit::EnvAuditKeySource>(
      audit::env_from_map({{"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}}));
  auto db_session = db::Session::open(keys, config, db::TenantBinding::make());
  ASSERT_OK(db_session);
  auto ai = ai::InferenceSession::open({config, *catalog, std::move(*db_session), nullptr});
  ASSERT_OK(ai);
  const ai::LocalSession local(*ai);
  for (const auto& source : sources) {
    std::optional<TenantId> tenant;
    if (source.tenant) {
      auto parsed = parse_tenant_id(*source.tenant);
      ASSERT_OK(parsed);
      tenant = *parsed;
    }
    const auto dir = data / source.source_id;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / (source.source_id + ".csv")) << source.csv;
    catalog::SourceConnection connection;
    connection.url = dir.string();
    connection.format = catalog::SourceFormat::Csv;
    ASSERT_OK(local.add_source(ai::RequestContext{tenant}, source.source_id,
                               catalog::SourceType::File, connection));
    db::TenantScope scope(tenant);
    store::NewResultTable table;
    table.table_name = source.table;
    table.source_id = source.source_id;
    table.key_column = "id";
    table.dimensions = 2;
    store::FinishInputs finish{
        {store::InputAnchor{source.source_id, "v1", store::AnchorKind::SourceVersion}},
        store::ProducingDescriptor{store::ProducingDescriptor::External{"external_import", {}}},
        store::materialization_env_host()};
    ASSERT_OK((*ai)->store()->write_table(table, 2, source.vectors, std::move(finish)));
  }
  (*ai)->close();
  catalog->close();
}

TEST_F(Services, SearchFindsTheNearestRowsOfTheCallersOwnAndSharedTables) {
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);
  const auto config = write_config(fmt::format("[sources]\nroots = [\"{}\"]\n", data.string()));
  // A's rows r0..r9 lie on the unit circle at 0.1 rad steps: the nearer
  // to (1, 0), the lower the number. The shared rows s0..s2 point up,
  // right and between.
  EmbeddedSource own{"vdocs", kTenantA, "id,bucket,title\n", "emb_a", {}};
  for (int i = 0; i < 10; ++i) {
    own.csv += fmt::format("r{},{},title {}\n", i, i % 3, i);
    own.vectors.emplace_back(fmt::format("r{}", i),
                             std::vector<float>{std::cos(0.1f * i), std::sin(0.1f * i)});
  }
  EmbeddedSource shared{"sdocs",
                        std::nullopt,
                        "id,bucket,title\ns0,0,up\ns1,1,right\ns2,2,between\n",
                        "emb_s",
                        {{"s0", {0.0f, 1.0f}}, {"s1", {1.0f, 0.0f}}, {"s2", {0.6f, 0.8f}}}};
  write_embedded_sources(config, data, {own, shared});
  if (HasFatalFailure()) return;
  auto server = start_with(config);
  expect_node(server->flight_port(), "search", {dir_.string()});
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

// A CSV source of `rows` rows with a few words of text each, large enough
// that indexing it takes seconds.
void write_big_source(const std::filesystem::path& dir, int rows) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / "big.csv");
  out << "id,body\n";
  static constexpr const char* kWords[] = {"amber", "birch", "cedar", "delta",   "ember", "fjord",
                                           "grove", "heath", "inlet", "juniper", "kelp",  "larch"};
  for (int i = 0; i < rows; ++i) {
    out << i << ",";
    for (int w = 0; w < 12; ++w) out << (w ? " " : "") << kWords[(i * 7 + w * 5) % 12] << (i % 997);
    out << "\n";
  }
}

// Waits until `done` holds, up to `timeout`; whether it did.
template <typename Done>
bool wait_until(Done done, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

constexpr int kBigRows = 2'000'000;

TEST_F(Services, SigtermDuringALongLexicalBuildAnswersItAndEndsEveryStream) {
  const auto data = dir_ / "data";
  write_big_source(data / "big", kBigRows);
  auto server = start(fmt::format("[sources]\nroots = [\"{}\"]\n", data.string()));
  plant_job("job-live", kTenantA, "running");
  const auto marker = dir_ / "building";
  auto node = std::async(std::launch::async, [&] {
    return run_node(
        TAVRO_NODE, kClient, "drain_build", server->flight_port(),
        {(data / "big").string(), marker.string(), std::to_string(kBigRows), "job-live"});
  });
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(60)))
      << server->output();
  // The build's inline job has begun.
  const auto building = [&] {
    return query("SELECT status FROM jobs WHERE kind = 'lexical_index'") ==
           std::vector<std::string>{"running"};
  };
  ASSERT_TRUE(wait_until(building, std::chrono::seconds(30))) << server->output();
  server->signal(SIGTERM);
  // While the build drains, the server says it is not ready.
  HttpAnswer ready;
  ASSERT_TRUE(wait_until(
      [&] {
        ready = http(server->health_url("/readyz"), "GET", 2000);
        return ready.status == 503;
      },
      std::chrono::seconds(10)))
      << "readiness during the drain: " << ready.status << " " << ready.body;
  EXPECT_NE(ready.body.find("draining"), std::string::npos) << ready.body;
  EXPECT_TRUE(building()) << "the build ended before the drain was seen; make the source larger";

  auto [status, output] = node.get();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(server->wait_exit(std::chrono::seconds(120)), 0) << server->output();
  EXPECT_EQ(query("SELECT status FROM jobs WHERE kind = 'lexical_index'"),
            std::vector<std::string>{"completed"});
  EXPECT_NE(server->output().find("OSS server drained; exiting"), std::string::npos);
}

// Two handler threads (a quarter of eight in-flight permits), both held by
// calls blocked on a catalog lock the test holds: the calls that need no
// thread answer at once, /healthz answers, and a third blocking call is
// refused once it has waited its while for a thread, never left waiting
// behind the blocked ones.
TEST_F(Services, BusyHandlerThreadsLeaveGrpcAnsweringAndRefuseWhatFindsNoThread) {
  auto server = start("", "max_in_flight = 8\nmax_in_flight_per_connection = 0\n");
  PGconn* lock = PQconnectdb(url().c_str());
  ASSERT_EQ(PQstatus(lock), CONNECTION_OK) << PQerrorMessage(lock);
  auto exec = [&](const char* sql) {
    PGresult* r = PQexec(lock, sql);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(lock);
    PQclear(r);
  };
  exec("BEGIN");
  exec("LOCK TABLE sources IN ACCESS EXCLUSIVE MODE");
  const auto marker = dir_ / "calling";
  const auto go = dir_ / "go";
  const auto refused = dir_ / "refused";
  auto node = std::async(std::launch::async, [&] {
    return run_node(TAVRO_NODE, kClient, "busy_handlers", server->flight_port(),
                    {marker.string(), go.string(), refused.string(), "2"});
  });
  const auto waiting_on_lock = [&] {
    return query(
        fmt::format("SELECT count(*) FROM pg_stat_activity WHERE datname = '{}' AND "
                    "wait_event_type = 'Lock'",
                    database_));
  };
  const bool blocked = wait_until(
      [&] { return waiting_on_lock() == std::vector<std::string>{"2"}; }, std::chrono::seconds(30));
  EXPECT_TRUE(blocked) << "calls waiting on the lock: " << waiting_on_lock()[0];
  std::ofstream(go) << "go";
  const auto health = http(server->health_url("/healthz"), "GET", 2000);
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_TRUE(
      wait_until([&] { return std::filesystem::exists(refused); }, std::chrono::seconds(30)));
  EXPECT_EQ(waiting_on_lock(), std::vector<std::string>{"2"})
      << "the refused call waited on the lock too";
  exec("COMMIT");
  PQfinish(lock);
  auto [status, output] = node.get();
  EXPECT_EQ(status, 0) << output;
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

// A number of the server's /proc/<pid>/status ("VmRSS:" in kB, "Threads:").
std::int64_t proc_status(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
  return -1;
}
std::int64_t resident_kb(pid_t pid) {
  return proc_status(pid, "VmRSS:");
}

TEST_F(Services, TopicsPublishAndSubscribePerTenant) {
  auto server = start();
  expect_node(server->flight_port(), "topics");
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(Services, AMillionEventReplayStreamsInBoundedMemory) {
  auto server = start();
  expect_node(server->flight_port(), "register", {"big"});
  const auto backing = query("SELECT backing_table FROM topics WHERE name = 'big'");
  ASSERT_EQ(backing.size(), 1u);
  constexpr int kEvents = 1'000'000;
  // One row per event, stored as publishes store them, under tenant A.
  query(
      fmt::format("INSERT INTO \"{}\" (_offset, _row_idx, _produced_at, k, v, tenant_id) "
                  "SELECT g, 0, 1767225600000000 + g, g, 'value ' || g, '{}' "
                  "FROM generate_series(0, {}) AS g",
                  backing[0], kTenantA, kEvents - 1));
  const auto before = resident_kb(server->pid());
  ASSERT_GT(before, 0);
  std::atomic<bool> done{false};
  std::int64_t peak = before;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, resident_kb(server->pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  expect_node(server->flight_port(), "replay_count", {"big", std::to_string(kEvents)});
  done = true;
  sampler.join();
  // The events held whole would take far more than this (about a
  // kilobyte each, decoded or encoded).
  EXPECT_LT(peak - before, 192 * 1024) << "resident kB before " << before << ", peak " << peak;
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

// Every Subscribe call runs on a thread of its own: one the server kept
// after its client cancelled would stay, waiting on an idle topic, and
// hold up the drain at SIGTERM.
TEST_F(Services, CancelledSubscriptionsLeaveNoneBehind) {
  auto server = start();
  const auto before = proc_status(server->pid(), "Threads:");
  ASSERT_GT(before, 0);
  expect_node(server->flight_port(), "cancel_subscriptions", {"100"});
  // The threads of the cancelled calls end soon after their clients left.
  auto threads = proc_status(server->pid(), "Threads:");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threads > before + 30 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threads = proc_status(server->pid(), "Threads:");
  }
  EXPECT_LE(threads, before + 30) << "threads before " << before;
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

TEST_F(Services, SubscribeEndsServerDrainingOnSigterm) {
  auto server = start();
  const auto marker = dir_ / "subscribed";
  auto node = std::async(std::launch::async, [&] {
    return run_node(TAVRO_NODE, kClient, "subscribe_drain", server->flight_port(),
                    {marker.string()});
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(marker)) << server->output();
  server->signal(SIGTERM);
  auto [status, output] = node.get();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

}  // namespace
}  // namespace tavro::server::testing
