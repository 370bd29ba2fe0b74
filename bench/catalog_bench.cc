// Catalog throughput: lease heartbeats per second (one guarded renewal in its
// own transaction, as the lease keeper issues them), the latency of small
// writing and reading transactions, and job claims per second by 8
// concurrent claimers against one claimer as their anchor, on SQLite and on
// Postgres.
//
// Postgres runs when TAVRO_BENCH_PG_URL names a database the bench may create
// databases from (tests/fixtures/postgres.sh start <dir> writes one as
// TAVRO_TEST_PG_URL in <dir>/env).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "bench/catalog_place.h"
#include "db/catalog/catalog.h"
#include "db/catalog/lease.h"
#include "db/catalog/repo/jobs_repo.h"

namespace {

using namespace tavro::catalog;
using namespace tavro::catalog::bench;

void insert_running_job(const Catalog& c, const std::string& id) {
  CatalogArgs a;
  a.push(CatalogValue::text(id));
  a.push(CatalogValue::text(now_stamp()));
  auto r = c.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
    return conn.execute(
        "INSERT INTO jobs (job_id, kind, status, execution, spec, claimed_by, attempts, "
        "lease_expires_at, created_at, updated_at) VALUES ($1, 'embedding', 'running', 'queued', "
        "'{}', 'bench', 1, $2, $2, $2)",
        a);
  });
  must(r.has_value(), "insert job");
}

// One renewal of a held job lease per iteration, each in its own transaction.
void BM_LeaseHeartbeat(benchmark::State& state, bool postgres) {
  if (skip_postgres(state, postgres)) return;
  auto place = make_place(postgres, "tavro-catalog-bench-");
  JobsRepo repo(*place->catalog);
  insert_running_job(*place->catalog, "job-0");
  const JobLease lease{"job-0", "bench", 1};
  for (auto _ : state) {
    auto r = repo.renew_job_lease(lease, Duration::seconds(30));
    if (!r || !*r) state.SkipWithError("renewal failed");
  }
  state.SetItemsProcessed(state.iterations());
  drop_place(std::move(place));
}

// The instance heartbeat, the keeper's other renewal.
void BM_InstanceHeartbeat(benchmark::State& state, bool postgres) {
  if (skip_postgres(state, postgres)) return;
  auto place = make_place(postgres, "tavro-catalog-bench-");
  JobsRepo repo(*place->catalog);
  must(repo.register_instance(
               {"bench", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt})
           .has_value(),
       "register");
  for (auto _ : state) {
    auto r = repo.heartbeat_instance("bench");
    if (!r || !*r) state.SkipWithError("heartbeat failed");
  }
  state.SetItemsProcessed(state.iterations());
  drop_place(std::move(place));
}

// Latency of a small writing transaction: begin, one guarded UPDATE, commit.
void BM_WriteTransaction(benchmark::State& state, bool postgres) {
  if (skip_postgres(state, postgres)) return;
  auto place = make_place(postgres, "tavro-catalog-bench-");
  insert_running_job(*place->catalog, "job-0");
  for (auto _ : state) {
    CatalogArgs a;
    a.push(CatalogValue::text(now_stamp()));
    auto r =
        place->catalog->transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
          return c.execute("UPDATE jobs SET updated_at = $1 WHERE job_id = 'job-0'", a);
        });
    if (!r) state.SkipWithError("write failed");
  }
  drop_place(std::move(place));
}

// Latency of a read-only transaction reading one row.
void BM_ReadTransaction(benchmark::State& state, bool postgres) {
  if (skip_postgres(state, postgres)) return;
  auto place = make_place(postgres, "tavro-catalog-bench-");
  insert_running_job(*place->catalog, "job-0");
  for (auto _ : state) {
    auto r =
        place->catalog->transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
          return c.query("SELECT status, lease_expires_at FROM jobs WHERE job_id = 'job-0'");
        });
    if (!r) state.SkipWithError("read failed");
  }
  drop_place(std::move(place));
}

// A queue of n claimable jobs of kind "bench", written in one statement.
void fill_queue(const Catalog& c, std::int64_t n) {
  CatalogArgs a;
  a.push(CatalogValue::integer(n));
  a.push(CatalogValue::text(now_stamp()));
  const char* sql =
      c.dialect() == SqlDialect::Postgres
          ? "INSERT INTO jobs (job_id, kind, status, execution, spec, acceleration_report, "
            "created_at, updated_at) SELECT 'j' || i, 'bench', 'queued', 'queued', '{}', "
            "'{\"state\":\"pending\"}', $2, $2 FROM generate_series(1, CAST($1 AS INTEGER)) AS i"
          : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1) INSERT "
            "INTO jobs (job_id, kind, status, execution, spec, acceleration_report, created_at, "
            "updated_at) SELECT 'j' || i, 'bench', 'queued', 'queued', '{}', "
            "'{\"state\":\"pending\"}', $2, $2 FROM n";
  auto r = c.transaction(false, CatalogIsolation::ReadCommitted,
                         [&](CatalogConn& conn) { return conn.execute(sql, a); });
  must(r.has_value(), r ? "" : r.error().display());
}

// Shared by the threads of one claims run; thread 0 makes and drops it
// outside the timed loop, whose start and end every thread waits for.
std::unique_ptr<Place> g_claims;

// One claim_next per iteration by each of state.threads() claimers, every
// claim taking a job off a queue that never runs dry.
void BM_Claims(benchmark::State& state, bool postgres) {
  if (skip_postgres(state, postgres)) return;
  if (state.thread_index() == 0) {
    g_claims = make_place(postgres, "tavro-catalog-bench-");
    fill_queue(*g_claims->catalog,
               static_cast<std::int64_t>(state.max_iterations) * state.threads() + 100);
  }
  std::optional<JobsRepo> repo;
  const std::string claimer = fmt::format("w{}", state.thread_index());
  const std::vector<std::string> kinds = {"bench"};
  for (auto _ : state) {
    if (!repo) repo.emplace(*g_claims->catalog);
    auto r = repo->claim_next(claimer, kinds, Duration::seconds(60));
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    if (!*r) {
      state.SkipWithError("a claim found no job");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) drop_place(std::move(g_claims));
}

BENCHMARK_CAPTURE(BM_Claims, sqlite, false)->Threads(1)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(BM_Claims, sqlite, false)->Threads(8)->Iterations(250)->UseRealTime();
BENCHMARK_CAPTURE(BM_Claims, postgres, true)->Threads(1)->Iterations(4000)->UseRealTime();
BENCHMARK_CAPTURE(BM_Claims, postgres, true)->Threads(8)->Iterations(1000)->UseRealTime();
BENCHMARK_CAPTURE(BM_LeaseHeartbeat, sqlite, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_LeaseHeartbeat, postgres, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_InstanceHeartbeat, sqlite, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_InstanceHeartbeat, postgres, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteTransaction, sqlite, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteTransaction, postgres, true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadTransaction, sqlite, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadTransaction, postgres, true)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
