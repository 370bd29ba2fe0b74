// GenerateEmbeddings of TAVRO_BENCH_CLAP_FILES (default 500) ten-second
// 16 kHz WAV files through the tavro-server binary against the same work in
// process: the files read, decoded, featurised and embedded by the loaded
// model in batches of 32. The model is the tiny CLAP checkpoint the tests
// write, so the ratio measures what the served path adds around decoding,
// features and the tower. `ratio` is the in-process time over the served
// time (the goal is at least 0.8).

#include <benchmark/benchmark.h>

#include <ATen/Parallel.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "ai/inference/backend.h"
#include "bench/served_generation.h"
#include "encoders/testing/htsat_checkpoint.h"
#include "server/testing/server_process.h"

namespace {

using namespace tavro;
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 16000;

std::size_t files_wanted() {
  const char* v = std::getenv("TAVRO_BENCH_CLAP_FILES");
  return v ? static_cast<std::size_t>(std::stoull(v)) : 500;
}

// Ten seconds of 16-bit mono noise as a WAV file.
std::string noise_wav(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-12000, 12000);
  const std::uint32_t bytes = 10 * kRate * 2;
  std::string wav(44 + bytes, '\0');
  auto put = [&](std::size_t at, std::uint32_t v, int n) { std::memcpy(wav.data() + at, &v, n); };
  std::memcpy(wav.data(), "RIFF", 4);
  put(4, 36 + bytes, 4);
  std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
  put(16, 16, 4);
  put(20, 1, 2);
  put(22, 1, 2);
  put(24, kRate, 4);
  put(28, kRate * 2, 4);
  put(32, 2, 2);
  put(34, 16, 2);
  std::memcpy(wav.data() + 36, "data", 4);
  put(40, bytes, 4);
  for (std::size_t i = 0; i < bytes / 2; ++i) {
    const auto v = static_cast<std::int16_t>(dist(rng));
    std::memcpy(wav.data() + 44 + 2 * i, &v, 2);
  }
  return wav;
}

struct Corpus : bench::ServedCorpus {
  Corpus() : bench::ServedCorpus(server::testing::fresh_dir("clap-served-bench"), "clap") {
    fs::create_directories(data() / "clips");
    encoders::testing::write_htsat_checkpoint(model());
    const std::size_t n = files_wanted();
    for (std::size_t i = 0; i < n; ++i) {
      files.push_back(data() / "clips" / fmt::format("clip{}.wav", i));
      std::ofstream(files.back(), std::ios::binary) << noise_wav(static_cast<std::uint32_t>(i + 1));
    }
    write_source_and_config("clips");
  }
};

void BM_GenerateEmbeddingsOfWavFiles(benchmark::State& state) {
  // The server's own split of the cores: a forward on at most four threads.
  at::set_num_threads(
      inference::cpu_thread_plan(std::thread::hardware_concurrency()).intra_op_threads);
  Corpus& c = bench::run_fixture<Corpus>();
  double anchor = 0, served = 0;
  for (auto _ : state) {
    anchor = bench::in_process_seconds(c, model::ModelTask::AudioEmbedding);
    served = bench::served_generation_seconds(c, "clips", v1::embedding::MODALITY_AUDIO);
    state.SetIterationTime(served);
  }
  state.counters["files_per_s"] = static_cast<double>(c.files.size()) / served;
  state.counters["in_process_files_per_s"] = static_cast<double>(c.files.size()) / anchor;
  state.counters["ratio"] = anchor / served;
}
BENCHMARK(BM_GenerateEmbeddingsOfWavFiles)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
