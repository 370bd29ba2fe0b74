// Several real tavro-server processes share one Postgres catalog and one
// result root and claim the queued jobs between them: a hundred jobs each
// completed once and spread over the three workers; a process killed with
// -9 mid-build whose table a successor takes over after the lease expires
// and rebuilds; SIGTERM, which lets the running job finish; SIGINT, which
// hands its lease back for another process to finish; and a RELEASE that
// cannot reach the catalog, which exits 3. Compute jobs have no client road
// to the queue, so the tests queue them on the catalog as a submission
// leaves them.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "ai/compute/testing/inline_job_env.h"
#include "ai/job/job_spec.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/tenancy/tenant_scope.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServerProcess;

const std::string kBinary = TAVRO_SERVER_BINARY;
const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/services_client.js";

job::JobSpec lexical_spec(std::string source) {
  return compute::testing::lexical_job_spec(std::move(source));
}
job::JobSpec asof_spec() {
  return compute::testing::asof_job_spec();
}

template <typename P>
bool eventually(P pred, std::chrono::seconds within = 120s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class WorkerProcesses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One large source, long enough to build that a signal lands mid-job.
    big_ = new tavro::testing::TempDir("tavro-worker-big");
    ASSERT_OK(compute::testing::write_parquet(
        big_->path() / "big" / "b.parquet",
        "SELECT i::BIGINT AS id, 'owl ' || (i % 997)::VARCHAR || ' lark ' || (i % 89)::VARCHAR "
        "|| ' wren heron ' || i::VARCHAR AS title FROM range(3000000) t(i)"));
  }
  static void TearDownTestSuite() {
    delete big_;
    big_ = nullptr;
  }

  void SetUp() override {
    auto c = place_.try_open(4);
    ASSERT_OK(c);
    catalog_.emplace(std::move(*c));
    ASSERT_OK(catalog_->migrate());
    ASSERT_OK(compute::testing::write_parquet(
        data_ / "docs" / "d.parquet",
        "SELECT * FROM (VALUES (1::BIGINT, 'Alpha owl'), (2, 'Beta lark')) t(id, title)"));
    ASSERT_OK(compute::testing::write_parquet(
        data_ / "ticks" / "t.parquet",
        "SELECT * FROM (VALUES ('a', 10::BIGINT, 1::BIGINT)) t(k, ts, sid)"));
    ASSERT_OK(compute::testing::write_parquet(
        data_ / "quotes" / "q.parquet",
        "SELECT * FROM (VALUES ('a', 8::BIGINT, 1.5::DOUBLE, 1::BIGINT)) t(k, ts, price, seq)"));
    for (const char* id : {"docs", "ticks", "quotes"})
      ASSERT_OK(compute::testing::add_file_source(*catalog_, data_, id, std::nullopt));
    ASSERT_OK(compute::testing::add_file_source(*catalog_, big_->path(), "big", std::nullopt));
  }
  void TearDown() override {
    servers_.clear();
    if (catalog_) catalog_->close();
  }

  // A serving process on the shared catalog and result root.
  ServerProcess& start(const std::string& worker = "") {
    const fs::path config = dir_.path() / fmt::format("config-{}.toml", servers_.size());
    std::ofstream(config) << fmt::format(
        "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
        "[worker]\nidle_poll_secs = 1\nmetrics_sample_secs = 1\n{}"
        "[lease]\nduration_secs = 4\nheartbeat_secs = 1\n"
        "[engine]\nexecution_threads = 2\n"
        "[catalog.postgres]\nurl = \"{}\"\npool_size = 4\n"
        "[storage]\nresult_root = \"{}\"\n"
        "[sources]\nroots = [\"{}\", \"{}\"]\n",
        worker, place_.url(), (dir_.path() / "root").string(), data_.string(),
        big_->path().string());
    servers_.push_back(std::make_unique<ServerProcess>(
        kBinary, std::vector<std::string>{"--config", config.string()}));
    auto& server = *servers_.back();
    EXPECT_TRUE(server.wait_listening()) << server.output();
    return server;
  }

  std::string queue(const job::JobSpec& spec, const std::optional<TenantId>& tenant = {}) {
    db::TenantScope scope(tenant);
    auto id = catalog::JobsRepo(*catalog_).submit_job(
        compute::testing::queued_submission(fmt::format("job-{}", ++queued_), spec));
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  std::string text(const std::string& sql, const std::string& arg = {}) const {
    catalog::CatalogArgs a;
    if (!arg.empty()) a.push(catalog::CatalogValue::text(arg));
    return catalog::testing::scalar_text(*catalog_, sql, a).value_or("NULL");
  }
  std::int64_t count(const std::string& sql) const {
    return catalog::testing::scalar_int(*catalog_, sql);
  }
  std::string job(const std::string& id, const std::string& column) const {
    return text(fmt::format("SELECT CAST({} AS TEXT) AS v FROM jobs WHERE job_id = $1", column),
                id);
  }
  // The instance id of the process whose workers row reads `state`; the
  // processes are told apart by the ids they print in their logs.
  std::string instance_of(ServerProcess& server) const {
    static const std::regex re("AI session open instance_id=([0-9a-f-]{36})");
    std::smatch m;
    const std::string out = server.output();
    return std::regex_search(out, m, re) ? m[1].str() : "";
  }
  bool claiming(ServerProcess& server) const {
    const std::string id = instance_of(server);
    return !id.empty() &&
           text("SELECT state FROM workers WHERE instance_id = $1", id) == "claiming";
  }
  // Waits for the job to run on a process with its building table begun.
  bool building(const std::string& id) const {
    return eventually([&] {
      return job(id, "status") == "running" && job(id, "partial_result") != "NULL" &&
             text("SELECT status FROM result_tables WHERE table_name = $1",
                  job(id, "partial_result")) == "building";
    });
  }
  static inline tavro::testing::TempDir* big_ = nullptr;
  tavro::testing::TempDir dir_{"tavro-worker-processes"};
  fs::path data_ = dir_.path() / "data";
  catalog::testing::CatalogPlace place_{catalog::testing::Backend::Postgres};
  std::optional<catalog::Catalog> catalog_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  int queued_ = 0;
};

