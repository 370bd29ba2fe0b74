// Sentence-embedding throughput of the three text towers against a plain
// libtorch composition of the same weights (linear, layer_norm, softmax,
// gelu on the same tensors, mean pooling), each pair in one run: 6 layers,
// 384 wide, 6 heads of 64, batch 32, sequence 128 (rows of 64 to 128 real
// tokens), on 1, 4 and 16 threads. The towers should be at least as fast
// as their plain composition.
//
// Then the peak memory of ModernBERT forwards over 50 distinct lengths,
// against the peak of one forward at the longest of them, both from the
// same baseline.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "encoders/bert.h"
#include "encoders/distilbert.h"
#include "encoders/modernbert.h"
#include "encoders/testing/text_checkpoints.h"

namespace {

using namespace tavro;
using encoders::testing::TextCheckpoint;

constexpr std::int64_t kBatch = 32, kSeq = 128, kWidth = 384, kHeads = 6, kHeadDim = 64,
                       kLayers = 6, kInter = 1536, kVocab = 1000;

// The checkpoints live in one folder removed when the process ends.
std::filesystem::path bench_dir(const char* name) {
  static const std::filesystem::path root = [] {
    auto dir =
        std::filesystem::temp_directory_path() / fmt::format("tavro-encoders-bench-{}", ::getpid());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      fmt::format("tavro-encoders-bench-{}", ::getpid()),
                                  ec);
    });
    return dir;
  }();
  auto dir = root / name;
  std::filesystem::create_directories(dir);
  return dir;
}

// The benchmark's size in either family's shape.
template <typename Shape>
Shape sized() {
  Shape s;
  s.hidden = kWidth;
  s.heads = kHeads;
  s.layers = kLayers;
  s.intermediate = kInter;
  s.vocab = kVocab;
  s.positions = kSeq;
  return s;
}

encoders::testing::BertShape bert_shape() {
  return sized<encoders::testing::BertShape>();
}

encoders::testing::ModernBertShape modern_shape() {
  auto s = sized<encoders::testing::ModernBertShape>();
  s.every = 3;
  s.local_attention = 128;
  return s;
}

encoders::testing::TokenBatch batch() {
  std::vector<std::int64_t> lengths;
  for (std::int64_t r = 0; r < kBatch; ++r) lengths.push_back(64 + (r * 37) % 65);
  return encoders::testing::token_batch(lengths, kSeq, kVocab, 5);
}

// Mean over real tokens, then unit length, as the towers' embeddings are.
at::Tensor mean_pool(const at::Tensor& h, const at::Tensor& mask) {
  at::Tensor m = mask.to(h.scalar_type()).unsqueeze(-1);
  at::Tensor pooled = (h * m).sum(1) / m.sum(1).clamp_min(1.0);
  return pooled / pooled.norm(2, -1, true).clamp_min(1e-12);
}

at::Tensor additive(const at::Tensor& mask) {
  return ((1.0 - mask.to(at::kFloat)) * -10000.0).view({mask.size(0), 1, 1, mask.size(1)});
}

// [b, s, heads * d] -> [b, heads, s, d]
at::Tensor split_heads(const at::Tensor& x) {
  return x.view({x.size(0), x.size(1), kHeads, kHeadDim}).transpose(1, 2);
}

at::Tensor merge_heads(const at::Tensor& x) {
  return x.transpose(1, 2).reshape({x.size(0), x.size(2), kHeads * kHeadDim});
}

at::Tensor plain_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                           const at::Tensor& bias) {
  at::Tensor scores = at::matmul(q, k.transpose(-1, -2)) / std::sqrt(double(kHeadDim)) + bias;
  return merge_heads(at::matmul(at::softmax(scores, -1), v));
}

// BERT's post-norm layers written out on the checkpoint's tensors; the
// DistilBERT names map onto the same steps.
struct PlainPostNorm {
  lora::TensorMap w;
  std::string embeddings, layer_prefix;
  std::array<std::string, 8> names;  // q, k, v, out, norm1, ffn in, ffn out, norm2
  bool token_types = true;
  double eps = 1e-12;

  at::Tensor lin(const std::string& p, const at::Tensor& x) const {
    return at::linear(x, w.at(p + ".weight"), w.at(p + ".bias"));
  }
  at::Tensor norm(const std::string& p, const at::Tensor& x) const {
    return at::layer_norm(x, {kWidth}, w.at(p + ".weight"), w.at(p + ".bias"), eps);
  }
  at::Tensor embed(const at::Tensor& ids, const at::Tensor& mask) const {
    std::int64_t s = ids.size(1);
    at::Tensor x = at::embedding(w.at(embeddings + "word_embeddings.weight"), ids) +
                   w.at(embeddings + "position_embeddings.weight").narrow(0, 0, s).unsqueeze(0);
    if (token_types) x = x + w.at(embeddings + "token_type_embeddings.weight")[0];
    at::Tensor h = norm(embeddings + "LayerNorm", x);
    at::Tensor bias = additive(mask);
    for (std::int64_t i = 0; i < kLayers; ++i) {
      std::string p = fmt::format("{}{}.", layer_prefix, i);
      at::Tensor ctx =
          plain_attention(split_heads(lin(p + names[0], h)), split_heads(lin(p + names[1], h)),
                          split_heads(lin(p + names[2], h)), bias);
      at::Tensor a = norm(p + names[4], lin(p + names[3], ctx) + h);
      at::Tensor f = lin(p + names[6], at::gelu(lin(p + names[5], a)));
      h = norm(p + names[7], f + a);
    }
    return mean_pool(h, mask);
  }
};

