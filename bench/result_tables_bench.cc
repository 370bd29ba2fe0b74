// Result-table repository throughput on SQLite and on Postgres: promotions
// per second (a building row begun and promoted to ready, the finish path's
// catalog work) and guarded segment inserts per second, each beside its
// anchor in the same run: the same rows written by plain unguarded
// statements in one transaction each.
//
// And a table written by many small INSERTs (1,000 rows, then 2,000 INSERTs
// of two rows; merged as they go, then one reconcile pass past the grace)
// against the same rows written once: a SELECT over each, with the bytes
// each leaves in the root and the manifests left beside the first.
//
// Postgres runs when TAVRO_BENCH_PG_URL names a database the bench may create
// databases from (tests/fixtures/postgres.sh start <dir> writes one as
// TAVRO_TEST_PG_URL in <dir>/env). The small writes also run on Postgres with
// a root in the S3 emulator when TAVRO_BENCH_S3_ENV names the env file
// tests/fixtures/s3rver.sh start <dir> writes.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "bench/catalog_place.h"
#include "bench/fixture_env.h"
#include "db/catalog/lease/lease_keeper.h"
#include "db/catalog/repo/result_repo.h"
#include "db/catalog/repo/segment_repo.h"
#include "db/store/recovery/reconcile_report.h"
#include "db/store/result_store.h"
#include "db/store/statement/statement_road.h"
#include "platform/engine/engine.h"

namespace {

using namespace tavro::catalog;
using namespace tavro::catalog::bench;

TenantCatalog tenant_catalog(const Place& p) {
  return TenantCatalog(*p.catalog, nullptr);
}

BuildingTableSpec spec(std::string name) {
  BuildingTableSpec s;
  s.table_name = std::move(name);
  s.source_id = "src";
  s.kind = ResultTableKind::Statement;
  s.parquet_path = fmt::format("file:///bench/{}.parquet", s.table_name);
  s.created_at = now_stamp();
  s.writer_id = "bench";
  s.lease = Duration::seconds(30);
  return s;
}

tavro::Status exec(const Catalog& c, const std::string& sql, const CatalogArgs& a = {}) {
  return to_tavro(c.transaction(false, CatalogIsolation::ReadCommitted,
                                [&](CatalogConn& conn) -> BResult<void> {
                                  auto n = conn.execute(sql, a);
                                  if (!n) return bfail(n.error());
                                  return {};
                                }));
}

// One table per iteration: begun building under a lease, then promoted
// ready by its writer's guarded finish.
void BM_Promotion(benchmark::State& state, bool postgres) {
  if (skip_postgres(state, postgres)) return;
  auto place = make_place(postgres, "tavro-rt-bench-");
  ResultRepo repo(tenant_catalog(*place));
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::string name = fmt::format("t{}", i++);
    if (!repo.begin_building(spec(name))) state.SkipWithError("begin failed");
    if (!repo.finish_replacement("h", "[]", 10, BuildingRowRef::scoped_pair(name, "bench", {})))
      state.SkipWithError("finish failed");
  }
  state.SetItemsProcessed(state.iterations());
  drop_place(std::move(place));
}

// Anchor: the same two row changes as plain statements, unguarded.
void BM_PromotionAnchor(benchmark::State& state, bool postgres) {
  if (skip_postgres(state, postgres)) return;
  auto place = make_place(postgres, "tavro-rt-bench-");
  std::uint64_t i = 0;
  for (auto _ : state) {
    CatalogArgs a;
    a.push(CatalogValue::text(fmt::format("t{}", i++)));
    a.push(CatalogValue::text(now_stamp()));
    if (!exec(*place->catalog,
              "INSERT INTO result_tables (table_name, source_id, kind, parquet_path, "
              "storage_precision, oversample, created_at, writer_id) VALUES ($1, 'src', "
              "'statement', 'p', 'f32', 1, $2, 'bench')",
              a))
      state.SkipWithError("insert failed");
    if (!exec(*place->catalog,
              "UPDATE result_tables SET status = 'ready', row_count = 10, completed_at = $2 WHERE "
              "table_name = $1",
              a))
      state.SkipWithError("update failed");
  }
  state.SetItemsProcessed(state.iterations());
  drop_place(std::move(place));
}

