#pragma once

// One benchmark run of our path against its anchor on the same input: both
// are timed in every iteration, interleaved so the machine's load falls on
// both alike. The reported time is ours; `ratio` is the anchor's time over
// ours (above 1 when ours is faster) and `max_diff` the largest difference
// of their first results.

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <chrono>
#include <cstdint>

namespace tavro::bench {

template <typename Ours, typename Plain>
void run_paired(benchmark::State& state, std::int64_t items_per_run, Ours&& ours, Plain&& plain) {
  using clock_type = std::chrono::steady_clock;
  auto since = [](clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
  };
  at::set_num_threads(static_cast<int>(state.range(0)));
  at::Tensor a = ours();
  at::Tensor b = plain();
  double ours_s = 0, plain_s = 0;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    benchmark::DoNotOptimize(ours().data_ptr());
    const double s = since(t0);
    auto t1 = clock_type::now();
    benchmark::DoNotOptimize(plain().data_ptr());
    plain_s += since(t1);
    ours_s += s;
    state.SetIterationTime(s);
  }
  state.SetItemsProcessed(state.iterations() * items_per_run);
  state.counters["ratio"] = plain_s / ours_s;
  state.counters["max_diff"] = (a - b).abs().max().item<double>();
}

}  // namespace tavro::bench