PlainPostNorm plain_bert(const TextCheckpoint& c) {
  return {c.tensors,
          "embeddings.",
          "encoder.layer.",
          {"attention.self.query", "attention.self.key", "attention.self.value",
           "attention.output.dense", "attention.output.LayerNorm", "intermediate.dense",
           "output.dense", "output.LayerNorm"},
          true};
}

PlainPostNorm plain_distilbert(const TextCheckpoint& c) {
  return {c.tensors,
          "distilbert.embeddings.",
          "distilbert.transformer.layer.",
          {"attention.q_lin", "attention.k_lin", "attention.v_lin", "attention.out_lin",
           "sa_layer_norm", "ffn.lin1", "ffn.lin2", "output_layer_norm"},
          false};
}

// ModernBERT's pre-norm layers: rotary q and k (rotate-half), the local
// layers' band, GeGLU; the tables and the band are built once, as the tower
// caches them.
struct PlainModern {
  lora::TensorMap w;
  std::int64_t every = 3;
  std::int64_t window = 64;
  double eps = 1e-5;
  std::array<std::pair<at::Tensor, at::Tensor>, 2> rope;  // global, local
  at::Tensor band;

  explicit PlainModern(const TextCheckpoint& c, const encoders::testing::ModernBertShape& s)
      : w(c.tensors),
        every(static_cast<std::int64_t>(s.every)),
        window(static_cast<std::int64_t>(s.local_attention / 2)),
        eps(s.eps) {
    const double thetas[] = {s.global_theta, s.local_theta};
    for (int t = 0; t < 2; ++t) {
      at::Tensor j = at::arange(kHeadDim / 2, at::kDouble);
      at::Tensor angle = at::arange(kSeq, at::kDouble).unsqueeze(1) *
                         at::pow(thetas[t], -2.0 * j / double(kHeadDim));
      angle = at::cat({angle, angle}, -1);
      rope[t] = {angle.cos().to(at::kFloat), angle.sin().to(at::kFloat)};
    }
    at::Tensor i = at::arange(kSeq);
    band = ((i.unsqueeze(1) - i.unsqueeze(0)).abs() > window).to(at::kFloat) * -10000.0;
  }
  at::Tensor norm(const std::string& p, const at::Tensor& x) const {
    return at::layer_norm(x, {kWidth}, w.at(p + ".weight"), {}, eps);
  }
  static at::Tensor rotate(const at::Tensor& x, const std::pair<at::Tensor, at::Tensor>& cs,
                           std::int64_t s) {
    at::Tensor rotated =
        at::cat({-x.narrow(-1, kHeadDim / 2, kHeadDim / 2), x.narrow(-1, 0, kHeadDim / 2)}, -1);
    return x * cs.first.narrow(0, 0, s) + rotated * cs.second.narrow(0, 0, s);
  }
  at::Tensor embed(const at::Tensor& ids, const at::Tensor& mask) const {
    std::int64_t s = ids.size(1);
    at::Tensor x =
        norm("embeddings.norm", at::embedding(w.at("embeddings.tok_embeddings.weight"), ids));
    at::Tensor pad = additive(mask);
    at::Tensor local_bias = pad + band.narrow(0, 0, s).narrow(1, 0, s);
    for (std::int64_t i = 0; i < kLayers; ++i) {
      std::string p = fmt::format("layers.{}.", i);
      bool local = i % every != 0;
      at::Tensor h = i == 0 ? x : norm(p + "attn_norm", x);
      auto qkv = at::linear(h, w.at(p + "attn.Wqkv.weight")).chunk(3, -1);
      const auto& cs = rope[local ? 1 : 0];
      at::Tensor ctx =
          plain_attention(rotate(split_heads(qkv[0]), cs, s), rotate(split_heads(qkv[1]), cs, s),
                          split_heads(qkv[2]), local ? local_bias : pad);
      x = x + at::linear(ctx, w.at(p + "attn.Wo.weight"));
      auto gu = at::linear(norm(p + "mlp_norm", x), w.at(p + "mlp.Wi.weight")).chunk(2, -1);
      x = x + at::linear(at::gelu(gu[0]) * gu[1], w.at(p + "mlp.Wo.weight"));
    }
    return mean_pool(norm("final_norm", x), mask);
  }
};

template <typename Model>
Model tower_or_abort(const TextCheckpoint& c) {
  auto m = encoders::testing::load_tower<Model>(c);
  if (!m) {
    fmt::print(stderr, "load: {}\n", m.error().display());
    std::abort();
  }
  return std::move(*m);
}

