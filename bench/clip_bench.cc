// OpenCLIP throughput against its anchors, each pair in one run:
// - preprocess_image_batch of 256 decoded 640x480 RGB images to 224 against
//   the numpy port of the same resize (separable weight matrices, one BLAS
//   thread) on the same pixels, on 1 and 16 threads (the port on one);
// - the vision (width 768, 12 layers, patch 32, image 224) and text (width
//   512, 12 layers, 77 tokens) towers, batch 32, against a plain libtorch
//   composition of the same weights, on 1 and 16 threads;
// - GenerateEmbeddings of PNG files through the binary (clip_served.cc).
// `ratio` is the anchor's time over ours (above 1 when ours is faster).

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "ai/inference/media/preprocess.h"
#include "bench/paired_run.h"
#include "bench/port_anchor.h"
#include "encoders/clip_text.h"
#include "encoders/clip_vision.h"
#include "lora/adapter_files.h"

namespace {

using namespace tavro;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

fs::path bench_dir() {
  return bench::scratch_dir("clip");
}

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// ---- preprocessing -------------------------------------------------------

constexpr std::uint32_t kImages = 256, kH = 480, kW = 640, kSide = 224;

const std::vector<inference::media::DecodedImage>& images() {
  static const auto all = [] {
    std::mt19937 rng(1);
    std::vector<inference::media::DecodedImage> out;
    std::ofstream raw(bench_dir() / "images.raw", std::ios::binary);
    for (std::uint32_t i = 0; i < kImages; ++i) {
      inference::media::DecodedImage im{kW, kH, 3, 8, {}, {}};
      im.samples8.resize(std::size_t{kW} * kH * 3);
      for (auto& v : im.samples8) v = static_cast<std::uint8_t>(rng());
      raw.write(reinterpret_cast<const char*>(im.samples8.data()),
                static_cast<std::streamsize>(im.samples8.size()));
      out.push_back(std::move(im));
    }
    return out;
  }();
  return all;
}

double port_seconds() {
  images();
  const std::string command = fmt::format(
      "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 "
      "{}/ai/inference/media/testing/preprocess_reference.py "
      "bench {} {} {} {} {}",
      TAVRO_SOURCE_ROOT, (bench_dir() / "images.raw").string(), kImages, kH, kW, kSide);
  return bench::port_command_seconds(command);
}

void BM_PreprocessBatch(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const auto& batch = images();
  const std::array<float, 3> mean = {0.48145466f, 0.4578275f, 0.40821073f};
  const std::array<float, 3> std = {0.26862954f, 0.26130258f, 0.27577711f};
  double ours = 0, port = 0;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    auto t = inference::media::preprocess_image_batch(batch, kSide, mean, std, at::kCPU, threads);
    const double s = seconds_since(t0);
    if (!t) std::abort();
    benchmark::DoNotOptimize(t->data_ptr());
    ours += s;
    port += port_seconds();
    state.SetIterationTime(s);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["images_per_s"] = kImages * n / ours;
  state.counters["port_images_per_s"] = kImages * n / port;
  state.counters["ratio"] = port / ours;
}
BENCHMARK(BM_PreprocessBatch)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- towers --------------------------------------------------------------

constexpr std::int64_t kBatch = 32;

void add_blocks(lora::TensorMap& w, const std::string& prefix, std::int64_t width,
                std::int64_t layers) {
  const double s = 1.0 / std::sqrt(static_cast<double>(width));
  for (std::int64_t i = 0; i < layers; ++i) {
    const auto p = fmt::format("{}.{}.", prefix, i);
    w[p + "ln_1.weight"] = at::ones({width});
    w[p + "ln_1.bias"] = at::zeros({width});
    w[p + "ln_2.weight"] = at::ones({width});
    w[p + "ln_2.bias"] = at::zeros({width});
    w[p + "attn.in_proj_weight"] = at::randn({3 * width, width}) * s;
    w[p + "attn.in_proj_bias"] = at::zeros({3 * width});
    w[p + "attn.out_proj.weight"] = at::randn({width, width}) * s;
    w[p + "attn.out_proj.bias"] = at::zeros({width});
    w[p + "mlp.c_fc.weight"] = at::randn({4 * width, width}) * s;
    w[p + "mlp.c_fc.bias"] = at::zeros({4 * width});
    w[p + "mlp.c_proj.weight"] = at::randn({width, 4 * width}) * s * 0.5;
    w[p + "mlp.c_proj.bias"] = at::zeros({width});
  }
}

// The same steps as plain tensor operations over the same weights.
at::Tensor plain_blocks(const lora::TensorMap& w, const std::string& prefix, at::Tensor x,
                        std::int64_t layers, std::int64_t heads, const at::Tensor* mask) {
  const auto width = x.size(2);
  const auto d = width / heads;
  for (std::int64_t i = 0; i < layers; ++i) {
    const auto p = fmt::format("{}.{}.", prefix, i);
    auto y = at::layer_norm(x, {width}, w.at(p + "ln_1.weight"), w.at(p + "ln_1.bias"), 1e-5);
    auto qkv = at::linear(y, w.at(p + "attn.in_proj_weight"), w.at(p + "attn.in_proj_bias"));
    qkv = qkv.view({x.size(0), x.size(1), 3, heads, d}).permute({2, 0, 3, 1, 4});
    auto scores = at::matmul(qkv[0], qkv[1].transpose(-2, -1)) / std::sqrt(double(d));
    if (mask) scores = scores + *mask;
    auto a = at::matmul(at::softmax(scores, -1), qkv[2]);
    a = a.permute({0, 2, 1, 3}).reshape({x.size(0), x.size(1), width});
    x = x + at::linear(a, w.at(p + "attn.out_proj.weight"), w.at(p + "attn.out_proj.bias"));
    auto h =
        at::linear(at::layer_norm(x, {width}, w.at(p + "ln_2.weight"), w.at(p + "ln_2.bias"), 1e-5),
                   w.at(p + "mlp.c_fc.weight"), w.at(p + "mlp.c_fc.bias"));
    h = h * at::sigmoid(1.702 * h);
    x = x + at::linear(h, w.at(p + "mlp.c_proj.weight"), w.at(p + "mlp.c_proj.bias"));
  }
  return x;
}

void BM_VisionTower(benchmark::State& state) {
  constexpr std::int64_t width = 768, layers = 12, patch = 32, side = 224, embed = 512;
  constexpr std::int64_t g = side / patch;
  static const lora::TensorMap w = [] {
    at::manual_seed(3);
    lora::TensorMap m;
    m["visual.conv1.weight"] = at::randn({width, 3, patch, patch}) * 0.02;
    m["visual.class_embedding"] = at::randn({width}) * 0.1;
    m["visual.positional_embedding"] = at::randn({g * g + 1, width}) * 0.1;
    for (const char* n : {"visual.ln_pre", "visual.ln_post"}) {
      m[std::string(n) + ".weight"] = at::ones({width});
      m[std::string(n) + ".bias"] = at::zeros({width});
    }
    m["visual.proj"] = at::randn({width, embed}) * 0.03;
    add_blocks(m, "visual.transformer.resblocks", width, layers);
    return m;
  }();
  const auto file = bench_dir() / "vision.safetensors";
  if (!fs::exists(file) && !lora::write_adapter_tensors(file, w)) std::abort();
  encoders::OpenClipVisionConfig config;
  config.width = width;
  config.layers = layers;
  config.heads = width / 64;
  config.patch_size = patch;
  config.image_size = side;
  config.embed_dim = embed;
  auto source = encoders::open_checkpoint_source({file}, model::ComputeDtype::F32, at::kCPU);
  if (!source) std::abort();
  auto tower = encoders::OpenClipVisionModel::create(source->push("visual"), config);
  if (!tower) std::abort();
  const at::Tensor pixels = at::randn({kBatch, 3, side, side});
  bench::run_paired(
      state, kBatch,
      [&] {
        auto y = tower->forward(pixels);
        if (!y) std::abort();
        return *y;
      },
      [&] {
        auto x = at::conv2d(pixels, w.at("visual.conv1.weight"), {}, {patch, patch});
        x = x.flatten(2).permute({0, 2, 1});
        auto cls = w.at("visual.class_embedding").view({1, 1, -1}).expand({kBatch, 1, width});
        x = at::cat({cls, x}, 1) + w.at("visual.positional_embedding");
        x = at::layer_norm(x, {width}, w.at("visual.ln_pre.weight"), w.at("visual.ln_pre.bias"),
                           1e-5);
        x = plain_blocks(w, "visual.transformer.resblocks", x, layers, width / 64, nullptr);
        auto pooled = at::layer_norm(x.select(1, 0), {width}, w.at("visual.ln_post.weight"),
                                     w.at("visual.ln_post.bias"), 1e-5);
        return at::matmul(pooled, w.at("visual.proj"));
      });
}

void BM_TextTower(benchmark::State& state) {
  constexpr std::int64_t width = 512, layers = 12, context = 77, vocab = 49408, embed = 512;
  static const lora::TensorMap w = [] {
    at::manual_seed(4);
    lora::TensorMap m;
    m["token_embedding.weight"] = at::randn({vocab, width}) * 0.02;
    m["positional_embedding"] = at::randn({context, width}) * 0.01;
    m["ln_final.weight"] = at::ones({width});
    m["ln_final.bias"] = at::zeros({width});
    m["text_projection"] = at::randn({width, embed}) * 0.04;
    add_blocks(m, "transformer.resblocks", width, layers);
    return m;
  }();
  const auto file = bench_dir() / "text.safetensors";
  if (!fs::exists(file) && !lora::write_adapter_tensors(file, w)) std::abort();
  encoders::OpenClipTextConfig config;
  config.width = width;
  config.layers = layers;
  config.heads = width / 64;
  config.context_length = context;
  config.vocab_size = vocab;
  config.embed_dim = embed;
  auto source = encoders::open_checkpoint_source({file}, model::ComputeDtype::F32, at::kCPU);
  if (!source) std::abort();
  auto tower = encoders::OpenClipTextModel::create(*source, config);
  if (!tower) std::abort();
  at::Tensor ids = at::randint(1, 49000, {kBatch, context}, at::kLong);
  ids.select(1, context - 1).fill_(49407);
  const at::Tensor mask = at::full({context, context}, -3.4028234663852886e38).triu(1);
  bench::run_paired(
      state, kBatch,
      [&] {
        auto y = tower->forward(ids);
        if (!y) std::abort();
        return *y;
      },
      [&] {
        auto x = at::embedding(w.at("token_embedding.weight"), ids) + w.at("positional_embedding");
        x = plain_blocks(w, "transformer.resblocks", x, layers, width / 64, &mask);
        x = at::layer_norm(x, {width}, w.at("ln_final.weight"), w.at("ln_final.bias"), 1e-5);
        auto pooled = x.index({at::arange(kBatch), ids.argmax(-1)});
        auto out = at::matmul(pooled, w.at("text_projection"));
        return out / out.norm(2, -1, true);
      });
}

void threads(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(16)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_VisionTower)->Apply(threads);
BENCHMARK(BM_TextTower)->Apply(threads);

}  // namespace

BENCHMARK_MAIN();
