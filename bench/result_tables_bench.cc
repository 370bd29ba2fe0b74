// Result-table repository throughput on SQLite and on Postgres: promotions
// per second (a building row begun and promoted to ready, the finish path's
// catalog work) and guarded segment inserts per second, each beside its
// anchor in the same run: the same rows written by plain unguarded
// statements in one transaction each.
//
// And a table written by many small INSERTs (1,000 rows, then 2,000 INSERTs
// of two rows, unless TAVRO_BENCH_SMALL_INSERTS says otherwise; merged as
// they go, then one reconcile pass past the grace)
// against the same rows written once: a SELECT over each, with the bytes
// each leaves in the root and the manifests left beside the first.
//
// Postgres runs when TAVRO_BENCH_PG_URL names a database the bench may create
// databases from (tests/fixtures/postgres.sh start <dir> writes one as
// TAVRO_TEST_PG_URL in <dir>/env). The small writes also run on Postgres with
// a root in the S3 emulator when TAVRO_BENCH_S3_ENV names the env file
// tests/fixtures/s3rver.sh start <dir> writes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "bench/catalog_place.h"
#include "bench/fixture_env.h"
#include "db/catalog/lease/lease_keeper.h"
#include "db/catalog/repo/result_repo.h"
#include "db/catalog/repo/segment_repo.h"
#include "db/storage/parquet.h"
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

// TAVRO_BENCH_SMALL_INSERTS sets the count: merges come every few
// INSERTs, so the count decides how many small fragments are left unmerged.
int small_inserts() {
  const char* count = std::getenv("TAVRO_BENCH_SMALL_INSERTS");
  return count ? std::stoi(count) : 2000;
}

// A result store on a root of its own (local, or a prefix in the S3
// emulator) and a catalog of either kind.
struct RootedStore {
  std::unique_ptr<Place> place;
  std::filesystem::path root_dir;
  std::string root;
  std::shared_ptr<tavro::engine::Engine> engine;
  std::shared_ptr<tavro::store::ResultStore> store;
  std::unique_ptr<tavro::engine::Connection> conn;
  LeaseTiming lease{Duration::seconds(1), Duration::millis(250)};
};

struct SmallWrites : RootedStore {
  double bytes_small = 0, bytes_once = 0, manifests = 0, fragments = 0;
};

// Where the small writes' table lives: its catalog and its result root.
enum class SmallPlace { SqliteLocal, PostgresLocal, PostgresS3 };

void run_sql(RootedStore& f, const std::string& sql) {
  auto stream = tavro::store::run_store_statement(f.store, *f.conn, sql);
  must(stream.has_value(), stream ? "" : sql + ": " + stream.error().display());
}