TEST_F(WorkerProcesses, ThreeProcessesDrainAHundredQueuedJobsEachOnce) {
  std::vector<ServerProcess*> fleet;
  for (int i = 0; i < 3; ++i) fleet.push_back(&start());
  for (auto* s : fleet) ASSERT_TRUE(eventually([&] { return claiming(*s); })) << s->output();

  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(queue(i % 2 ? asof_spec() : lexical_spec("docs")));
  ASSERT_TRUE(eventually(
      [&] { return count("SELECT COUNT(*) FROM jobs WHERE status = 'completed'") == 100; }, 240s))
      << count("SELECT COUNT(*) FROM jobs WHERE status = 'completed'") << " completed; "
      << text("SELECT MIN(error) FROM jobs WHERE status = 'failed'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE attempts <> 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE status = 'ready'"), 100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables"), 100);
  // Every job's result is a table of its own.
  std::set<std::string> tables;
  for (const auto& id : ids) tables.insert(job(id, "result"));
  EXPECT_EQ(tables.size(), 100u);
  std::set<std::string> claimers;
  for (auto* s : fleet) {
    const auto n =
        count(fmt::format("SELECT COUNT(*) FROM jobs WHERE claimed_by = '{}'", instance_of(*s)));
    EXPECT_GT(n, 0) << instance_of(*s);
  }
  for (auto* s : fleet) s->signal(SIGTERM);
  for (auto* s : fleet) EXPECT_EQ(s->wait_exit(), 0) << s->output();
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);
}

