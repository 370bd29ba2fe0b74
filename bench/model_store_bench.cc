// The model store on a 440 MB safetensors checkpoint: the residency
// estimate (headers only), the content digest, a warm load of every tensor
// against `cat` of the same file (the anchor, same run), and a memo hit
// with its freshness check.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ai/model/file_slots.h"
#include "ai/model/loaded_models.h"
#include "ai/model/model_files.h"
#include "ai/model/safetensors.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro::model;

constexpr std::size_t kTensors = 110;
constexpr std::size_t kFloats = 1u << 20;  // 4 MiB a tensor, 440 MiB in all

struct Checkpoint {
  fs::path dir;
  ResolvedModel model;
  std::vector<FileSlot> slots;

  Checkpoint() {
    dir = fs::temp_directory_path() / ("tavro-model-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<float> data(kFloats);
    for (std::size_t i = 0; i < kFloats; ++i) data[i] = static_cast<float>(i % 977) * 0.001f;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                        data.size() * sizeof(float));
    std::vector<SafetensorsEntry> entries;
    for (std::size_t t = 0; t < kTensors; ++t) {
      entries.push_back({"encoder.layer." + std::to_string(t) + ".weight",
                         SafetensorsDtype::F32,
                         {1024, 1024},
                         bytes});
    }
    if (!write_safetensors(dir / "model.safetensors", entries)) std::abort();
    std::ofstream(dir / "config.json") << R"({"model_type":"bert"})";
    model.model_id = "bench/encoder";
    model.config_path = dir / "config.json";
    model.config = nlohmann::json{{"model_type", "bert"}};
    model.weights = {dir / "model.safetensors"};
    slots = *snapshot_file_slots(model);
  }
  ~Checkpoint() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Checkpoint& checkpoint() {
  static Checkpoint c;
  return c;
}

void BM_Estimate(benchmark::State& state) {
  auto& c = checkpoint();
  for (auto _ : state) {
    auto r = estimate_residency(false, c.model.weights, c.model.config, c.model.model_id);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Estimate)->Unit(benchmark::kMillisecond);

void BM_ContentDigest(benchmark::State& state) {
  auto& c = checkpoint();
  auto size = fs::file_size(c.model.weights[0]);
  for (auto _ : state) {
    auto d = content_digest(c.model.model_id, c.slots);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ContentDigest)->Unit(benchmark::kMillisecond);

// The anchor: reading the file whole, as `cat` does.
void BM_CatFile(benchmark::State& state) {
  auto& c = checkpoint();
  std::vector<char> buf(1 << 20);
  auto size = fs::file_size(c.model.weights[0]);
  for (auto _ : state) {
    int fd = ::open(c.model.weights[0].c_str(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) benchmark::ClobberMemory();
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CatFile)->Unit(benchmark::kMillisecond);

// A warm load: open and check the header, then copy every tensor out of
// the mapping, as a loader filling its own tensors does.
void BM_WarmLoad(benchmark::State& state) {
  auto& c = checkpoint();
  std::vector<std::uint8_t> dst(kFloats * sizeof(float));
  auto size = fs::file_size(c.model.weights[0]);
  for (auto _ : state) {
    auto f = SafetensorsFile::open(c.model.weights[0]);
    for (const auto& t : f->header().tensors) {
      auto bytes = f->data(t);
      std::memcpy(dst.data(), bytes.data(), bytes.size());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WarmLoad)->Unit(benchmark::kMillisecond);

struct Runner : ModelRunner {};

void BM_MemoHit(benchmark::State& state) {
  auto& c = checkpoint();
  auto fingerprints = *fingerprint_file_slots(c.model.model_id, c.slots);
  LoadedMemo memo(16);
  auto signal = std::make_shared<tavro::concurrency::ReleaseSignal>();
  CacheKey key{c.model.model_id, -1, ModelTask::TextEmbedding};
  auto loader = [&]() -> tavro::Result<LoadedEntry> {
    return LoadedEntry{std::make_shared<Runner>(), std::make_shared<std::atomic<std::uint64_t>>(0),
                       nullptr, signal, 0};
  };
  auto fresh = [&](const LoadedEntry&) { return diff_file_slots(fingerprints); };
  (void)memo.get_or_load(key, loader, fresh);
  for (auto _ : state) {
    auto h = memo.get_or_load(key, loader, fresh);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_MemoHit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