// One guarded segment insert per iteration on one building table.
void BM_SegmentInsert(benchmark::State& state, bool postgres) {
  if (skip_postgres(state, postgres)) return;
  auto place = make_place(postgres, "tavro-rt-bench-");
  must(ResultRepo(tenant_catalog(*place)).begin_building(spec("t")).has_value(), "begin");
  SegmentRepo segments(tenant_catalog(*place));
  const auto guard = BuildingRowRef::scoped_pair("t", "bench", {});
  std::int64_t id = 0;
  for (auto _ : state) {
    auto r =
        segments.insert_segment(guard, id, fmt::format("file:///bench/t.s{}.usearch", id), 100);
    ++id;
    if (!r || !*r) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
  drop_place(std::move(place));
}

// Anchor: the same rows inserted by a plain INSERT.
void BM_SegmentInsertAnchor(benchmark::State& state, bool postgres) {
  if (skip_postgres(state, postgres)) return;
  auto place = make_place(postgres, "tavro-rt-bench-");
  must(ResultRepo(tenant_catalog(*place)).begin_building(spec("t")).has_value(), "begin");
  std::int64_t id = 0;
  for (auto _ : state) {
    CatalogArgs a;
    a.push(CatalogValue::integer(id));
    a.push(CatalogValue::text(fmt::format("file:///bench/t.s{}.usearch", id)));
    a.push(CatalogValue::text(now_stamp()));
    ++id;
    if (!exec(*place->catalog,
              "INSERT INTO index_segments (table_name, segment_id, index_path, row_count, "
              "created_at) VALUES ('t', $1, $2, 100, $3)",
              a))
      state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
  drop_place(std::move(place));
}

BENCHMARK_CAPTURE(BM_Promotion, sqlite, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_PromotionAnchor, sqlite, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Promotion, postgres, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_PromotionAnchor, postgres, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_SegmentInsert, sqlite, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_SegmentInsertAnchor, sqlite, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_SegmentInsert, postgres, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_SegmentInsertAnchor, postgres, true)->UseRealTime();

// ---------------------------------------------------------------------------
// Many small writes.

constexpr int kSmallInserts = 2000;

// Where the small writes' table lives: its catalog and its result root.
enum class SmallPlace { SqliteLocal, PostgresLocal, PostgresS3 };

struct SmallWrites {
  std::unique_ptr<Place> place;
  std::filesystem::path root_dir;
  std::string root;
  std::shared_ptr<tavro::engine::Engine> engine;
  std::shared_ptr<tavro::store::ResultStore> store;
  std::unique_ptr<tavro::engine::Connection> conn;
  double bytes_small = 0, bytes_once = 0, manifests = 0, fragments = 0;
};

void run_sql(SmallWrites& f, const std::string& sql) {
  auto stream = tavro::store::run_store_statement(f.store, *f.conn, sql);
  must(stream.has_value(), stream ? "" : sql + ": " + stream.error().display());
}

// The bytes of the root's objects whose names start with `prefix`.
double bytes_with_prefix(const SmallWrites& f, const std::string& prefix,
                         double* manifests = nullptr) {
  auto url = tavro::storage::StorageUrl::parse(f.root);
  must(url.has_value(), "root url");
  auto handle = tavro::storage::ObjectStoreHandle::resolve(f.store->registry(), *url);
  must(handle.has_value(), "root store");
  auto listed = handle->list(url->object_path().value());
  must(listed.has_value(), "root listing");
  double total = 0;
  for (const auto& o : *listed) {
    const std::string name = o.location.substr(o.location.rfind('/') + 1);
    if (!name.starts_with(prefix)) continue;
    total += static_cast<double>(o.size);
    if (manifests && name.ends_with(".version.json")) *manifests += 1;
  }
  return total;
}

SmallWrites& small_writes(SmallPlace where) {
  static std::unique_ptr<SmallWrites> fixtures[3];
  auto& f = fixtures[static_cast<int>(where)];
  if (f) return *f;
  const bool postgres = where != SmallPlace::SqliteLocal;
  f = std::make_unique<SmallWrites>();
  f->place = make_place(postgres, "tavro-small-writes-");
  f->root_dir =
      std::filesystem::temp_directory_path() / fmt::format("tavro-small-root-{}", suffix());
  std::filesystem::create_directories(f->root_dir);
  auto engine = tavro::engine::Engine::open({});
  must(engine.has_value(), engine ? "" : engine.error().display());
  f->engine = std::move(*engine);
  tavro::storage::RegistryOptions ro;
  ro.local_directories = {f->root_dir.string()};
  if (where == SmallPlace::PostgresS3) {
    auto env = tavro::bench::read_fixture_env("TAVRO_BENCH_S3_ENV");
    f->root = fmt::format("s3://{}/small-{}", env["TAVRO_TEST_S3_BENCH_BUCKET"], suffix());
    tavro::config::S3Section s3;
    s3.region = env["TAVRO_TEST_S3_REGION"];
    s3.endpoint = env["TAVRO_TEST_S3_ENDPOINT"];
    s3.access_key_id = env["TAVRO_TEST_S3_ACCESS_KEY_ID"];
    s3.secret_access_key = tavro::config::SecretString(env["TAVRO_TEST_S3_SECRET_ACCESS_KEY"]);
    s3.allow_http = true;
    ro.cloud = tavro::storage::CloudConfig{s3};
  } else {
    f->root = "file://" + (f->root_dir / "root").string();
    std::filesystem::create_directories(f->root_dir / "root");
  }
  ro.result_root = tavro::storage::StorageUrl::parse(f->root).value();
  const LeaseTiming lease{Duration::seconds(1), Duration::millis(250)};
  // A Postgres catalog may be shared: its building leases are renewed.
  std::shared_ptr<LeaseKeeper> keeper;
  if (postgres) {
    auto spawned = LeaseKeeper::spawn(
        [url = f->place->pg_url] {
          return Catalog::open_postgres({url, 2, std::nullopt});
        },
        lease);
    must(spawned.has_value(), spawned ? "" : spawned.error().display());
    keeper = std::move(*spawned);
  }
  tavro::store::ResultStoreOptions so{
      tavro::storage::StorageUrl::parse(f->root).value(),
      TenantCatalog(*f->place->catalog, tavro::db::TenantBinding::make()),
      std::make_shared<tavro::storage::StorageRegistry>(std::move(ro)),
      f->engine,
      lease,
      keeper,
      {},
      f->root_dir / ".staging"};
  std::filesystem::create_directories(f->root_dir / ".staging");
  auto opened = tavro::store::ResultStore::open(std::move(so));
  must(opened.has_value(), opened ? "" : opened.error().display());
  f->store = std::move(*opened);
  auto conn = f->engine->connect();
  must(conn.has_value(), conn ? "" : conn.error().display());
  f->conn = std::move(*conn);

  run_sql(*f, "CREATE TABLE small AS SELECT i AS n, 'row-' || i AS s FROM range(1000) r(i)");
  for (int k = 0; k < kSmallInserts; ++k)
    run_sql(*f, fmt::format("INSERT INTO small VALUES ({0}, 'row-{0}'), ({1}, 'row-{1}')",
                            1000 + 2 * k, 1001 + 2 * k));
  // Past the grace, the versions the merges superseded are retired.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (int pass = 0; pass < 2; ++pass) {
    auto report = tavro::db::run_unscoped(
        [&] { return f->store->reconcile_all_tenants(lease.duration, true); });
    must(report.has_value(), report ? "" : report.error().display());
  }
  run_sql(*f, "CREATE TABLE once AS SELECT * FROM tavro.small");
  f->bytes_small = bytes_with_prefix(*f, "small", &f->manifests);
  f->bytes_once = bytes_with_prefix(*f, "once");
  auto row = ResultRepo(f->store->catalog()).find_table("small");
  must(row.has_value() && *row && (*row)->current_version, "small has a version");
  auto ready = f->store->resolve_ready_version(**row, *(*row)->current_version);
  must(ready.has_value(), "small's version");
  f->fragments = static_cast<double>(ready->manifest->fragments.size());
  return *f;
}

void select_from(benchmark::State& state, SmallPlace where, const std::string& table) {
  if (where != SmallPlace::SqliteLocal && !std::getenv("TAVRO_BENCH_PG_URL"))
    return state.SkipWithError("TAVRO_BENCH_PG_URL is not set");
  if (where == SmallPlace::PostgresS3 && !std::getenv("TAVRO_BENCH_S3_ENV"))
    return state.SkipWithError("TAVRO_BENCH_S3_ENV is not set");
  auto& f = small_writes(where);
  const std::string sql = fmt::format("SELECT count(*), sum(n), min(s) FROM tavro.{}", table);
  for (auto _ : state) {
    auto stream = f.conn->query_arrow(sql);
    if (!stream) return state.SkipWithError(stream.error().display().c_str());
    ArrowArray batch;
    for (;;) {
      if (!stream->next(&batch)) return state.SkipWithError("stream failed");
      if (!batch.release) break;
      batch.release(&batch);
    }
  }
  state.counters["root_bytes_vs_once"] = f.bytes_small / f.bytes_once;
  state.counters["manifests"] = f.manifests;
  state.counters["fragments"] = f.fragments;
}

void BM_SmallInsertsSelect(benchmark::State& state, SmallPlace where) {
  select_from(state, where, "small");
}
// The anchor: the same rows written once, one object.
void BM_SmallInsertsSelectAnchor(benchmark::State& state, SmallPlace where) {
  select_from(state, where, "once");
}

}  // namespace

BENCHMARK_CAPTURE(BM_SmallInsertsSelect, sqlite, SmallPlace::SqliteLocal)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallInsertsSelectAnchor, sqlite, SmallPlace::SqliteLocal)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallInsertsSelect, postgres, SmallPlace::PostgresLocal)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallInsertsSelectAnchor, postgres, SmallPlace::PostgresLocal)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallInsertsSelect, postgres_s3, SmallPlace::PostgresS3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallInsertsSelectAnchor, postgres_s3, SmallPlace::PostgresS3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
