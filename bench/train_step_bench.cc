// One optimizer step of a fine-tune, clip then AdamW, over a MiniLM-sized set
// of 22M f32 parameters, against the plain libtorch composition
// (clip_grad_norm_ + torch::optim::AdamW) on the same tensors in the same
// run. The ratio ours/anchor is the figure that matters. A plain copy of the
// same bytes gives the machine's copy bandwidth to read the GB/s against.

#include <benchmark/benchmark.h>

// clip_grad.h uses torch::Tensor without declaring it.
#include <torch/types.h>

#include <torch/nn/utils/clip_grad.h>
#include <torch/optim/adamw.h>

#include <fmt/format.h>

#include "ai/fine_tune/optimizer/adamw.h"
#include "ai/fine_tune/optimizer/clip_and_step.h"

namespace {

using namespace tavro::fine_tune;

// The shapes of a 6-layer, 384-wide encoder with a 30522-token vocabulary.
std::vector<std::vector<std::int64_t>> minilm_shapes() {
  std::vector<std::vector<std::int64_t>> out{{30522, 384}, {512, 384}};
  for (int layer = 0; layer < 6; ++layer) {
    for (int i = 0; i < 4; ++i) out.push_back({384, 384});
    out.push_back({1536, 384});
    out.push_back({384, 1536});
  }
  return out;
}

struct Set {
  std::vector<torch::Tensor> params;
  std::vector<torch::Tensor> grads;
  std::int64_t elements = 0;
};

Set make_set() {
  torch::manual_seed(11);
  Set s;
  for (const auto& shape : minilm_shapes()) {
    s.params.push_back(torch::randn(shape));
    s.grads.push_back(torch::randn(shape));
    s.elements += s.params.back().numel();
  }
  return s;
}

constexpr AdamwSettings kSettings{2e-4, 0.9, 0.999, 1e-8, 0.01};

void BM_OursClipAndAdamW(benchmark::State& state) {
  Set s = make_set();
  auto opt = AdamW::make(s.params, kSettings);
  if (!opt) std::abort();
  GradientStore grads;
  for (std::size_t i = 0; i < s.params.size(); ++i) grads.set(s.params[i], s.grads[i]);
  std::uint64_t step = 1;
  for (auto _ : state) {
    GradientStore g = grads;
    auto st = clip_and_step(*opt, s.params, g, 50, 1.0, {step++, false});
    if (!st) {
      fmt::print(stderr, "train step bench: {}\n", st.error().display());
      std::abort();
    }
  }
  state.SetBytesProcessed(state.iterations() * s.elements * 4 * 4);
  state.counters["params_M"] = static_cast<double>(s.elements) / 1e6;
}

void BM_AnchorLibtorch(benchmark::State& state) {
  Set s = make_set();
  for (std::size_t i = 0; i < s.params.size(); ++i) {
    s.params[i].set_requires_grad(true);
    s.params[i].mutable_grad() = s.grads[i];
  }
  torch::optim::AdamW opt(s.params, torch::optim::AdamWOptions(kSettings.learning_rate)
                                        .betas({kSettings.beta1, kSettings.beta2})
                                        .eps(kSettings.eps)
                                        .weight_decay(kSettings.weight_decay));
  for (auto _ : state) {
    torch::nn::utils::clip_grad_norm_(s.params, 1.0);
    opt.step();
  }
  state.SetBytesProcessed(state.iterations() * s.elements * 4 * 4);
}

// Read and write the bytes of one parameter set: the copy bandwidth.
void BM_CopyBandwidth(benchmark::State& state) {
  Set s = make_set();
  std::vector<torch::Tensor> dst;
  for (const auto& p : s.params) dst.push_back(torch::empty_like(p));
  for (auto _ : state)
    for (std::size_t i = 0; i < dst.size(); ++i) dst[i].copy_(s.params[i]);
  state.SetBytesProcessed(state.iterations() * s.elements * 4 * 2);
}

BENCHMARK(BM_OursClipAndAdamW)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnchorLibtorch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
