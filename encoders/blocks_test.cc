#include <sys/resource.h>

#include <fstream>
#include <limits>
#include <random>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoders/gelu.h"
#include "encoders/layer_norm.h"
#include "encoders/pooling.h"
#include "encoders/quantized_base_lookup.h"
#include "encoders/testing/torch_reference.h"
#include "encoders/weight_loading.h"
#include "kernels/ops/ops.h"
#include "kernels/testing/random_blocks.h"
#include "lora/adapter_files.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::encoders {
namespace {

double max_abs_diff(const at::Tensor& a, const at::Tensor& b) {
  return (a.to(at::kDouble) - b.to(at::kDouble)).abs().max().item<double>();
}

lora::ParamBuilder checkpoint(const tavro::testing::TempDir& dir, const lora::TensorMap& tensors,
                              std::string name = "model.safetensors") {
  auto path = dir.path() / name;
  EXPECT_TRUE(lora::write_adapter_tensors(path, tensors).has_value());
  auto source = open_checkpoint_source({path}, model::ComputeDtype::F32, at::kCPU);
  EXPECT_TRUE(source.has_value());
  return *source;
}

TEST(LayerNormModule, LoadsModernAndLegacyNames) {
  tavro::testing::TempDir dir("ln");
  at::Tensor g = at::randn({8}), b = at::randn({8});
  auto source = checkpoint(dir, {{"enc.LayerNorm.gamma", g},
                                 {"enc.LayerNorm.beta", b},
                                 {"both.LayerNorm.weight", g},
                                 {"both.LayerNorm.gamma", g},
                                 {"bias2.LayerNorm.weight", g},
                                 {"bias2.LayerNorm.bias", b},
                                 {"bias2.LayerNorm.beta", b},
                                 {"plain.weight", g}});
  auto legacy = LayerNorm::create(8, true, source.push("enc").push("LayerNorm"), 1e-12);
  ASSERT_OK(legacy);
  EXPECT_TRUE(at::equal(legacy->weight(), g));
  EXPECT_TRUE(at::equal(*legacy->bias(), b));

  auto both = LayerNorm::create(8, false, source.push("both").push("LayerNorm"), 1e-12);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().display(),
            "Configuration: LayerNorm::new: prefix `both.LayerNorm` carries BOTH `weight` and the "
            "legacy `gamma` for its weight axis -- refusing the collision rather than guessing "
            "which is authoritative; drop one of the two tensors from the checkpoint (see "
            "ci/scripts/perf/convert_legacy_bert_checkpoint, which has the same output-name "
            "collision property)");
  auto bias2 = LayerNorm::create(8, true, source.push("bias2").push("LayerNorm"), 1e-12);
  ASSERT_FALSE(bias2.has_value());
  EXPECT_NE(bias2.error().display().find("carries BOTH `bias` and the legacy `beta` for its bias"),
            std::string::npos);
  auto missing = LayerNorm::create(8, true, source.push("none").push("LayerNorm"), 1e-12);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().display().starts_with(
      "Configuration: LayerNorm::new: failed to load the weight axis at prefix `none.LayerNorm` "
      "(tried modern `weight` and legacy `gamma`): "));
  auto plain_missing_bias = LayerNorm::create(8, true, source.push("plain"), 1e-12);
  ASSERT_FALSE(plain_missing_bias.has_value());
  EXPECT_TRUE(plain_missing_bias.error().is<EncoderError::Tensor>());
  EXPECT_NE(plain_missing_bias.error().display().find("plain.bias"), std::string::npos);
}

