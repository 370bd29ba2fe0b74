// Result-table repository throughput on SQLite and on Postgres: promotions
// per second (a building row begun and promoted to ready, the finish path's
// catalog work) and guarded segment inserts per second, each beside its
// anchor in the same run: the same rows written by plain unguarded
// statements in one transaction each.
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
#include "db/catalog/repo/result_repo.h"
#include "db/catalog/repo/segment_repo.h"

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

}  // namespace

BENCHMARK_MAIN();
