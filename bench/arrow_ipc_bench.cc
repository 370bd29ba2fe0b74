// IPC encode and decode throughput of a 1M-row batch (Int64, Utf8,
// FixedSizeList<Float32, 384>) against a plain memcpy of the same number of
// bytes. Each benchmark reports bytes per second over the encoded body size,
// so the ratios read straight off the output.
#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/arrow/arrow.h"
#include "platform/arrow/ipc.h"

namespace {

using namespace tavro::arrow;

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int32_t kWidth = 384;

const RecordBatch& batch() {
  static RecordBatch b = [] {
    PrimitiveBuilder<std::int64_t> ids(int64());
    BinaryBuilder names(utf8());
    std::vector<float> vec(static_cast<std::size_t>(kRows) * kWidth);
    for (std::int64_t i = 0; i < kRows; ++i) {
      ids.append(i);
      names.append("row-" + std::to_string(i));
    }
    for (std::size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<float>(i % 1000) * 0.001f;
    auto s = schema({field("id", int64(), false), field("name", utf8(), false),
                     field("vector", embedding_type(kWidth), false)});
    return *RecordBatch::make(s,
                              {*ids.finish(), *names.finish(), *make_embedding_array(kWidth, vec)});
  }();
  return b;
}

const std::string& encoded() {
  static std::string s = *ipc::encode_stream(batch().schema(), std::span(&batch(), 1));
  return s;
}

void BM_IpcEncode(benchmark::State& state) {
  const auto& b = batch();
  for (auto _ : state) {
    auto s = ipc::encode_stream(b.schema(), std::span(&b, 1));
    benchmark::DoNotOptimize(s->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded().size()));
}

// Decoding from one buffer: arrays point into it, every offset is checked.
void BM_IpcDecode(benchmark::State& state) {
  const auto& bytes = encoded();
  auto buf = std::make_shared<Buffer>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      static_cast<std::int64_t>(bytes.size()), nullptr);
  for (auto _ : state) {
    auto r = ipc::StreamReader::open(buf);
    auto b = r->next();
    benchmark::DoNotOptimize((*b)->num_rows());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Decoding from bytes the reader must first copy (as from a socket buffer).
void BM_IpcDecodeCopying(benchmark::State& state) {
  const auto& bytes = encoded();
  for (auto _ : state) {
    auto c =
        ipc::decode_stream({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    benchmark::DoNotOptimize(c->batches.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const auto& bytes = encoded();
  std::string dst(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// memcpy into fresh memory, as the encoder does (it allocates its output).
void BM_MemcpyFresh(benchmark::State& state) {
  const auto& bytes = encoded();
  for (auto _ : state) {
    std::string dst(bytes.size(), '\0');
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IpcDecodeCopying)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