TEST(LayerNormModule, ForwardMatchesTorchOnEveryPath) {
  at::manual_seed(2);
  at::Tensor x = at::randn({3, 4, 16});
  at::Tensor g = at::randn({16}), b = at::randn({16});
  LayerNorm ln(g, b, 1e-5);
  auto ref = testing::torch_reference(
      "layer_norm", {{"x", x}, {"weight", g}, {"bias", b}, {"eps", at::full({1}, 1e-5)}});
  // The CPU takes the library's layer norm without asking for the fused
  // op, contiguous or not.
  auto& counters = kernels::op_counters("layer_norm_fused");
  std::uint64_t fused = counters.fused.load(), fallback = counters.fallback.load();
  auto y = ln.forward(x);
  ASSERT_OK(y);
  EXPECT_LT(max_abs_diff(*y, ref.at("y")), 1e-5);
  at::Tensor xt = x.transpose(0, 1);
  auto yt = ln.forward(xt);
  ASSERT_OK(yt);
  EXPECT_EQ(counters.fused.load() - fused, 0u);
  EXPECT_EQ(counters.fallback.load() - fallback, 0u);
  EXPECT_LT(max_abs_diff(yt->transpose(0, 1), ref.at("y")), 1e-5);
  auto slow = ln.slow(x);
  ASSERT_OK(slow);
  EXPECT_LT(max_abs_diff(*slow, ref.at("y")), 1e-5);
  // bf16 computes in f32 and answers bf16.
  LayerNorm half(g.to(at::kBFloat16), b.to(at::kBFloat16), 1e-5);
  auto yb = half.slow(x.to(at::kBFloat16));
  ASSERT_OK(yb);
  EXPECT_EQ(yb->scalar_type(), at::kBFloat16);
  EXPECT_LT(max_abs_diff(*yb, ref.at("y")), 5e-2);

  auto mismatched = half.forward(x);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_TRUE(mismatched.error().display().starts_with(
      "Configuration: LayerNorm::slow: weight dtype BF16 does not match x dtype F32 -- "))
      << mismatched.error().display();
  at::Tensor leaf = at::ones({16}).set_requires_grad(true);
  LayerNorm tracked(leaf * 2, std::nullopt, 1e-5);
  auto refused = tracked.forward(x);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Configuration: LayerNorm: weight is a TRACKED tensor (carries an Op) but is not a "
            "variable -- a LayerNorm affine parameter must be either a true frozen leaf or an "
            "explicitly trainable variable; a tracked non-variable weight would silently lose "
            "its own gradient contribution");
  // Trainable affine parameters get gradients.
  LayerNorm trainable(leaf, std::nullopt, 1e-5);
  auto yg = trainable.forward(x);
  ASSERT_OK(yg);
  EXPECT_TRUE(yg->requires_grad());
}