const TextCheckpoint& bert_checkpoint() {
  static TextCheckpoint c =
      encoders::testing::write_bert_checkpoint(bench_dir("bert"), bert_shape(), "", 1);
  return c;
}
const TextCheckpoint& distil_checkpoint() {
  static TextCheckpoint c =
      encoders::testing::write_distilbert_checkpoint(bench_dir("distil"), bert_shape(), 2);
  return c;
}
const TextCheckpoint& modern_checkpoint() {
  static TextCheckpoint c =
      encoders::testing::write_modernbert_checkpoint(bench_dir("modern"), modern_shape(), "", 3);
  return c;
}

// Each iteration embeds the batch once through the tower and once through
// the plain composition, alternately, so both meet the same machine load;
// the reported time is the tower's, `ratio` the plain time over the
// tower's (above 1 when the tower is faster).
template <typename Tower, typename Plain>
void run_pair(benchmark::State& state, Tower&& tower, Plain&& plain) {
  at::set_num_threads(static_cast<int>(state.range(0)));
  auto b = batch();
  at::Tensor a = tower(b.ids, b.mask);
  at::Tensor p = plain(b.ids, b.mask);
  double tower_s = 0, plain_s = 0;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = clock::now();
    benchmark::DoNotOptimize(tower(b.ids, b.mask).data_ptr());
    auto t1 = clock::now();
    benchmark::DoNotOptimize(plain(b.ids, b.mask).data_ptr());
    auto t2 = clock::now();
    double ts = std::chrono::duration<double>(t1 - t0).count();
    tower_s += ts;
    plain_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(ts);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["plain_ms"] = 1e3 * plain_s / static_cast<double>(state.iterations());
  state.counters["ratio"] = plain_s / tower_s;
  // The two embed alike: the largest difference of any component.
  state.counters["max_diff"] = (a - p).abs().max().item<double>();
}

template <typename Model>
auto tower_embed(Model& m) {
  return [&m](const at::Tensor& ids, const at::Tensor& mask) {
    encoders::EncoderResult<at::Tensor> y;
    if constexpr (std::is_same_v<Model, encoders::BertModel>) {
      y = m.encode(ids, mask);
    } else {
      y = m.embed(ids, mask);
    }
    if (!y) {
      fmt::print(stderr, "forward: {}\n", y.error().display());
      std::abort();
    }
    return *y;
  };
}

// The process's peak resident memory since the last reset_peak_rss(), from
// /proc (the kernel's high-water mark, which clear_refs resets).
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ModernBertPeakOver50Lengths(benchmark::State& state) {
  // One thread, and every large block mapped on its own and returned when
  // freed: otherwise the allocator's per-thread arenas and its heap's
  // fragmentation over changing sizes add their own growth to what the
  // forwards keep. The later benchmarks get the usual large threshold back.
  at::set_num_threads(1);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  auto model = tower_or_abort<encoders::ModernBertModel>(modern_checkpoint());
  auto forward = [&](std::int64_t n) {
    auto b = encoders::testing::token_batch(std::vector<std::int64_t>(8, n), n, kVocab, 9);
    auto y = model.embed(b.ids, b.mask);
    if (!y) std::abort();
  };
  for (auto _ : state) {
    forward(8);  // the first call's one-time allocations
    reset_peak_rss();
    long base = peak_rss_kib();
    forward(kSeq);
    long one = peak_rss_kib() - base;
    for (std::int64_t n = kSeq - 1; n > kSeq - 50; --n) forward(n);
    long fifty = peak_rss_kib() - base;
    state.counters["peak_one_MiB"] = one / 1024.0;
    state.counters["peak_50_MiB"] = fifty / 1024.0;
    state.counters["ratio"] = one > 0 ? double(fifty) / double(one) : 0.0;
    state.counters["bands"] = static_cast<double>(model.cached_bands());
  }
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}
BENCHMARK(BM_ModernBertPeakOver50Lengths)->Iterations(1)->Unit(benchmark::kMillisecond);

auto plain_embed(const auto& plain) {
  return [&plain](const at::Tensor& ids, const at::Tensor& mask) { return plain.embed(ids, mask); };
}

void BM_Bert(benchmark::State& state) {
  auto m = tower_or_abort<encoders::BertModel>(bert_checkpoint());
  auto p = plain_bert(bert_checkpoint());
  run_pair(state, tower_embed(m), plain_embed(p));
}
void BM_DistilBert(benchmark::State& state) {
  auto m = tower_or_abort<encoders::DistilBertModel>(distil_checkpoint());
  auto p = plain_distilbert(distil_checkpoint());
  run_pair(state, tower_embed(m), plain_embed(p));
}
void BM_ModernBert(benchmark::State& state) {
  auto m = tower_or_abort<encoders::ModernBertModel>(modern_checkpoint());
  PlainModern p(modern_checkpoint(), modern_shape());
  run_pair(state, tower_embed(m), plain_embed(p));
}
// 1, 4 and 16 threads, a few alternating rounds each.
void threads(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(4)->Arg(16)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Bert)->Apply(threads);
BENCHMARK(BM_DistilBert)->Apply(threads);
BENCHMARK(BM_ModernBert)->Apply(threads);

}  // namespace

BENCHMARK_MAIN();
