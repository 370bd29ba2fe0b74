// The encoder building blocks against the plain libtorch composition of the
// same tensors, each pair in one run:
//  - the LoRA linear forward and backward (4096 tokens, 768 -> 768, rank 8)
//    against x W^T + b + s (x A^T) B^T with autograd;
//  - the attention the cascade picks at batch 32, sequence 128, 12 heads of
//    64, on 1 and 16 threads, against softmax(q k^T / 8 + mask) v, and the
//    eager composition on its own;
//  - the kept-Q4_K linear at batch 64, 768 -> 3072, against sgemm on the
//    dequantised weight.

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <torch/csrc/autograd/autograd.h>

#include <memory>
#include <random>

#include "encoders/attention.h"
#include "kernels/ops/ops.h"
#include "kernels/testing/random_blocks.h"
#include "lora/lora_linear.h"

namespace {

using namespace tavro;

constexpr std::int64_t kTokens = 4096, kWidth = 768, kRank = 8;

struct LoraFixture {
  std::shared_ptr<lora::VarMap> vars = std::make_shared<lora::VarMap>();
  at::Tensor w = at::randn({kWidth, kWidth}) * 0.02;
  at::Tensor b = at::randn({kWidth});
  at::Tensor x = at::randn({kTokens, kWidth});
  std::optional<lora::LoraLinear> layer;
  LoraFixture() {
    lora::ParamBuilder builder(lora::var_map_store(vars), at::kFloat, at::kCPU);
    auto made = lora::LoraLinear::create(lora::FrozenBase(lora::PlainLinear{w, b}),
                                         {kRank, false, true, false, 16.0, 0.0f, 1, 2}, *vars,
                                         builder.push("bench"));
    if (!made) std::abort();
    layer.emplace(std::move(*made));
  }
};

void BM_LoraLinearForwardBackward(benchmark::State& state) {
  at::set_num_threads(1);
  LoraFixture f;
  at::Tensor g = at::randn({kTokens, kWidth});
  for (auto _ : state) {
    auto y = f.layer->forward(f.x);
    if (!y) std::abort();
    auto grads = torch::autograd::grad({*y}, {f.layer->lora_a(), f.layer->lora_b()}, {g});
    benchmark::DoNotOptimize(grads[0].data_ptr());
  }
}
BENCHMARK(BM_LoraLinearForwardBackward)->Unit(benchmark::kMillisecond);

void BM_LoraPlainComposition(benchmark::State& state) {
  at::set_num_threads(1);
  LoraFixture f;
  at::Tensor a = f.layer->lora_a().detach().clone().set_requires_grad(true);
  at::Tensor bm = f.layer->lora_b().detach().clone().set_requires_grad(true);
  at::Tensor g = at::randn({kTokens, kWidth});
  double s = f.layer->scaling();
  for (auto _ : state) {
    at::Tensor y = at::matmul(f.x, f.w.t()) + f.b + at::matmul(at::matmul(f.x, a.t()), bm.t()) * s;
    auto grads = torch::autograd::grad({y}, {a, bm}, {g});
    benchmark::DoNotOptimize(grads[0].data_ptr());
  }
}
BENCHMARK(BM_LoraPlainComposition)->Unit(benchmark::kMillisecond);

constexpr std::int64_t kBatch = 32, kSeq = 128, kHeads = 12, kHeadDim = 64;

struct AttentionFixture {
  at::Tensor qkv = at::randn({kBatch, kSeq, 3 * kHeads* kHeadDim});
  at::Tensor mask;
  AttentionFixture() {
    at::Tensor keep = at::ones({kBatch, kSeq});
    keep.narrow(1, 100, 28).fill_(0);
    mask = (keep * 10000 - 10000).reshape({kBatch, 1, 1, kSeq});
  }
};

void BM_AttentionCascade(benchmark::State& state) {
  at::set_num_threads(static_cast<int>(state.range(0)));
  AttentionFixture f;
  encoders::AttentionTrace trace;
  for (auto _ : state) {
    auto y = encoders::encoder_attention(f.qkv, kHeads, f.mask, 0, &trace);
    if (!y) std::abort();
    benchmark::DoNotOptimize(y->data_ptr());
  }
  state.SetLabel(std::string(encoders::to_string(trace.path)));
}
BENCHMARK(BM_AttentionCascade)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_AttentionEager(benchmark::State& state) {
  at::set_num_threads(static_cast<int>(state.range(0)));
  AttentionFixture f;
  for (auto _ : state) {
    auto y = encoders::eager_attention(f.qkv, kBatch, kSeq, kHeads, kHeadDim, f.mask, std::nullopt,
                                       nullptr, false, 0);
    if (!y) std::abort();
    benchmark::DoNotOptimize(y->data_ptr());
  }
}
BENCHMARK(BM_AttentionEager)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_AttentionPlainLibtorch(benchmark::State& state) {
  at::set_num_threads(static_cast<int>(state.range(0)));
  AttentionFixture f;
  std::int64_t hidden = kHeads * kHeadDim;
  for (auto _ : state) {
    auto plane = [&](std::int64_t k) {
      return f.qkv.narrow(-1, k * hidden, hidden)
          .reshape({kBatch, kSeq, kHeads, kHeadDim})
          .transpose(1, 2);
    };
    at::Tensor scores = at::matmul(plane(0), plane(1).transpose(-2, -1)) / 8.0 + f.mask;
    at::Tensor out = at::matmul(at::softmax(scores, -1), plane(2));
    at::Tensor y = out.transpose(1, 2).reshape({kBatch, kSeq, hidden});
    benchmark::DoNotOptimize(y.data_ptr());
  }
}
BENCHMARK(BM_AttentionPlainLibtorch)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

constexpr std::int64_t kQIn = 768, kQOut = 3072, kQBatch = 64;

std::shared_ptr<const kernels::QuantizedWeight> q4k_weight() {
  const auto& layout = kernels::block_layout(kernels::BlockFormat::Q4K);
  std::mt19937 rng(1);
  auto w = kernels::make_quantized_weight(
      kernels::BlockFormat::Q4K, {kQOut, kQIn},
      kernels::testing::random_blocks(kernels::BlockFormat::Q4K,
                                      kQOut * kQIn / layout.block_elements, rng, 10, 13));
  if (!w) std::abort();
  return std::make_shared<const kernels::QuantizedWeight>(std::move(*w));
}

void BM_QuantizedLinearQ4K(benchmark::State& state) {
  at::set_num_threads(1);
  auto q = lora::QuantizedLinear::create(q4k_weight(), std::nullopt);
  if (!q) std::abort();
  lora::FrozenBase base(std::move(*q));
  at::Tensor x = at::randn({kQBatch, kQIn});
  for (auto _ : state) {
    auto y = base.forward(x);
    if (!y) std::abort();
    benchmark::DoNotOptimize(y->data_ptr());
  }
}
BENCHMARK(BM_QuantizedLinearQ4K)->Unit(benchmark::kMillisecond);

void BM_SgemmDequantisedQ4K(benchmark::State& state) {
  at::set_num_threads(1);
  auto dense = kernels::dequantize_weight(*q4k_weight());
  if (!dense) std::abort();
  at::Tensor w = *dense;
  at::Tensor x = at::randn({kQBatch, kQIn});
  for (auto _ : state) {
    at::Tensor y = at::matmul(x, w.t());
    benchmark::DoNotOptimize(y.data_ptr());
  }
}
BENCHMARK(BM_SgemmDequantisedQ4K)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