TEST(Pooling, FourModesMatchTorch) {
  at::manual_seed(4);
  at::Tensor hidden = at::randn({4, 6, 8}) - 2.0;  // mostly negative: max must ignore pads
  at::Tensor mask =
      at::tensor({1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
                 at::kLong)
          .reshape({4, 6});
  auto ref = testing::torch_reference("pooling", {{"hidden", hidden}, {"mask", mask}});
  const std::pair<PoolingMode, std::string_view> modes[] = {
      {PoolingMode::Mean, "mean"},
      {PoolingMode::Cls, "cls"},
      {PoolingMode::Max, "max"},
      {PoolingMode::WeightedMean, "weighted_mean"}};
  for (auto [mode, name] : modes) {
    SCOPED_TRACE(name);
    auto pooled = pool_sentence_embedding(hidden, mask, mode);
    ASSERT_OK(pooled);
    EXPECT_EQ(pooled->sizes(), (std::vector<std::int64_t>{4, 8}));
    at::Tensor want = ref.at(std::string(name));
    if (mode == PoolingMode::Max) {
      // A row with no real token pools its -1e30 fill; torch and we agree
      // only on the rows that have tokens.
      EXPECT_LT(max_abs_diff(pooled->index({at::tensor({0, 1, 3}, at::kLong)}),
                             want.index({at::tensor({0, 1, 3}, at::kLong)})),
                1e-6);
    } else {
      EXPECT_LT(max_abs_diff(*pooled, want), 1e-6);
    }
    at::Tensor norms = pooled->norm(2, -1);
    for (std::int64_t r : {0, 1, 3}) EXPECT_NEAR(norms[r].item<double>(), 1.0, 1e-6);
  }
  // An all-zero mask row gives a zero vector under mean pooling.
  auto mean = pool_sentence_embedding(hidden, mask, PoolingMode::Mean);
  EXPECT_EQ(mean->select(0, 2).abs().sum().item<float>(), 0.0f);
  // One real token: mean and weighted mean give that token, normalised.
  at::Tensor one = hidden.select(0, 3).select(0, 0);
  EXPECT_LT(max_abs_diff(mean->select(0, 3), one / one.norm()), 1e-6);
}

TEST(SegmentAggregate, SumMeanMaxAndRefusals) {
  at::Tensor values = at::tensor({-1.0f, -5.0f, -3.0f, -2.0f, 7.0f, 8.0f}).reshape({3, 2});
  at::Tensor ids = at::tensor({0, 0, 2}, at::kInt);
  auto sum = segment_aggregate(values, ids, 4, SegmentReduce::Sum);
  ASSERT_OK(sum);
  EXPECT_TRUE(at::equal(
      *sum, at::tensor({-4.0f, -7.0f, 0.0f, 0.0f, 7.0f, 8.0f, 0.0f, 0.0f}).reshape({4, 2})));
  auto mean = segment_aggregate(values, ids, 4, SegmentReduce::Mean);
  ASSERT_OK(mean);
  EXPECT_TRUE(at::equal(
      *mean, at::tensor({-2.0f, -3.5f, 0.0f, 0.0f, 7.0f, 8.0f, 0.0f, 0.0f}).reshape({4, 2})));
  auto max = segment_aggregate(values, ids, 4, SegmentReduce::Max);
  ASSERT_OK(max);
  EXPECT_TRUE(at::equal(
      *max, at::tensor({-1.0f, -2.0f, 0.0f, 0.0f, 7.0f, 8.0f, 0.0f, 0.0f}).reshape({4, 2})));
  // A membership product with the matrix minimum shifted in loses every
  // digit here; the reduction in place keeps 3.5 exactly.
  auto exact = segment_aggregate(at::tensor({-1e30f, 3.5f}).reshape({2, 1}),
                                 at::tensor({0, 0}, at::kLong), 1, SegmentReduce::Max);
  ASSERT_OK(exact);
  EXPECT_EQ(exact->item<float>(), 3.5f);

  auto zero_rows =
      segment_aggregate(at::zeros({0, 8}), at::zeros({0}, at::kLong), 5, SegmentReduce::Max);
  ASSERT_OK(zero_rows);
  EXPECT_TRUE(at::equal(*zero_rows, at::zeros({5, 8})));
  auto length =
      segment_aggregate(at::zeros({4, 2}), at::zeros({3}, at::kLong), 2, SegmentReduce::Sum);
  ASSERT_FALSE(length.has_value());
  EXPECT_EQ(length.error().display(),
            "Configuration: segment_aggregate: segment_ids length 3 must equal values rows 4");
  auto beyond = segment_aggregate(values, at::tensor({0, 4, 1}, at::kLong), 4, SegmentReduce::Sum);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().display(),
            "Configuration: segment_aggregate: segment id 4 is not below the segment count 4");
  auto half_mean = segment_aggregate(values.to(at::kHalf), ids, 4, SegmentReduce::Mean);
  ASSERT_FALSE(half_mean.has_value());
  EXPECT_TRUE(half_mean.error().is<EncoderError::Tensor>());
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(SegmentAggregate, MaxOfManyRowsStaysInBoundedMemory) {
  at::manual_seed(9);
  const std::int64_t rows = 100000, width = 64, segments = 512;
  at::Tensor values = at::randn({rows, width});
  at::Tensor ids = at::randint(0, segments, {rows}, at::kLong);
  long before = peak_rss_kb();
  auto max = segment_aggregate(values, ids, segments, SegmentReduce::Max);
  ASSERT_OK(max);
  // The membership product would hold segments x rows x width floats (13 GB).
  EXPECT_LT(peak_rss_kb() - before, 256 * 1024) << "peak grew by more than 256 MiB";
  at::Tensor want = at::full({segments, width}, -std::numeric_limits<float>::infinity());
  want = want.scatter_reduce(0, ids.unsqueeze(1).expand({rows, width}), values, "amax", true);
  EXPECT_TRUE(at::equal(*max, want));
}

TEST(WeightLoading, LastFileWinsAndShapesAreExact) {
  tavro::testing::TempDir dir("weights");
  auto a = dir.path() / "a.safetensors";
  auto b = dir.path() / "b.safetensors";
  ASSERT_OK(lora::write_adapter_tensors(a, {{"x.weight", at::zeros({2, 3})}}));
  ASSERT_OK(lora::write_adapter_tensors(b, {{"x.weight", at::ones({2, 3}).to(at::kHalf)}}));
  auto source = open_checkpoint_source({a, b}, model::ComputeDtype::F32, at::kCPU);
  ASSERT_OK(source);
  auto linear = load_linear(source->push("x"), 3, 2, false);
  ASSERT_OK(linear);
  EXPECT_TRUE(at::equal(linear->weight, at::ones({2, 3}))) << "the later file, converted";
  auto wrong = load_linear(source->push("x"), 2, 3, false);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(),
            "Tensor: tensor `x.weight`: expected shape [3, 2], found [2, 3]");
  auto missing = load_linear(source->push("x"), 3, 2, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Tensor: tensor `x.bias` not found in the weight files");
}

lora::FrozenBase dense(std::int64_t out, std::int64_t in) {
  return lora::FrozenBase(lora::PlainLinear{at::randn({out, in}), at::randn({out})});
}

TEST(WeightLoading, BuildAdaptedLinearTargetsRanksAndSources) {
  lora::LoraSettings s;
  s.target_modules = {"all-linear"};
  s.rank_pattern = {{"proj", 4}};
  s.lora_rank = 8;
  s.lora_alpha = 16;
  s.layers_to_transform = std::vector<std::uint64_t>{0};
  auto vars = std::make_shared<lora::VarMap>();
  auto source = open_adapter_source(std::nullopt, vars, at::kCPU);
  ASSERT_OK(source);
  auto sources = layer_adapter_sources(*source, "visual.resblocks", 2);
  for (std::uint64_t layer : {0u, 1u}) {
    auto ctx = adapter_context_for_layer(sources, layer, s, vars);
    ASSERT_OK(ctx);
    for (std::string_view module : {"in_proj", "out_proj", "c_fc", "c_proj"}) {
      auto built = build_adapted_linear(*ctx, dense(32, 32), module);
      ASSERT_OK(built);
      ASSERT_EQ(built->lora() != nullptr, layer == 0) << module;
      if (built->lora()) {
        EXPECT_EQ(built->lora()->rank(), module == "c_fc" ? 8u : 4u);
      }
    }
  }
  EXPECT_EQ(vars->size(), 8u);
  EXPECT_TRUE(vars->contains("visual.resblocks.0.c_fc.lora_a"));
  auto beyond = adapter_context_for_layer(sources, 2, s, vars);
  EXPECT_FALSE(beyond.has_value());
  // A plain build adapts nothing, whatever the settings would say.
  auto plain = build_adapted_linear(shared_adapter_context(*source, vars), dense(4, 4), "c_fc");
  ASSERT_OK(plain);
  EXPECT_EQ(plain->lora(), nullptr);
  // A refused rank comes back as the LoRA kind.
  lora::LoraSettings zero = s;
  zero.lora_rank = 0;
  zero.layers_to_transform.reset();
  auto refused = build_adapted_linear(AdapterBuildContext{std::nullopt, *source, &zero, vars},
                                      dense(4, 4), "c_fc");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "LoRA: Configuration: LoRA rank must be > 0");

  // From an adapter file: the stored values, in f32 whatever the tower's
  // dtype; a missing tensor fails the build.
  tavro::testing::TempDir dir("adapter");
  auto file = dir.path() / "adapter.safetensors";
  ASSERT_OK(lora::write_adapter_tensors(
      file, {{"resblocks.0.c_fc.lora_a", at::full({8, 32}, 0.5).to(at::kHalf)},
             {"resblocks.0.c_fc.lora_b", at::full({32, 8}, 0.25)}}));
  auto saved = open_adapter_source(file, vars, at::kCPU);
  ASSERT_OK(saved);
  auto text = layer_adapter_sources(*saved, "resblocks", 1);
  auto ctx = adapter_context_for_layer(text, 0, s, vars);
  ASSERT_OK(ctx);
  auto from_file = build_adapted_linear(*ctx, dense(32, 32), "c_fc");
  ASSERT_OK(from_file);
  EXPECT_EQ(from_file->lora()->lora_a().scalar_type(), at::kFloat);
  EXPECT_TRUE(at::equal(from_file->lora()->lora_a(), at::full({8, 32}, 0.5)));
  auto lacking = build_adapted_linear(*ctx, dense(32, 32), "c_proj");
  ASSERT_FALSE(lacking.has_value());
  EXPECT_EQ(lacking.error().display(),
            "LoRA: LoRA tensor: tensor `resblocks.0.c_proj.lora_a` not found in the weight files");
}

