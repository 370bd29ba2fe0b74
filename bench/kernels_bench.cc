// Each fused CPU op against its eager composition of tensor-library
// operations on the same inputs, in the same run. The ratio eager/fused of
// the two timings of a pair is the figure that matters: at or above 1.0 the
// fused CPU path is worth admitting.

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <fmt/format.h>

#include "kernels/ops/ops.h"

namespace {

using namespace tavro::kernels;

at::Tensor input(at::IntArrayRef sizes, std::uint64_t seed) {
  at::Generator gen = at::detail::createCPUGenerator(seed);
  return at::randn(sizes, gen);
}

template <typename R>
void must(const R& r) {
  if (!r) {
    fmt::print(stderr, "kernels bench: {}\n", r.error().display());
    std::abort();
  }
}

// Rows of a BERT-base encoder at batch 32, sequence 128.
constexpr std::int64_t kTokens = 32 * 128;
constexpr std::int64_t kHidden = 768;

void BM_LayerNormFused(benchmark::State& state) {
  at::Tensor x = input({kTokens, kHidden}, 1), gamma = input({kHidden}, 2);
  for (auto _ : state) {
    auto y = apply_layer_norm(x, gamma, {1e-12, false});
    must(y);
    benchmark::DoNotOptimize(y->data_ptr());
  }
}
void BM_LayerNormEager(benchmark::State& state) {
  at::Tensor x = input({kTokens, kHidden}, 1), gamma = input({kHidden}, 2);
  for (auto _ : state) {
    auto y = eager_layer_norm(x, gamma, std::nullopt, 1e-12);
    must(y);
    benchmark::DoNotOptimize(y->data_ptr());
  }
}

void BM_SoftmaxFused(benchmark::State& state) {
  at::Tensor s = input({32, 12, 128, 128}, 3), mask = input({32, 1, 1, 128}, 4);
  for (auto _ : state) {
    auto y = apply_softmax_scaled(s, mask, {0.125f, false});
    must(y);
    benchmark::DoNotOptimize(y->data_ptr());
  }
}
void BM_SoftmaxEager(benchmark::State& state) {
  at::Tensor s = input({32, 12, 128, 128}, 3), mask = input({32, 1, 1, 128}, 4);
  for (auto _ : state) {
    auto y = eager_softmax(s, mask, 8.0, false);
    must(y);
    benchmark::DoNotOptimize(y->data_ptr());
  }
}

void BM_GeluFused(benchmark::State& state) {
  at::Tensor x = input({kTokens, 3072}, 5);
  for (auto _ : state) {
    auto y = apply_gelu_erf(x);
    must(y);
    benchmark::DoNotOptimize(y->data_ptr());
  }
}
void BM_GeluEager(benchmark::State& state) {
  at::Tensor x = input({kTokens, 3072}, 5);
  for (auto _ : state) benchmark::DoNotOptimize(at::gelu(x).data_ptr());
}

void BM_GegluFused(benchmark::State& state) {
  at::Tensor wi = input({kTokens, 2 * 1152}, 6);
  for (auto _ : state) {
    auto y = apply_geglu(wi, {});
    must(y);
    benchmark::DoNotOptimize(y->data_ptr());
  }
}
void BM_GegluEager(benchmark::State& state) {
  at::Tensor wi = input({kTokens, 2 * 1152}, 6);
  for (auto _ : state) {
    auto y = eager_geglu(wi);
    must(y);
    benchmark::DoNotOptimize(y->data_ptr());
  }
}

void BM_RopeFused(benchmark::State& state) {
  at::Tensor x = input({32, 12, 128, 64}, 7), a = input({128, 64}, 8);
  at::Tensor cos = a.cos(), sin = a.sin();
  for (auto _ : state) {
    auto y = apply_rope(x, cos, sin, false);
    must(y);
    benchmark::DoNotOptimize(y->data_ptr());
  }
}
void BM_RopeEager(benchmark::State& state) {
  at::Tensor x = input({32, 12, 128, 64}, 7), a = input({128, 64}, 8);
  at::Tensor cos = a.cos(), sin = a.sin();
  for (auto _ : state) {
    auto y = eager_rope(x, cos, sin, false);
    must(y);
    benchmark::DoNotOptimize(y->data_ptr());
  }
}

// Attention at [batch 32, heads 12, seq 128, head_dim 64].
void BM_AttentionFused(benchmark::State& state) {
  at::Tensor qkv = input({32, 128, 3, 12, 64}, 9), mask = input({32, 1, 1, 128}, 10);
  auto op = attention_block_scale(0.125f, false, false);
  must(op);
  for (auto _ : state) {
    auto y = apply_attention_block(qkv, at::Tensor(), mask, *op);
    must(y);
    benchmark::DoNotOptimize(y->data_ptr());
  }
}
void BM_AttentionEager(benchmark::State& state) {
  at::Tensor qkv = input({32, 128, 3, 12, 64}, 9), mask = input({32, 1, 1, 128}, 10);
  for (auto _ : state) {
    at::Tensor q = qkv.select(2, 0).transpose(1, 2), k = qkv.select(2, 1).transpose(1, 2);
    at::Tensor v = qkv.select(2, 2).transpose(1, 2);
    at::Tensor p = at::softmax(at::matmul(q * 0.125, k.transpose(-1, -2)) + mask, -1);
    at::Tensor y = at::matmul(p, v).transpose(1, 2).reshape({32, 128, 768});
    benchmark::DoNotOptimize(y.data_ptr());
  }
}

BENCHMARK(BM_LayerNormFused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerNormEager)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftmaxFused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftmaxEager)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeluFused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeluEager)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GegluFused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GegluEager)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RopeFused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RopeEager)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttentionFused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttentionEager)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
