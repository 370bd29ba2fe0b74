// GenerateEmbeddings of TAVRO_BENCH_CLIP_FILES (default 2,000) PNG files
// through the tavro-server binary against the same work in process: the
// files read, decoded, preprocessed and embedded by the loaded model in
// batches of 32. The model is the tiny OpenCLIP checkpoint the tests write,
// so the ratio measures what the served path adds around the model: the
// source scan, the path checks, the batching and the table write.
// `ratio` is the in-process time over the served time (the goal is at
// least 0.8). The anchor runs its forwards on the threads the server gives
// one forward (at most four), one batch after another.

#include <benchmark/benchmark.h>

#include <ATen/Parallel.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "ai/inference/backend.h"
#include "ai/inference/media/testing/image_writers.h"
#include "bench/served_generation.h"
#include "encoders/testing/open_clip_checkpoint.h"
#include "server/testing/server_process.h"

namespace {

using namespace tavro;
namespace fs = std::filesystem;
namespace media = inference::media;

std::size_t files_wanted() {
  const char* v = std::getenv("TAVRO_BENCH_CLIP_FILES");
  return v ? static_cast<std::size_t>(std::stoull(v)) : 2'000;
}

struct Corpus : bench::ServedCorpus {
  Corpus() : bench::ServedCorpus(server::testing::fresh_dir("clip-served-bench"), "clip") {
    fs::create_directories(data() / "images");
    encoders::testing::write_open_clip_checkpoint(model());
    const std::size_t n = files_wanted();
    for (std::size_t i = 0; i < n; ++i) {
      const auto image =
          media::testing::random_image(160, 120, 3, 8, static_cast<std::uint32_t>(i + 1));
      files.push_back(data() / "images" / fmt::format("image{}.png", i));
      std::ofstream(files.back(), std::ios::binary) << media::testing::encode_png(image);
    }
    write_source_and_config("shots");
  }
};

void BM_GenerateEmbeddingsOfPngFiles(benchmark::State& state) {
  // The server's own split of the cores: a forward on at most four threads.
  at::set_num_threads(
      inference::cpu_thread_plan(std::thread::hardware_concurrency()).intra_op_threads);
  Corpus& c = bench::run_fixture<Corpus>();
  double anchor = 0, served = 0;
  for (auto _ : state) {
    anchor = bench::in_process_seconds(c, model::ModelTask::ImageEmbedding);
    served = bench::served_generation_seconds(c, "shots", v1::embedding::MODALITY_IMAGE);
    state.SetIterationTime(served);
  }
  state.counters["files_per_s"] = static_cast<double>(c.files.size()) / served;
  state.counters["in_process_files_per_s"] = static_cast<double>(c.files.size()) / anchor;
  state.counters["ratio"] = anchor / served;
}
BENCHMARK(BM_GenerateEmbeddingsOfPngFiles)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