TEST(WeightLoading, CheckBaseGeometry) {
  lora::FrozenBase stored(lora::PlainLinear{at::zeros({768, 3072}), std::nullopt});
  auto refused = check_base_geometry("encoder.layer.0.intermediate.dense", 768, 3072, stored);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Configuration: weight_source geometry mismatch at encoder.layer.0.intermediate.dense: "
            "expected (in_features=768, out_features=3072), got (in_features=3072, "
            "out_features=768)");
  EXPECT_OK(check_base_geometry("p", 3072, 768, stored));
  lora::FrozenBase flat(lora::PlainLinear{at::zeros({4}), std::nullopt});
  auto unreadable = check_base_geometry("p", 1, 4, flat);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().is<EncoderError::Lora>());
}

TEST(QuantizedBaseLookup, NoneSharedHandlesAndRankRefusal) {
  std::mt19937 rng(1);
  auto blocks = kernels::testing::random_blocks(kernels::BlockFormat::Q8_0, 4, rng, 10, 12);
  auto q = kernels::make_quantized_weight(kernels::BlockFormat::Q8_0, {4, 32}, blocks);
  ASSERT_TRUE(q.has_value());
  auto dense_bytes = std::make_shared<model::DenseTensor>();
  dense_bytes->dtype = model::SafetensorsDtype::F32;
  dense_bytes->shape = {2, 3};
  dense_bytes->bytes.resize(24);
  auto rank3 = std::make_shared<kernels::QuantizedWeight>(*q);
  rank3->shape = {2, 2, 32};
  auto layers = std::make_shared<std::map<std::string, model::GgufLinear>>();
  (*layers)["enc.q"] = model::GgufLinear{std::make_shared<const kernels::QuantizedWeight>(*q), {}};
  (*layers)["enc.d"] =
      model::GgufLinear{std::shared_ptr<const model::DenseTensor>(dense_bytes), {}};
  (*layers)["enc.bad"] =
      model::GgufLinear{std::shared_ptr<const kernels::QuantizedWeight>(rank3), {}};
  WeightSource lookup = quantized_base_lookup(layers);
  auto none = lookup("enc.k");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  auto first = lookup("enc.q");
  auto second = lookup("enc.q");
  ASSERT_OK(first);
  ASSERT_OK(second);
  ASSERT_TRUE((*first)->quantized() && (*second)->quantized());
  EXPECT_EQ((*first)->quantized()->weight().get(), (*second)->quantized()->weight().get());
  auto d1 = lookup("enc.d");
  auto d2 = lookup("enc.d");
  ASSERT_OK(d1);
  ASSERT_OK(d2);
  EXPECT_EQ((*d1)->plain()->weight.data_ptr(), (*d2)->plain()->weight.data_ptr());
  auto bad = lookup("enc.bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "Configuration: QuantizedLinear: weight must be rank 2 [out_features, in_features], "
            "got [2, 2, 32]");
  auto empty = quantized_base_lookup(std::make_shared<std::map<std::string, model::GgufLinear>>());
  EXPECT_FALSE(empty("enc.q")->has_value());
}

