// CLAP audio throughput against its anchor, in one run:
// - preprocess_clap_fusion of 64 ten-second 16 kHz clips into 48 kHz,
//   64-band, hop-480 fusion features against the numpy port of the same
//   steps on the same samples, on 1 and 16 threads (the port on one).
// `ratio` is the anchor's time over ours (above 1 when ours is faster).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "ai/inference/media/audio_features.h"
#include "bench/port_anchor.h"

namespace {

using namespace tavro;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using inference::media::AudioFeatureConfig;
using inference::media::DecodedAudio;

constexpr std::size_t kClips = 64;
constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kLength = 10 * kRate;
const AudioFeatureConfig kConfig{64, 48000, 1024, 480, 50.0, 14000.0, 10};

fs::path bench_dir() {
  return bench::scratch_dir("clap");
}

const std::vector<DecodedAudio>& clips() {
  static const auto all = [] {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<DecodedAudio> out;
    std::ofstream raw(bench_dir() / "clips.raw", std::ios::binary);
    for (std::size_t i = 0; i < kClips; ++i) {
      DecodedAudio a{std::vector<float>(kLength), kRate};
      for (auto& v : a.samples) v = dist(rng);
      raw.write(reinterpret_cast<const char*>(a.samples.data()),
                static_cast<std::streamsize>(a.samples.size() * sizeof(float)));
      out.push_back(std::move(a));
    }
    return out;
  }();
  return all;
}

// The port runs once; both thread counts compare against it.
double port_seconds() {
  static const double seconds = [] {
    clips();
    const auto& c = kConfig;
    const std::string command = fmt::format(
        "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 "
        "{}/ai/inference/media/testing/audio_reference.py bench {} {} {} {} {} {} {} {} {} {} {}",
        TAVRO_SOURCE_ROOT, (bench_dir() / "clips.raw").string(), kClips, kLength, kRate,
        c.feature_size, c.sampling_rate, c.fft_window_size, c.hop_length, c.frequency_min,
        c.frequency_max, c.max_length_s);
    return bench::port_command_seconds(command);
  }();
  return seconds;
}

void BM_ClapFusion(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const auto& batch = clips();
  const double port = port_seconds();
  double ours = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    auto f = inference::media::preprocess_clap_fusion(batch, kConfig, at::kCPU, threads);
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    if (!f) std::abort();
    benchmark::DoNotOptimize(f->features.data_ptr());
    ours += s;
    state.SetIterationTime(s);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["clips_per_s"] = kClips * n / ours;
  state.counters["port_clips_per_s"] = kClips / port;
  state.counters["ratio"] = port / (ours / n);
}
BENCHMARK(BM_ClapFusion)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
