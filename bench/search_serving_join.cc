// A search's hits joined to their source rows, in process: the 100k × 384
// clustered vectors as one embedding table keyed by rows of a Parquet source
// of 100k, 1M or 10M rows (id, bucket, body and a wide notes column, row
// groups of 2048 rows; the table's keys are its first 100k ids), beside the
// anchor, the same vectors as a table with no key
// column, whose search answers its hits without reading the source. Both
// run in every iteration; `join_ms` is what the join adds to one search.
// The source is written sorted by key (row-group statistics narrow a key
// lookup to the groups holding the hits) or shuffled (every group holds
// some key), and the search keeps every column or three of them.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "bench/clustered_search_set.h"
#include "bench/served_docs.h"
#include "platform/engine/engine.h"
#include "server/testing/served_tables.h"
#include "server/testing/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;
using tavro::bench::must;
using tavro::server::testing::InProcessServer;

constexpr std::string_view kTenant = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

struct Joined {
  fs::path dir = server::testing::fresh_dir("search-join-bench");
  std::unique_ptr<InProcessServer> in_process;
  // Of the source file written last: its order and its rows.
  int order = -1;
  std::int64_t source_rows = 0;

  Joined() {
    const auto& set = tavro::bench::search_set();
    fs::create_directories(dir / "data" / "docs");
    write_source(0, static_cast<std::int64_t>(tavro::bench::kRows));
    const TenantId tenant = *parse_tenant_id(kTenant);
    in_process = tavro::bench::open_docs_server(dir, tenant);
    const auto rows = tavro::bench::set_rows(tavro::bench::kRows);
    for (const auto& [name, key] : {std::pair<std::string, std::optional<std::string>>{"emb", "id"},
                                    {"emb_hits", std::nullopt}}) {
      auto written =
          server::testing::write_embedding_table(*in_process, tenant, "docs", name, rows, 1, key);
      must(written.has_value(), written ? "" : written.error().display());
    }
    // The first search of a table loads its index: kept out of the runs.
    const ai::LocalSession local = in_process->local();
    for (const char* table : {"emb", "emb_hits"}) {
      ai::SessionSearchRequest r;
      r.source_id = "docs";
      r.embedding_table = table;
      r.query.assign(set.vectors.query(0).begin(), set.vectors.query(0).end());
      r.k = 10;
      auto warmed = local.search(ai::RequestContext{tenant}, r);
      must(warmed.has_value(), warmed ? "" : warmed.error().display());
    }
  }
  ~Joined() {
    in_process.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The source's one file of `rows` rows, sorted by key (0) or shuffled
  // (1); the source lists its files at every scan, so the next search reads
  // it. The file written before is replaced.
  void write_source(int wanted, std::int64_t rows) {
    if (order == wanted && source_rows == rows) return;
    auto engine = engine::Engine::open({});
    must(engine.has_value(), "engine");
    auto conn = (*engine)->connect();
    must(conn.has_value(), "connection");
    const fs::path file = dir / "data" / "docs" / "docs.parquet";
    const fs::path staged = dir / "docs.parquet.tmp";
    auto copied = (*conn)->execute(fmt::format(
        "COPY (SELECT 'k' || i AS id, i % 4 AS bucket, 'text ' || i AS body, repeat('n', 200) || "
        "i AS notes FROM range({}) t(i) ORDER BY {}) TO '{}' (FORMAT parquet, ROW_GROUP_SIZE "
        "2048)",
        rows, wanted == 0 ? "id" : "hash(i)", staged.string()));
    must(copied.has_value(), copied ? "" : copied.error().display());
    fs::rename(staged, file);
    order = wanted;
    source_rows = rows;
  }
};

Joined& joined() {
  return tavro::bench::run_fixture<Joined>();
}

ai::SessionSearchRequest join_request(std::size_t q, const std::string& table,
                                      const std::vector<std::string>& select) {
  const auto& set = tavro::bench::search_set();
  ai::SessionSearchRequest r;
  r.source_id = "docs";
  r.embedding_table = table;
  const auto query = set.vectors.query(q % tavro::bench::kQueries);
  r.query.assign(query.begin(), query.end());
  r.k = 10;
  r.select = select;
  return r;
}

// Args: the source's order (0 sorted by key, 1 shuffled), the columns
// kept (0 every column, 1 three of them) and the source's rows.
void BM_JoinedSearch(benchmark::State& state) {
  Joined& j = joined();
  j.write_source(static_cast<int>(state.range(0)), state.range(2));
  const std::vector<std::string> select =
      state.range(1) == 0 ? std::vector<std::string>{}
                          : std::vector<std::string>{"_row_id", "similarity", "body"};
  const ai::LocalSession local = j.in_process->local();
  const ai::RequestContext ctx{*parse_tenant_id(kTenant)};
  using clock = std::chrono::steady_clock;
  double joined_s = 0, hits_s = 0;
  std::size_t calls = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    auto rows = local.search(ctx, join_request(calls, "emb", select));
    const auto t1 = clock::now();
    auto hits = local.search(ctx, join_request(calls, "emb_hits", {}));
    const auto t2 = clock::now();
    must(rows.has_value(), rows ? "" : rows.error().display());
    must(hits.has_value(), hits ? "" : hits.error().display());
    std::int64_t found = 0;
    for (const auto& b : *rows) found += b.num_rows();
    must(found == 10, fmt::format("the join answered {} rows", found));
    joined_s += std::chrono::duration<double>(t1 - t0).count();
    hits_s += std::chrono::duration<double>(t2 - t1).count();
    ++calls;
  }
  const double n = static_cast<double>(std::max<std::size_t>(calls, 1));
  state.counters["joined_ms"] = 1e3 * joined_s / n;
  state.counters["hits_ms"] = 1e3 * hits_s / n;
  state.counters["join_ms"] = 1e3 * (joined_s - hits_s) / n;
}
BENCHMARK(BM_JoinedSearch)
    ->ArgNames({"shuffled", "three_columns", "source_rows"})
    ->ArgsProduct({{0, 1}, {0, 1}, {100'000}})
    ->ArgsProduct({{0, 1}, {1}, {1'000'000, 10'000'000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