TEST_F(WorkerProcesses, AKilledWritersTableIsTakenOverAfterItsLeaseAndRebuilt) {
  auto& first = start();
  const std::string id = queue(lexical_spec("big"));
  ASSERT_TRUE(building(id)) << first.output();
  const std::string table = job(id, "partial_result");
  first.signal(SIGKILL);
  ASSERT_EQ(first.wait_exit(), -SIGKILL);

  auto& second = start();
  const std::string successor = instance_of(second);
  ASSERT_TRUE(eventually([&] { return job(id, "status") == "completed"; }, 180s))
      << job(id, "status") << " " << job(id, "error") << second.output();
  EXPECT_EQ(job(id, "attempts"), "2");
  EXPECT_EQ(job(id, "claimed_by"), successor);
  EXPECT_EQ(text("SELECT status FROM result_tables WHERE table_name = $1", table), "ready");
  // The dead attempt's table went to a reclaim writer of the successor
  // before the rebuild.
  const std::regex took_over(
      "took over a dead attempt's building table.*table=" + table + " writer=" + successor +
      "/reclaim-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_search(second.output(), took_over)) << second.output();
}

TEST_F(WorkerProcesses, SigtermLetsTheRunningJobFinishAndLeavesDraining) {
  auto& worker = start();
  // A process that claims nothing watches the fleet through ListWorkers.
  auto& watcher = start("enabled = false\n");
  const std::string instance = instance_of(worker);
  ASSERT_TRUE(eventually([&] { return claiming(worker); })) << worker.output();
  std::pair<int, std::string> watched;
  const fs::path marker = dir_.path() / "watching";
  std::jthread watch([&] {
    watched = testing::run_node(TAVRO_NODE, kClient, "watch_draining", watcher.flight_port(),
                                {instance, marker.string()});
  });
  // The watcher has its first answer before anything changes.
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
  const std::string id = queue(lexical_spec("big"));
  ASSERT_TRUE(building(id)) << worker.output();

  worker.signal(SIGTERM);
  // The signal is handled on the server's own time.
  testing::HttpAnswer ready;
  EXPECT_TRUE(eventually(
      [&] {
        ready = testing::http(worker.health_url("/readyz"));
        return ready.status == 503;
      },
      30s))
      << ready.status << " " << ready.body;
  EXPECT_NE(ready.body.find("draining"), std::string::npos) << ready.body;
  EXPECT_EQ(worker.wait_exit(180s), 0) << worker.output();
  watch.join();
  EXPECT_EQ(watched.first, 0) << watched.second;
  EXPECT_NE(watched.second.find("claiming draining gone"), std::string::npos) << watched.second;
  EXPECT_EQ(job(id, "status"), "completed") << job(id, "error");
  EXPECT_EQ(job(id, "attempts"), "1");
}

TEST_F(WorkerProcesses, SigintHandsTheLeaseBackAndAnotherProcessFinishesTheJob) {
  auto& first = start();
  const std::string id = queue(lexical_spec("big"));
  ASSERT_TRUE(building(id)) << first.output();
  const std::string instance = instance_of(first);
  first.signal(SIGINT);
  EXPECT_EQ(first.wait_exit(), 0) << first.output();
  EXPECT_EQ(job(id, "releases"), "1");
  EXPECT_EQ(job(id, "lease_expires_at"), "NULL");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workers"), 0);

  auto& second = start();
  ASSERT_TRUE(eventually([&] { return job(id, "status") == "completed"; }, 180s))
      << job(id, "status") << " " << job(id, "error") << second.output();
  EXPECT_EQ(job(id, "claimed_by"), instance_of(second));
  EXPECT_EQ(job(id, "attempts"), "2");
  EXPECT_EQ(job(id, "releases"), "1");
}

TEST_F(WorkerProcesses, ReleaseWithoutTheCatalogExitsThree) {
  auto& server = start();
  ASSERT_TRUE(eventually([&] { return claiming(server); })) << server.output();
  catalog_->close();
  catalog_.reset();
  catalog::testing::pg_admin(
      fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", place_.database()));
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 3) << server.output();
}

// One process on a SQLite catalog claims what was queued before it started
// and completes it.
TEST(WorkerProcessSqlite, OneProcessClaimsAndCompletes) {
  tavro::testing::TempDir dir("tavro-worker-sqlite");
  const fs::path data = dir.path() / "data";
  const std::string db = (dir.path() / "catalog.db").string();
  ASSERT_OK(compute::testing::write_parquet(
      data / "docs" / "d.parquet",
      "SELECT * FROM (VALUES (1::BIGINT, 'Alpha owl'), (2, 'Beta lark')) t(id, title)"));
  auto config = compute::testing::inline_job_config(db, dir.path() / "artifacts", data);
  std::string id;
  {
    auto c = catalog::open_catalog(*config);
    ASSERT_OK(c);
    ASSERT_OK(c->migrate());
    ASSERT_OK(compute::testing::add_file_source(*c, data, "docs", std::nullopt));
    auto queued = catalog::JobsRepo(*c).submit_job(
        compute::testing::queued_submission("job-1", lexical_spec("docs")));
    ASSERT_OK(queued);
    id = *queued;
    c->close();
  }
  const fs::path file = dir.path() / "tavro.toml";
  std::ofstream(file) << fmt::format(
      "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
      "[worker]\nidle_poll_secs = 1\nmetrics_sample_secs = 1\n"
      "[lease]\nduration_secs = 4\nheartbeat_secs = 1\n"
      "[catalog.sqlite]\npath = \"{}\"\n[storage]\nresult_root = \"{}\"\n"
      "[sources]\nroots = [\"{}\"]\n",
      db, (dir.path() / "root").string(), data.string());
  ServerProcess server(kBinary, {"--config", file.string()});
  ASSERT_TRUE(server.wait_listening()) << server.output();
  // The in-flight gauge reads the job slot live: 0 after the claim's log
  // line means the run has ended.
  std::string metrics;
  EXPECT_TRUE(eventually([&] {
    if (server.output().find("running a claimed job") == std::string::npos) return false;
    metrics = testing::http(server.health_url("/metrics")).body;
    return metrics.find("\ntavro_worker_jobs_in_flight 0\n") != std::string::npos;
  })) << metrics
      << server.output();
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait_exit(), 0) << server.output();

  auto c = catalog::open_catalog(*config);
  ASSERT_OK(c);
  catalog::CatalogArgs a;
  a.push(catalog::CatalogValue::text(id));
  EXPECT_EQ(
      catalog::testing::scalar_text(
          *c, "SELECT status || ' ' || CAST(attempts AS TEXT) FROM jobs WHERE job_id = $1", a),
      "completed 1");
  c->close();
}

}  // namespace
}  // namespace tavro::server
