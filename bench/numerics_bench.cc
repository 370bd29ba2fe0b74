// The statistics of the calibration evaluation against numpy doing the same
// arithmetic, in the same run: the calibration report over 100 000
// Gaussian records in 20 cohorts (its bootstrap is 20 cohorts x 10 000
// resamples x 5 000 draws), the bootstrap of 1 000 paired differences with
// its rank test, and crps_sample over 1 000 000 draws. The numpy anchors
// run in /usr/bin/python3 (Debian's numpy) with the same number of draws
// from numpy's own generator, timed there, and are reported as manual
// times; the ratio of each pair is ours / numpy.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "numerics/bootstrap.h"
#include "numerics/calibration_report.h"
#include "numerics/calibration_scores.h"

namespace {

using namespace tavro::numerics;

constexpr int kRecords = 100000;
constexpr int kCohorts = 20;
constexpr int kPairs = 1000;
constexpr int kDraws = 1000000;

std::vector<CalibrationRecord> records() {
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal(0, 1);
  std::uniform_real_distribution<double> spread(0.5, 2);
  std::vector<CalibrationRecord> out;
  out.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    const double mean = normal(gen), sd = spread(gen);
    out.push_back({fmt::format("r{}", i), GaussianForecast{mean, sd}, mean + sd * normal(gen),
                   CohortTags{{"cohort", fmt::format("c{:02d}", i % kCohorts)}}});
  }
  return out;
}

std::vector<QueryMetrics> run_metrics(std::uint64_t seed, double shift) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<QueryMetrics> out;
  for (int i = 0; i < kPairs; ++i)
    out.push_back({fmt::format("q{}", i), {std::min(1.0, unit(gen) + shift), 0, 0, 0}});
  return out;
}

void BM_CalibrationReport(benchmark::State& state) {
  const auto input = records();
  for (auto _ : state) {
    auto report = calibration_report("bench", input);
    if (!report) state.SkipWithError("report failed");
    benchmark::DoNotOptimize(report);
  }
}

void BM_Bootstrap(benchmark::State& state) {
  const auto first = run_metrics(2, 0), second = run_metrics(3, 0.05);
  for (auto _ : state) {
    auto result = bootstrap(first, second, [](const RetrievalMetrics& m) { return m.recall; });
    benchmark::DoNotOptimize(result);
  }
}

void BM_CrpsSample(benchmark::State& state) {
  std::mt19937_64 gen(4);
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> draws(kDraws);
  for (auto& d : draws) d = normal(gen);
  for (auto _ : state) benchmark::DoNotOptimize(crps_sample(draws, 0.3));
}

// numpy of the same steps; prints seconds per run of each of the three.
constexpr const char* kNumpy = R"(
import math, time
import numpy as np
rng = np.random.default_rng(1)
def best(fn, reps):
    t = []
    for _ in range(reps):
        s = time.perf_counter(); fn(); t.append(time.perf_counter() - s)
    return min(t)
erfc = np.frompyfunc(math.erfc, 1, 1)
N, C = 100000, 20
mean = rng.standard_normal(N); sd = rng.uniform(0.5, 2, N); y = mean + sd * rng.standard_normal(N)
cohort = np.arange(N) % C
def resample_interval(x):
    n = len(x); s = np.sort(x); stats = np.empty(10000)
    step = max(1, 2000000 // n)
    for b in range(0, 10000, step):
        k = min(step, 10000 - b)
        stats[b:b + k] = s[rng.integers(0, n, size=(k, n))].mean(axis=1)
    stats.sort(); return stats[250], stats[9749]
def report():
    z = (y - mean) / sd
    cdf = 0.5 * erfc(-z / math.sqrt(2)).astype(np.float64)
    pdf = np.exp(-0.5 * z * z) / math.sqrt(2 * math.pi)
    crps = sd * (2 * pdf + (2 * cdf - 1) * z - 1 / math.sqrt(math.pi))
    nll = (y - mean) ** 2 / (2 * sd * sd) + 0.5 * np.log(2 * math.pi * sd * sd)
    half = 1.6448536269514722 * sd
    covered = (mean - half <= y) & (mean + half >= y)
    p = np.sort(cdf); ece = 0.0
    for j in range(10):
        lo = N * j // 10; hi = N * (j + 1) // 10; m = p[lo:hi].mean(); L = hi - lo
        ece += L / N * max(abs(m - (hi + lo) / (2 * N)) - math.sqrt((1 - m) * m / L), 0)
    out = [crps.mean(), nll.mean(), (2 * half).mean(), covered.mean(), ece]
    for c in range(C):
        g = crps[cohort == c]
        out.append((g.mean(), covered[cohort == c].mean(), resample_interval(g)))
    return out
a = rng.uniform(0, 1, 1000); b = np.minimum(1, rng.uniform(0, 1, 1000) + 0.05)
def ranks_test(x, yv):
    n1, n2 = len(x), len(yv); v = np.concatenate([x, yv]); order = np.argsort(v, kind='stable')
    sv = v[order]; _, start, counts = np.unique(sv, return_index=True, return_counts=True)
    r = np.empty(len(v)); r[order] = np.repeat(start + (counts + 1) / 2.0, counts)
    u1 = r[:n1].sum() - n1 * (n1 + 1) / 2; u = min(u1, n1 * n2 - u1)
    T = float((counts ** 3 - counts).sum()); N2 = n1 + n2
    var = n1 * n2 / 12 * ((N2 + 1) - T / (N2 * (N2 - 1)))
    zz = abs((u - n1 * n2 / 2) / math.sqrt(var)); return 2 * (1 - 0.5 * math.erfc(-zz / math.sqrt(2)))
def boot():
    return resample_interval(b - a), ranks_test(a, b)
x = rng.standard_normal(1000000)
def crps_sample():
    m = len(x); t1 = np.abs(x - 0.3).mean(); s = np.sort(x, kind='stable')
    w = 2 * np.arange(m, dtype=np.float64) - m + 1
    return t1 - np.dot(w, s) / float(m * m)
print(best(report, 1), best(boot, 5), best(crps_sample, 10))
)";

std::vector<double> numpy_times() {
  static std::vector<double> times = [] {
    char path[] = "/tmp/tavro_numerics_bench_XXXXXX";
    const int fd = ::mkstemp(path);
    {
      std::ofstream f(path);
      f << kNumpy;
    }
    ::close(fd);
    std::string out;
    FILE* pipe = ::popen(fmt::format("/usr/bin/python3 {}", path).c_str(), "r");
    if (pipe == nullptr) std::abort();
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    if (::pclose(pipe) != 0) {
      fmt::print(stderr, "numerics bench: the numpy anchor failed\n");
      std::exit(1);
    }
    ::unlink(path);
    std::istringstream in(out);
    std::vector<double> t(3);
    in >> t[0] >> t[1] >> t[2];
    return t;
  }();
  return times;
}

void numpy_anchor(benchmark::State& state, int which) {
  const double seconds = numpy_times()[which];
  for (auto _ : state) state.SetIterationTime(seconds);
}

void BM_NumpyCalibrationReport(benchmark::State& state) {
  numpy_anchor(state, 0);
}
void BM_NumpyBootstrap(benchmark::State& state) {
  numpy_anchor(state, 1);
}
void BM_NumpyCrpsSample(benchmark::State& state) {
  numpy_anchor(state, 2);
}

BENCHMARK(BM_CalibrationReport)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NumpyCalibrationReport)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Bootstrap)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NumpyBootstrap)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CrpsSample)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_NumpyCrpsSample)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