TEST(Gelu, CpuRunsTheLibrarysExactGelu) {
  at::Tensor x = at::randn({3, 5});
  auto y = gelu_erf_dispatch(x);
  ASSERT_OK(y);
  EXPECT_TRUE(at::equal(*y, at::gelu(x)));
  auto b = gelu_erf_dispatch(x.to(at::kBFloat16));
  ASSERT_OK(b);
  EXPECT_EQ(b->scalar_type(), at::kBFloat16);
  auto empty = gelu_erf_dispatch(at::zeros({0, 4}));
  ASSERT_OK(empty);
  EXPECT_EQ(empty->sizes(), (std::vector<std::int64_t>{0, 4}));
}

TEST(EncoderErrorText, Kinds) {
  EXPECT_EQ(EncoderError(EncoderError::SequenceTooLong{78, 77}).display(),
            "Sequence length 78 exceeds model's max_position_embeddings 77");
  EXPECT_EQ(EncoderError(EncoderError::Io{"gone"}).display(), "I/O: gone");
  EXPECT_EQ(
      EncoderError(EncoderError::Kernel{kernels::KernelError(
                       kernels::KernelError::StrictModeFallback{"gelu_erf_fused", "contiguous"})})
          .display()
          .substr(0, 8),
      "Kernel: ");
  auto defaults = EncoderLoadOptions::text_defaults();
  EXPECT_TRUE(defaults.lora.target_modules.empty());
  EXPECT_EQ(defaults.pooling, PoolingMode::Mean);
  EXPECT_EQ(defaults.dtype, model::ComputeDtype::F32);
  EXPECT_FALSE(defaults.adapter_path || defaults.weight_source);
}

}  // namespace
}  // namespace tavro::encoders
