// Queued small lexical_index jobs drained by 1, 2 and 4 real tavro-server
// processes on one Postgres catalog, against the anchor: the same jobs run
// inline through run_now by one process, with the same executor. Also the
// time an idle worker takes to claim a new job, against its idle poll.
// Needs TAVRO_BENCH_PG_URL (tests/fixtures/postgres.sh start <dir> writes
// one as TAVRO_TEST_PG_URL in <dir>/env).

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "ai/compute/inline_run.h"
#include "ai/compute/testing/inline_job_env.h"
#include "ai/job/job_spec.h"
#include "db/catalog/repo/jobs_repo.h"
#include "server/testing/server_process.h"

namespace tavro::bench {
namespace {

namespace fs = std::filesystem;
using server::testing::ServerProcess;

constexpr int kJobs = 1000;

void must(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "worker bench: {}\n", what);
    std::exit(1);
  }
}

job::ComputeSpec lexical() {
  job::BuildLexicalIndex p;
  p.columns = {"title"};
  p.key_column = "id";
  return job::ComputeSpec{job::LexicalIndex{"docs", std::move(p)}};
}

// One database, one result root and one source for the whole run.
struct Place {
  fs::path dir = server::testing::fresh_dir("worker-bench");
  std::string database = fmt::format("tavro_wbench_{:08x}", std::random_device{}());
  std::string url;
  compute::testing::InlineJobEnv env;
  std::shared_ptr<config::TavroConfig> config;
  int next = 0;

  Place() {
    const char* base = std::getenv("TAVRO_BENCH_PG_URL");
    must(base != nullptr, "TAVRO_BENCH_PG_URL is not set");
    auto admin = catalog::Catalog::open_postgres({base, 1, std::nullopt});
    must(admin.has_value(), admin ? "" : admin.error().display());
    must(admin->query_on_pool(fmt::format("CREATE DATABASE {}", database), {}).has_value(),
         "create database");
    admin->close();
    url = std::string(base).substr(0, std::string(base).rfind('/') + 1) + database;
    must(compute::testing::write_parquet(
             dir / "data" / "docs" / "d.parquet",
             "SELECT i::BIGINT AS id, 'owl lark ' || i::VARCHAR AS title FROM range(50) t(i)")
             .has_value(),
         "write the source");
    config = compute::testing::inline_job_config(url, dir / "artifacts", dir / "data");
    config->storage.result_root = (dir / "root").string();
    config->lease.duration_secs = 4;
    config->lease.heartbeat_secs = 1;
    must(compute::testing::open_inline_job_env(config, env).has_value(), "open the session");
    must(compute::testing::add_file_source(*env.catalog, dir / "data", "docs", std::nullopt)
             .has_value(),
         "add the source");
  }
  ~Place() { env.close(); }

  std::unique_ptr<ServerProcess> serve() const {
    const fs::path file = dir / fmt::format("config-{}.toml", std::random_device{}());
    std::ofstream(file) << fmt::format(
        "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
        "[worker]\nidle_poll_secs = 1\n[lease]\nduration_secs = 4\nheartbeat_secs = 1\n"
        "[engine]\nexecution_threads = 2\n[logging]\nlevel = \"warn\"\n"
        "[catalog.postgres]\nurl = \"{}\"\npool_size = 4\n[storage]\nresult_root = \"{}\"\n"
        "[sources]\nroots = [\"{}\"]\n",
        url, (dir / "root").string(), (dir / "data").string());
    auto p = std::make_unique<ServerProcess>(TAVRO_SERVER_BINARY,
                                             std::vector<std::string>{"--config", file.string()});
    must(p->wait_listening(), "a server did not start: " + p->output());
    return p;
  }

  std::string queue() {
    auto id = catalog::JobsRepo(*env.catalog)
                  .submit_job(compute::testing::queued_submission(fmt::format("bench-{}", ++next),
                                                                  job::JobSpec::of(lexical())));
    must(id.has_value(), "submit");
    return *id;
  }
  std::int64_t scalar(const std::string& sql) const {
    auto r =
        env.catalog->transaction(true, catalog::CatalogIsolation::ReadCommitted,
                                 [&](catalog::CatalogConn& c) -> catalog::BResult<std::int64_t> {
                                   auto set = c.query(sql, {});
                                   if (!set) return catalog::bfail(set.error());
                                   return catalog::CatalogRow(*set, 0).get_i64(set->names.at(0));
                                 });
    must(r.has_value(), sql);
    return *r;
  }
  std::int64_t queued_or_running() const {
    return scalar("SELECT COUNT(*) AS n FROM jobs WHERE status IN ('queued', 'running')");
  }
};

Place& place() {
  static Place p;
  return p;
}

void BM_InlineRoad(benchmark::State& state) {
  auto& p = place();
  const auto context = p.env.ai->compute_context();
  for (auto _ : state) {
    for (int i = 0; i < kJobs; ++i) {
      auto r = compute::run_now(context, lexical());
      must(r.has_value(), r ? "" : r.error().display());
    }
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_InlineRoad)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ClaimedRoad(benchmark::State& state) {
  auto& p = place();
  std::vector<std::unique_ptr<ServerProcess>> fleet;
  for (int i = 0; i < state.range(0); ++i) fleet.push_back(p.serve());
  // Every worker claiming before the clock starts.
  while (p.scalar("SELECT COUNT(*) AS n FROM workers WHERE state = 'claiming'") < state.range(0))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto _ : state) {
    for (int i = 0; i < kJobs; ++i) p.queue();
    while (p.queued_or_running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
  for (auto& s : fleet) s->signal(SIGTERM);
  for (auto& s : fleet) s->wait_exit();
}
BENCHMARK(BM_ClaimedRoad)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// One idle worker: the time from a job's submission to its claim.
void BM_IdleClaim(benchmark::State& state) {
  auto& p = place();
  auto server = p.serve();
  while (p.scalar("SELECT COUNT(*) AS n FROM workers WHERE state = 'claiming'") < 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto _ : state) {
    state.PauseTiming();
    // The worker has gone idle: its next look is up to one idle poll away.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    state.ResumeTiming();
    const std::string id = p.queue();
    while (p.scalar(fmt::format("SELECT COUNT(*) AS n FROM jobs WHERE job_id = '{}' AND "
                                "status = 'queued'",
                                id)) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  server->signal(SIGTERM);
  server->wait_exit();
}
BENCHMARK(BM_IdleClaim)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace tavro::bench

BENCHMARK_MAIN();
