// HTSAT audio tower throughput against its anchor in one run: the tower at
// the size of a shipped CLAP audio checkpoint (spec_size 256, 64 mel bins,
// width 96, depths [2, 2, 6, 2], heads [4, 8, 16, 32], window 8, hidden
// 768, projection 512), batch 8 of 1001-frame fusion features, against a
// plain libtorch composition of the same weights (the library's bicubic
// upsampling, strided convolutions for the local views, the position bias
// gathered and the shift mask built every forward), on 1 and 16 threads.
// `ratio` is the anchor's time over ours (above 1 when ours is faster).

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "bench/paired_run.h"
#include "encoders/htsat_audio.h"
#include "lora/adapter_files.h"

namespace {

using namespace tavro;
namespace fs = std::filesystem;

constexpr std::int64_t kBatch = 8, kFrames = 1001, kSpec = 256, kMels = 64, kPatch = 4;
constexpr std::int64_t kWidth = 96, kWindow = 8, kHidden = 768, kProj = 512;
const std::vector<std::int64_t> kDepths = {2, 2, 6, 2};
const std::vector<std::int64_t> kHeads = {4, 8, 16, 32};
constexpr double kEps = 1e-5;

const std::string kEnc = "audio_model.audio_encoder.";

lora::TensorMap make_weights() {
  at::manual_seed(7);
  lora::TensorMap w;
  auto norm = [&](const std::string& p, std::int64_t n) {
    w[p + ".weight"] = at::ones({n}) + at::randn({n}) * 0.1;
    w[p + ".bias"] = at::randn({n}) * 0.1;
  };
  auto linear = [&](const std::string& p, std::int64_t in, std::int64_t out, bool bias) {
    w[p + ".weight"] = at::randn({out, in}) / std::sqrt(double(in));
    if (bias) w[p + ".bias"] = at::randn({out}) * 0.1;
  };
  auto bn = [&](const std::string& p, std::int64_t n) {
    w[p + ".running_mean"] = at::randn({n}) * 0.1;
    w[p + ".running_var"] = at::rand({n}) + 0.5;
    norm(p, n);
  };
  auto conv = [&](const std::string& p, std::int64_t in, std::int64_t out, std::int64_t kh,
                  std::int64_t kw) {
    w[p + ".weight"] = at::randn({out, in, kh, kw}) / std::sqrt(double(in * kh * kw));
    w[p + ".bias"] = at::randn({out}) * 0.1;
  };
  bn(kEnc + "batch_norm", kMels);
  const std::string pe = kEnc + "patch_embed.";
  conv(pe + "proj", 1, kWidth, kPatch, kPatch);
  conv(pe + "mel_conv2d", 1, kWidth, kPatch, 3 * kPatch);
  const std::int64_t inner = kWidth / 4;
  for (const auto& [att, idx] : {std::pair{"local_att.", std::array{0, 1, 3, 4}},
                                 std::pair{"global_att.", std::array{1, 2, 4, 5}}}) {
    const std::string p = pe + "fusion_model." + att;
    conv(p + std::to_string(idx[0]), kWidth, inner, 1, 1);
    bn(p + std::to_string(idx[1]), inner);
    conv(p + std::to_string(idx[2]), inner, kWidth, 1, 1);
    bn(p + std::to_string(idx[3]), kWidth);
  }
  norm(pe + "norm", kWidth);
  for (std::size_t i = 0; i < kDepths.size(); ++i) {
    const std::int64_t d = kWidth << i;
    for (std::int64_t j = 0; j < kDepths[i]; ++j) {
      const std::string p = fmt::format("{}layers.{}.blocks.{}.", kEnc, i, j);
      norm(p + "layernorm_before", d);
      for (const char* n : {"query", "key", "value"}) linear(p + "attention.self." + n, d, d, true);
      w[p + "attention.self.relative_position_bias_table"] =
          at::randn({(2 * kWindow - 1) * (2 * kWindow - 1), kHeads[i]}) * 0.5;
      linear(p + "attention.output.dense", d, d, true);
      norm(p + "layernorm_after", d);
      linear(p + "intermediate.dense", d, 4 * d, true);
      linear(p + "output.dense", 4 * d, d, true);
    }
    if (i + 1 < kDepths.size()) {
      norm(fmt::format("{}layers.{}.downsample.norm", kEnc, i), 4 * d);
      linear(fmt::format("{}layers.{}.downsample.reduction", kEnc, i), 4 * d, 2 * d, false);
    }
  }
  norm(kEnc + "norm", kHidden);
  linear("audio_projection.linear1", kHidden, kProj, true);
  linear("audio_projection.linear2", kProj, kProj, true);
  return w;
}

encoders::HtsatAudioConfig make_config() {
  encoders::HtsatAudioConfig c;
  c.depths = {2, 2, 6, 2};
  c.num_attention_heads = {4, 8, 16, 32};
  c.window_size = kWindow;
  c.spec_size = kSpec;
  c.patch_size = kPatch;
  c.patch_stride = {kPatch, kPatch};
  c.num_mel_bins = kMels;
  c.patch_embeds_hidden_size = kWidth;
  c.hidden_size = kHidden;
  c.mlp_ratio = 4.0;
  c.projection_dim = kProj;
  c.projection_hidden_act = "relu";
  c.hidden_act = "gelu";
  c.layer_norm_eps = kEps;
  c.enable_fusion = true;
  c.patch_embed_input_channels = 1;
  return c;
}

// ---- the plain composition ----------------------------------------------

at::Tensor bn(const lora::TensorMap& w, const std::string& p, const at::Tensor& x) {
  return at::batch_norm(x, w.at(p + ".weight"), w.at(p + ".bias"), w.at(p + ".running_mean"),
                        w.at(p + ".running_var"), false, 0.1, kEps, false);
}
at::Tensor ln(const lora::TensorMap& w, const std::string& p, const at::Tensor& x) {
  return at::layer_norm(x, {x.size(-1)}, w.at(p + ".weight"), w.at(p + ".bias"), kEps);
}
at::Tensor lin(const lora::TensorMap& w, const std::string& p, const at::Tensor& x) {
  auto it = w.find(p + ".bias");
  if (it == w.end()) return at::linear(x, w.at(p + ".weight"));
  return at::linear(x, w.at(p + ".weight"), it->second);
}
at::Tensor conv(const lora::TensorMap& w, const std::string& p, const at::Tensor& x) {
  return at::conv2d(x, w.at(p + ".weight"), w.at(p + ".bias"));
}
at::Tensor partition(const at::Tensor& x, std::int64_t ws) {
  const auto b = x.size(0), h = x.size(1), wd = x.size(2), c = x.size(3);
  return x.view({b, h / ws, ws, wd / ws, ws, c})
      .permute({0, 1, 3, 2, 4, 5})
      .reshape({-1, ws, ws, c});
}

at::Tensor plain_tower(const lora::TensorMap& w, const at::Tensor& features,
                       const at::Tensor& longer) {
  const std::int64_t r = kSpec / kMels, b = features.size(0);
  at::Tensor x = bn(w, kEnc + "batch_norm", features.transpose(1, 3)).transpose(1, 3);
  x = at::upsample_bicubic2d(x, {kSpec * r, kMels}, true);
  x = x.reshape({b, 4 * r, kSpec, kMels}).permute({0, 1, 3, 2}).reshape({b, 4, kMels * r, kSpec});
  const std::string pe = kEnc + "patch_embed.";
  at::Tensor g = at::conv2d(x.narrow(1, 0, 1), w.at(pe + "proj.weight"), w.at(pe + "proj.bias"),
                            {kPatch, kPatch});
  at::Tensor l = at::conv2d(x.narrow(1, 1, 3).reshape({b * 3, 1, kSpec, kSpec}),
                            w.at(pe + "mel_conv2d.weight"), w.at(pe + "mel_conv2d.bias"),
                            {kPatch, 3 * kPatch});
  l = l.view({b, 3, kWidth, l.size(2), l.size(3)})
          .permute({0, 2, 3, 1, 4})
          .reshape({b, kWidth, l.size(2), -1});
  l = at::constant_pad_nd(l, {0, g.size(3) - l.size(3)});
  const std::string f = pe + "fusion_model.";
  at::Tensor s = g + l;
  at::Tensor local = bn(w, f + "local_att.4",
                        conv(w, f + "local_att.3",
                             at::relu(bn(w, f + "local_att.1", conv(w, f + "local_att.0", s)))));
  at::Tensor pooled = s.mean({2, 3}, true);
  at::Tensor global =
      bn(w, f + "global_att.5",
         conv(w, f + "global_att.4",
              at::relu(bn(w, f + "global_att.2", conv(w, f + "global_att.1", pooled)))));
  at::Tensor a = at::sigmoid(local + global);
  at::Tensor fused = 2 * g * a + 2 * l * (1 - a);
  at::Tensor m = longer.view({b, 1, 1, 1});
  at::Tensor y = m * fused + (1 - m) * g;
  at::Tensor t = ln(w, pe + "norm", y.flatten(2).transpose(1, 2));

  std::int64_t h = kSpec / kPatch, wd = kSpec / kPatch;
  for (std::size_t i = 0; i < kDepths.size(); ++i) {
    const std::int64_t d = kWidth << i, heads = kHeads[i], hd = d / heads;
    const std::int64_t ws = std::min({kWindow, h, wd}), n = ws * ws;
    for (std::int64_t j = 0; j < kDepths[i]; ++j) {
      const std::string p = fmt::format("{}layers.{}.blocks.{}.", kEnc, i, j);
      const std::int64_t shift = (j % 2 == 1 && kWindow < std::min(h, wd)) ? kWindow / 2 : 0;
      at::Tensor u = ln(w, p + "layernorm_before", t).view({b, h, wd, d});
      if (shift) u = at::roll(u, {-shift, -shift}, {1, 2});
      at::Tensor win = partition(u, ws).reshape({-1, n, d});
      auto split = [&](const char* name) {
        return lin(w, p + "attention.self." + name, win).view({-1, n, heads, hd}).transpose(1, 2);
      };
      at::Tensor sc =
          at::matmul(split("query"), split("key").transpose(-2, -1)) / std::sqrt(double(hd));
      at::Tensor coords = at::arange(ws, at::kLong);
      at::Tensor rows = coords.repeat_interleave(ws), cols = coords.repeat({ws});
      at::Tensor index = (rows.view({-1, 1}) - rows.view({1, -1}) + ws - 1) * (2 * ws - 1) +
                         (cols.view({-1, 1}) - cols.view({1, -1}) + ws - 1);
      sc = sc + w.at(p + "attention.self.relative_position_bias_table")
                    .index_select(0, index.flatten())
                    .view({n, n, heads})
                    .permute({2, 0, 1})
                    .unsqueeze(0);
      if (shift) {
        at::Tensor img = at::zeros({1, h, wd, 1});
        float count = 0;
        for (auto [h0, h1] :
             {std::pair{0L, h - ws}, std::pair{h - ws, h - shift}, std::pair{h - shift, h}}) {
          for (auto [w0, w1] : {std::pair{0L, wd - ws}, std::pair{wd - ws, wd - shift},
                                std::pair{wd - shift, wd}}) {
            img.narrow(1, h0, h1 - h0).narrow(2, w0, w1 - w0).fill_(count++);
          }
        }
        at::Tensor mw = partition(img, ws).reshape({-1, n});
        at::Tensor mask = (mw.unsqueeze(1) - mw.unsqueeze(2)).ne(0).to(at::kFloat) * -100.0;
        const std::int64_t nw = mask.size(0);
        sc = (sc.view({-1, nw, heads, n, n}) + mask.unsqueeze(1).unsqueeze(0))
                 .view({-1, heads, n, n});
      }
      at::Tensor ctx =
          at::matmul(at::softmax(sc, -1), split("value")).transpose(1, 2).reshape({-1, n, d});
      at::Tensor att = lin(w, p + "attention.output.dense", ctx)
                           .view({b, h / ws, wd / ws, ws, ws, d})
                           .permute({0, 1, 3, 2, 4, 5})
                           .reshape({b, h, wd, d});
      if (shift) att = at::roll(att, {shift, shift}, {1, 2});
      t = t + att.reshape({b, h * wd, d});
      t = t + lin(w, p + "output.dense",
                  at::gelu(lin(w, p + "intermediate.dense", ln(w, p + "layernorm_after", t))));
    }
    if (i + 1 < kDepths.size()) {
      const std::string p = fmt::format("{}layers.{}.downsample.", kEnc, i);
      at::Tensor v = t.view({b, h, wd, d});
      using at::indexing::Slice;
      v = at::cat({v.index({Slice(), Slice(0, {}, 2), Slice(0, {}, 2)}),
                   v.index({Slice(), Slice(1, {}, 2), Slice(0, {}, 2)}),
                   v.index({Slice(), Slice(0, {}, 2), Slice(1, {}, 2)}),
                   v.index({Slice(), Slice(1, {}, 2), Slice(1, {}, 2)})},
                  -1);
      h /= 2;
      wd /= 2;
      t = lin(w, p + "reduction", ln(w, p + "norm", v.reshape({b, h * wd, 4 * d})));
    }
  }
  at::Tensor out = ln(w, kEnc + "norm", t).mean(1);
  out = lin(w, "audio_projection.linear2", at::relu(lin(w, "audio_projection.linear1", out)));
  return out / out.norm(2, -1, true).clamp_min(1e-12);
}

void BM_HtsatTower(benchmark::State& state) {
  static const lora::TensorMap w = make_weights();
  const fs::path file =
      fs::temp_directory_path() / fmt::format("tavro-clap-tower-{}.safetensors", ::getpid());
  if (!fs::exists(file) && !lora::write_adapter_tensors(file, w)) std::abort();
  static const bool cleanup = [&] {
    static const fs::path kept = file;
    std::atexit([] {
      std::error_code ec;
      fs::remove(kept, ec);
    });
    return true;
  }();
  (void)cleanup;
  auto source = encoders::open_checkpoint_source({file}, model::ComputeDtype::F32, at::kCPU);
  if (!source) std::abort();
  auto tower = encoders::HtsatAudioModel::create(*source, make_config());
  if (!tower) {
    fmt::print(stderr, "{}\n", tower.error().display());
    std::abort();
  }
  at::manual_seed(8);
  const at::Tensor features = at::randn({kBatch, 4, kFrames, kMels});
  std::vector<bool> flags(kBatch);
  for (std::int64_t i = 0; i < kBatch; ++i) flags[i] = i % 2 == 0;
  at::Tensor longer = at::zeros({kBatch});
  for (std::int64_t i = 0; i < kBatch; i += 2) longer[i] = 1.0;

  bench::run_paired(
      state, kBatch,
      [&] {
        auto y = tower->embed(features, flags);
        if (!y) std::abort();
        return *y;
      },
      [&] { return plain_tower(w, features, longer); });
}

BENCHMARK(BM_HtsatTower)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
