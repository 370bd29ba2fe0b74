// The as-of join of 10M spine rows with 1M facts over 1000 groups: our road
// (each side ordered by the engine, collected over the Arrow C stream, then
// the merge) against the engine's own ASOF JOIN on the same tables, in the
// same run. The two agree here: backward, inclusive, no tolerance, and
// facts instants unique within a group, so no tie-break is needed.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fmt/format.h>

#include "ai/compute/asof_join.h"
#include "platform/engine/engine.h"

namespace {

using namespace tavro;

constexpr std::int64_t kSpine = 10'000'000;
constexpr std::int64_t kFacts = 1'000'000;
constexpr std::int64_t kGroups = 1000;

void must(bool ok, std::string_view what) {
  if (!ok) {
    fmt::print(stderr, "asof bench: {}\n", what);
    std::exit(1);
  }
}

std::unique_ptr<engine::Connection>& connection() {
  static std::shared_ptr<engine::Engine> engine;
  static std::unique_ptr<engine::Connection> conn;
  if (!conn) {
    engine::EngineOptions options;
    options.threads = 4;
    auto e = engine::Engine::open(options);
    must(e.has_value(), "engine");
    engine = *e;
    auto c = engine->connect();
    must(c.has_value(), "connect");
    conn = std::move(*c);
    // Spine instants every 10 ticks per group; facts at distinct odd
    // instants per group, so none is ever tied with another.
    must(conn->execute(fmt::format("CREATE TABLE spine AS SELECT (i % {0}) AS k, (i // {0}) * 10 "
                                   "AS ts, i AS sid FROM range({1}) t(i)",
                                   kGroups, kSpine))
             .has_value(),
         "spine");
    must(
        conn->execute(fmt::format("CREATE TABLE facts AS SELECT (j % {0}) AS k, (j // {0}) * 100 "
                                  "+ 1 AS ts, (j * 7 % 1000)::DOUBLE AS price FROM range({1}) t(j)",
                                  kGroups, kFacts))
            .has_value(),
        "facts");
  }
  return conn;
}

arrow::RecordBatch collect(const std::string& sql) {
  auto stream = connection()->query_arrow(sql, 1 << 16);
  must(stream.has_value(), sql);
  ArrowArrayStream c = stream->release();
  auto contents = arrow::import_stream(&c);
  must(contents.has_value(), "import");
  auto batch = arrow::concatenate_batches(contents->schema, contents->batches);
  must(batch.has_value(), "concatenate");
  return std::move(*batch);
}

void BM_OurAsofJoin(benchmark::State& state) {
  compute::AsofJoinSpec spec;
  spec.left = {{"k"}, "ts"};
  spec.right = {{"k"}, "ts"};
  spec.project = {"price"};
  for (auto _ : state) {
    auto spine = collect("SELECT * FROM spine ORDER BY k ASC NULLS LAST, ts ASC NULLS LAST");
    auto facts = collect("SELECT * FROM facts ORDER BY k ASC NULLS LAST, ts ASC NULLS LAST");
    auto projection = compute::resolve_asof_projection(spec, *facts.schema());
    must(projection.has_value(), "projection");
    auto out = compute::asof_output_schema(*spine.schema(), *facts.schema(), *projection);
    auto left = compute::prepare_asof_side(std::move(spine), spec.left.by, spec.left.time,
                                           std::nullopt, "left");
    auto right = compute::prepare_asof_side(std::move(facts), spec.right.by, spec.right.time,
                                            std::nullopt, "right");
    must(left && right, "sides");
    auto merged = compute::asof_merge(*left, *right, spec, *projection, out);
    must(merged.has_value(), "merge");
    benchmark::DoNotOptimize(merged->num_rows());
  }
}

void BM_EngineAsofJoin(benchmark::State& state) {
  for (auto _ : state) {
    auto batch = collect(
        "SELECT s.*, f.price FROM spine s ASOF LEFT JOIN facts f ON s.k = f.k AND s.ts >= f.ts");
    benchmark::DoNotOptimize(batch.num_rows());
  }
}

// Built before the clocks run.
const bool kTables = (connection(), true);

BENCHMARK(BM_OurAsofJoin)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EngineAsofJoin)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
