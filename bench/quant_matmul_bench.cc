// The quantized matmul at [rows, 768] x [768, 3072] against its anchors in
// the same run:
//  - the f32 product at::matmul with the dense weight, at every batch size;
//  - memory bandwidth, from a large tensor copy: the GEMV (one row) reads
//    the weight once, so its bytes per second over the copy's is the share
//    of bandwidth it reaches.
//  - the GEMV's own roads side by side: the input kept in f32 (each block
//    widened against it) and the input quantised to int8 on each
//    instruction set this processor has, the fastest of which the op takes.
// The GEMV cycles through enough weights (> 64 MiB) that each call streams
// its weight from memory rather than from cache. The copy and the op run on
// the whole pool and on one thread (the last argument: 0 the pool, else the
// thread count); rates are over wall time, as the work is spread over threads.

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <fmt/format.h>

#include <memory>
#include <random>
#include <vector>

#include <ATen/Parallel.h>

#include "kernels/ops/ops.h"
#include "kernels/quant_dot.h"
#include "kernels/testing/random_blocks.h"

namespace {

using namespace tavro::kernels;

constexpr std::int64_t kIn = 768;
constexpr std::int64_t kOut = 3072;

std::vector<std::shared_ptr<const QuantizedWeight>> weights(BlockFormat format) {
  const auto& layout = block_layout(format);
  const std::uint64_t bytes = kOut * kIn / layout.block_elements * layout.block_bytes;
  const std::size_t count = (std::size_t{64} << 20) / bytes + 1;
  std::mt19937 rng(1);
  std::vector<std::shared_ptr<const QuantizedWeight>> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto w = make_quantized_weight(
        format, {kOut, kIn},
        testing::random_blocks(format, kOut * kIn / layout.block_elements, rng, 10, 13));
    if (!w) std::abort();
    out.push_back(std::make_shared<const QuantizedWeight>(std::move(*w)));
  }
  return out;
}

at::Tensor input(std::int64_t rows) {
  at::Generator gen = at::detail::createCPUGenerator(7);
  return at::randn({rows, kIn}, gen);
}

// Sets the pool's thread count for one benchmark and restores it after.
class Threads {
 public:
  explicit Threads(std::int64_t count) {
    pool();
    if (count > 0) at::set_num_threads(static_cast<int>(count));
  }
  ~Threads() { at::set_num_threads(pool()); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

 private:
  // The pool's size before any benchmark changed it.
  static int pool() {
    static const int size = at::get_num_threads();
    return size;
  }
};

void BM_CopyBandwidth(benchmark::State& state) {
  Threads threads(state.range(0));
  at::Tensor src = at::ones({std::int64_t{64} << 20});  // 256 MiB
  at::Tensor dst = at::empty_like(src);
  for (auto _ : state) {
    dst.copy_(src);
    benchmark::DoNotOptimize(dst.data_ptr());
  }
  // Bytes read plus bytes written.
  state.SetBytesProcessed(state.iterations() * 2 * src.numel() * 4);
}

const std::vector<std::shared_ptr<const QuantizedWeight>>& weights_of(BlockFormat format) {
  static auto q8 = weights(BlockFormat::Q8_0);
  static auto q4k = weights(BlockFormat::Q4K);
  return format == BlockFormat::Q8_0 ? q8 : q4k;
}

void quant(benchmark::State& state, BlockFormat format) {
  const auto& ws = weights_of(format);
  Threads threads(state.range(1));
  at::Tensor x = input(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    auto y = quantized_matmul(x, *ws[i++ % ws.size()]);
    if (!y) {
      fmt::print(stderr, "quant bench: {}\n", y.error().display());
      std::abort();
    }
    benchmark::DoNotOptimize(y->data_ptr());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ws[0]->blocks.size()));
}

// One input row through one road; range(0) is the format, range(1) the road:
// -1 the f32 input, otherwise the instruction set of the int8 products.
void BM_GemvRoad(benchmark::State& state) {
  const auto format = static_cast<BlockFormat>(state.range(0));
  const auto road = state.range(1);
  if (road >= 0 && static_cast<DotIsa>(road) > best_dot_isa()) {
    state.SkipWithError("instruction set not available");
    return;
  }
  const auto& ws = weights_of(format);
  at::Tensor x = input(1);
  const float* xs = x.data_ptr<float>();
  std::vector<float> y(kOut);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& w = *ws[i++ % ws.size()];
    const auto row_bytes = static_cast<std::size_t>(w.row_bytes());
    std::optional<QuantizedInput> q;
    if (road >= 0) q = quantize_input(format, std::span(xs, kIn));
    at::parallel_for(0, kOut, 64, [&](std::int64_t begin, std::int64_t end) {
      if (road >= 0) {
        dot_quantized_rows(
            static_cast<DotIsa>(road),
            std::span(w.blocks.data() + begin * row_bytes, (end - begin) * row_bytes), *q,
            std::span(y.data() + begin, end - begin));
        return;
      }
      for (std::int64_t o = begin; o < end; ++o) {
        std::span<const std::uint8_t> bytes(w.blocks.data() + o * row_bytes, row_bytes);
        y[o] = dot_blocks(format, bytes, xs);
      }
    });
    benchmark::DoNotOptimize(y.data());
  }
  state.SetLabel(road < 0 ? "f32 input" : std::string(dot_isa_name(static_cast<DotIsa>(road))));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ws[0]->blocks.size()));
}

void BM_QuantQ8_0(benchmark::State& state) {
  quant(state, BlockFormat::Q8_0);
}
void BM_QuantQ4K(benchmark::State& state) {
  quant(state, BlockFormat::Q4K);
}

void BM_DenseF32(benchmark::State& state) {
  at::Generator gen = at::detail::createCPUGenerator(3);
  at::Tensor w = at::randn({kOut, kIn}, gen);
  at::Tensor x = input(state.range(0));
  for (auto _ : state) {
    at::Tensor y = at::matmul(x, w.t());
    benchmark::DoNotOptimize(y.data_ptr());
  }
  state.SetBytesProcessed(state.iterations() * kOut * kIn * 4);
}

}  // namespace

BENCHMARK(BM_CopyBandwidth)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuantQ8_0)
    ->ArgsProduct({{1, 8, 64, 512}, {0}})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuantQ4K)
    ->ArgsProduct({{1, 8, 64, 512}, {0}})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GemvRoad)
    ->ArgsProduct({{static_cast<int>(BlockFormat::Q8_0), static_cast<int>(BlockFormat::Q4K)},
                   {-1, 0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DenseF32)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Arg(512)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