// The bytes of the root's objects whose names start with `prefix`.
double bytes_with_prefix(const RootedStore& f, const std::string& prefix,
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

// Opens `f`'s store; a CREATE TABLE … AS writes objects of
// `fragment_rows` rows (0: one object). With `s3_root` the root is a fresh
// prefix of the S3 emulator's bench bucket.
void open_rooted(RootedStore& f, bool postgres, std::string_view name,
                 std::uint64_t fragment_rows = 122880, bool s3_root = false) {
  f.place = make_place(postgres, fmt::format("tavro-{}-", name));
  f.root_dir =
      std::filesystem::temp_directory_path() / fmt::format("tavro-{}-root-{}", name, suffix());
  std::filesystem::create_directories(f.root_dir);
  auto engine = tavro::engine::Engine::open({});
  must(engine.has_value(), engine ? "" : engine.error().display());
  f.engine = std::move(*engine);
  f.root = "file://" + f.root_dir.string();
  tavro::storage::RegistryOptions ro;
  ro.local_directories = {f.root_dir.string()};
  if (s3_root) {
    auto env = tavro::bench::read_fixture_env("TAVRO_BENCH_S3_ENV");
    f.root = fmt::format("s3://{}/{}-{}", env["TAVRO_TEST_S3_BENCH_BUCKET"], name, suffix());
    tavro::config::S3Section s3;
    s3.region = env["TAVRO_TEST_S3_REGION"];
    s3.endpoint = env["TAVRO_TEST_S3_ENDPOINT"];
    s3.access_key_id = env["TAVRO_TEST_S3_ACCESS_KEY_ID"];
    s3.secret_access_key = tavro::config::SecretString(env["TAVRO_TEST_S3_SECRET_ACCESS_KEY"]);
    s3.allow_http = true;
    ro.cloud = tavro::storage::CloudConfig{s3};
  }
  ro.result_root = tavro::storage::StorageUrl::parse(f.root).value();
  // A Postgres catalog may be shared: its building leases are renewed.
  std::shared_ptr<LeaseKeeper> keeper;
  if (postgres) {
    auto spawned = LeaseKeeper::spawn(
        [url = f.place->pg_url] {
          return Catalog::open_postgres({url, 2, std::nullopt});
        },
        f.lease);
    must(spawned.has_value(), spawned ? "" : spawned.error().display());
    keeper = std::move(*spawned);
  }
  tavro::store::ResultStoreOptions so{
      tavro::storage::StorageUrl::parse(f.root).value(),
      TenantCatalog(*f.place->catalog, tavro::db::TenantBinding::make()),
      std::make_shared<tavro::storage::StorageRegistry>(std::move(ro)),
      f.engine,
      f.lease,
      keeper,
      {},
      f.root_dir / ".staging"};
  so.table_fragment_rows = fragment_rows;
  std::filesystem::create_directories(f.root_dir / ".staging");
  auto opened = tavro::store::ResultStore::open(std::move(so));
  must(opened.has_value(), opened ? "" : opened.error().display());
  f.store = std::move(*opened);
  auto conn = f.engine->connect();
  must(conn.has_value(), conn ? "" : conn.error().display());
  f.conn = std::move(*conn);
}

SmallWrites& small_writes(SmallPlace where) {
  static std::unique_ptr<SmallWrites> fixtures[3];
  auto& f = fixtures[static_cast<int>(where)];
  if (f) return *f;
  f = std::make_unique<SmallWrites>();
  open_rooted(*f, where != SmallPlace::SqliteLocal, "small-writes", 122880,
              where == SmallPlace::PostgresS3);
  const LeaseTiming lease = f->lease;

  run_sql(*f, "CREATE TABLE small AS SELECT i AS n, 'row-' || i AS s FROM range(1000) r(i)");
  for (int k = 0, n = small_inserts(); k < n; ++k)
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

// ---------------------------------------------------------------------------
// A 1-row UPDATE of a large table made by CREATE TABLE … AS (a new row
// each iteration), against its anchor in the same iteration: a
// `SELECT count(*)` of the same condition plus the rewrite of the object
// the UPDATE wrote (its rows read and written again through the store's
// writer). Counters: the time ratio, the bytes the UPDATE wrote as data and
// as manifests, and the table's bytes. TAVRO_BENCH_CTAS_ROWS sets the rows
// (10M unless given). The `whole` case writes the table as one object, the
// layout whose changes rewrite every row.

struct BigTable : RootedStore {
  std::int64_t rows = 0;
  double table_bytes = 0;
};

std::map<std::string, std::uintmax_t> root_files(const std::filesystem::path& dir) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.emplace(e.path().string(), e.file_size());
  return out;
}

BigTable& big_table(std::uint64_t fragment_rows) {
  static std::map<std::uint64_t, std::unique_ptr<BigTable>> fixtures;
  auto& f = fixtures[fragment_rows];
  if (f) return *f;
  f = std::make_unique<BigTable>();
  open_rooted(*f, false, "ctas-update", fragment_rows);
  const char* rows = std::getenv("TAVRO_BENCH_CTAS_ROWS");
  f->rows = rows ? std::stoll(rows) : 10'000'000;
  run_sql(*f, fmt::format("CREATE TABLE big AS SELECT i AS n, i % 7 AS k, 'row-' || i AS s "
                          "FROM range({}) r(i)",
                          f->rows));
  f->table_bytes = bytes_with_prefix(*f, "big");
  return *f;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void drain(tavro::engine::Connection& conn, const std::string& sql) {
  auto stream = conn.query_arrow(sql);
  must(stream.has_value(), stream ? "" : sql + ": " + stream.error().display());
  ArrowArray batch;
  for (;;) {
    must(stream->next(&batch).has_value(), sql + ": stream failed");
    if (!batch.release) break;
    batch.release(&batch);
  }
}

// The object at `path` read and written again as a new object of the root.
void rewrite_object(BigTable& f, const std::string& path) {
  using tavro::storage::StorageUrl;
  auto url = StorageUrl::parse("file://" + path).value();
  auto handle = tavro::storage::ObjectStoreHandle::resolve(f.store->registry(), url);
  must(handle.has_value(), "resolve the written object");
  auto batches = tavro::storage::read_parquet_table(f.store->parquet(), *handle);
  must(batches.has_value() && !batches->empty(), "read the written object");
  const auto scratch = f.root_dir / "anchor.parquet";
  auto writer = f.store->open_parquet_writer(
      StorageUrl::parse("file://" + scratch.string()).value(), batches->front().schema());
  must(writer.has_value(), writer ? "" : writer.error().display());
  for (const auto& b : *batches) must((*writer)->write(b).has_value(), "write the anchor's object");
  must((*writer)->close().has_value(), "close the anchor's object");
  std::filesystem::remove(scratch);
}

void BM_CtasOneRowUpdate(benchmark::State& state, std::uint64_t fragment_rows) {
  auto& f = big_table(fragment_rows);
  std::mt19937_64 pick(7);
  double update_s = 0, anchor_s = 0, data = 0, manifests = 0;
  for (auto _ : state) {
    const auto n = static_cast<std::int64_t>(pick() % static_cast<std::uint64_t>(f.rows));
    const auto before = root_files(f.root_dir);
    auto start = std::chrono::steady_clock::now();
    run_sql(f, fmt::format("UPDATE big SET s = 'u' WHERE n = {}", n));
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    update_s += took;
    std::string written;
    for (const auto& [path, size] : root_files(f.root_dir)) {
      if (before.contains(path)) continue;
      if (path.ends_with(".version.json")) {
        manifests += static_cast<double>(size);
      } else {
        data += static_cast<double>(size);
        written = path;
      }
    }
    must(!written.empty(), "the UPDATE wrote no object");
    start = std::chrono::steady_clock::now();
    drain(*f.conn, fmt::format("SELECT count(*) FROM tavro.big WHERE n = {}", n));
    rewrite_object(f, written);
    anchor_s += seconds_since(start);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["ratio_vs_count_and_rewrite"] = update_s / anchor_s;
  state.counters["data_bytes_written"] = data / iterations;
  state.counters["manifest_bytes_written"] = manifests / iterations;
  state.counters["table_bytes"] = f.table_bytes;
  state.counters["rows"] = static_cast<double>(f.rows);
}

}  // namespace

BENCHMARK_CAPTURE(BM_CtasOneRowUpdate, fragments, 122880)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_CtasOneRowUpdate, whole, 0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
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
