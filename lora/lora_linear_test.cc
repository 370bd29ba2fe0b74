#include "lora/lora_linear.h"

#include <cmath>
#include <memory>
#include <random>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <torch/csrc/autograd/autograd.h>

#include "kernels/ops/ops.h"
#include "kernels/testing/random_blocks.h"
#include "tests/support/assert_ok.h"

namespace tavro::lora {
namespace {

enum class Base { F32, BF16, Q4_0, Q8_0, Q4K, Q6K };
enum class Bias { None, Frozen, Trainable };

std::string_view base_name(Base b) {
  switch (b) {
    case Base::F32: return "f32";
    case Base::BF16: return "bf16";
    case Base::Q4_0: return "Q4_0";
    case Base::Q8_0: return "Q8_0";
    case Base::Q4K: return "Q4_K";
    case Base::Q6K: return "Q6_K";
  }
  return "";
}

bool quantized(Base b) {
  return b != Base::F32 && b != Base::BF16;
}

kernels::BlockFormat block_format(Base b) {
  switch (b) {
    case Base::Q4_0: return kernels::BlockFormat::Q4_0;
    case Base::Q8_0: return kernels::BlockFormat::Q8_0;
    case Base::Q4K: return kernels::BlockFormat::Q4K;
    default: return kernels::BlockFormat::Q6K;
  }
}

constexpr std::int64_t kIn = 256, kOut = 32, kRank = 4;

struct Site {
  FrozenBase base;
  at::Tensor dense_weight;  // the base weight as f32 (dequantised for a kept one)
  std::optional<at::Tensor> bias;
};

Site make_site(Base b, Bias bias_kind, std::mt19937& rng) {
  std::optional<at::Tensor> bias;
  at::ScalarType dtype = b == Base::BF16 ? at::kBFloat16 : at::kFloat;
  if (bias_kind != Bias::None) {
    bias = at::randn({kOut}).to(dtype);
    if (bias_kind == Bias::Trainable) bias->set_requires_grad(true);
  }
  if (!quantized(b)) {
    at::Tensor w = (at::randn({kOut, kIn}) * 0.05).to(dtype);
    return Site{FrozenBase(PlainLinear{w, bias}), w.to(at::kFloat), bias};
  }
  kernels::BlockFormat f = block_format(b);
  std::size_t blocks = kOut * kIn / kernels::block_layout(f).block_elements;
  auto bytes = kernels::testing::random_blocks(f, blocks, rng, 8, 12);
  auto w = kernels::make_quantized_weight(f, {kOut, kIn}, std::move(bytes));
  EXPECT_TRUE(w.has_value());
  auto shared = std::make_shared<const kernels::QuantizedWeight>(std::move(*w));
  auto dense = kernels::dequantize_weight(*shared);
  EXPECT_TRUE(dense.has_value());
  auto q = QuantizedLinear::create(shared, bias);
  EXPECT_TRUE(q.has_value());
  return Site{FrozenBase(std::move(*q)), *dense, bias};
}

double relative_error(const at::Tensor& got, const at::Tensor& want) {
  double scale = want.abs().max().item<double>();
  return (got.to(at::kDouble) - want.to(at::kDouble)).abs().max().item<double>() /
         std::max(scale, 1e-30);
}

// Every base form, bias role, training state and dropout rate: the forward
// equals x W^T + b + s ((drop x) A^T) B^T composed in plain libtorch, the
// predicate walk names the first failing check, and A and B get the
// gradients of that composition.
TEST(LoraLinear, ForwardMatchesPlainCompositionOverTheTable) {
  std::mt19937 rng(7);
  at::manual_seed(11);
  auto& counters = kernels::op_counters("lora_linear_fused");
  for (Base b : {Base::F32, Base::BF16, Base::Q4_0, Base::Q8_0, Base::Q4K, Base::Q6K}) {
    for (Bias bias : {Bias::None, Bias::Frozen, Bias::Trainable}) {
      for (bool training : {true, false}) {
        for (float p : {0.0f, 0.1f}) {
          SCOPED_TRACE(fmt::format("base {} bias {} training {} p {}", base_name(b),
                                   static_cast<int>(bias), training, p));
          Site site = make_site(b, bias, rng);
          auto vars = std::make_shared<VarMap>();
          ParamBuilder builder =
              ParamBuilder(var_map_store(vars), at::kFloat, at::kCPU).push("encoder").push("q");
          LoraInit init{kRank, false, true, true, 16.0, p, 42, 9};
          auto layer = LoraLinear::create(site.base, init, *vars, builder);
          ASSERT_OK(layer);
          layer->set_training(training);
          at::ScalarType x_dtype = b == Base::BF16 ? at::kBFloat16 : at::kFloat;
          at::Tensor x = at::randn({3, 5, kIn}).to(x_dtype);

          std::uint64_t before = layer->dropout_position().value_or(0);
          auto predicate = layer->admission_predicate(x);
          if (quantized(b)) {
            EXPECT_FALSE(predicate.has_value());
          } else if (bias == Bias::Trainable) {
            EXPECT_EQ(predicate, "bias_is_frozen_leaf");
          } else {
            EXPECT_EQ(predicate, kernels::kDomainOk);
          }
          std::uint64_t fused_before = counters.fused.load();
          std::uint64_t fallback_before = counters.fallback.load();
          auto y = layer->forward(x);
          ASSERT_OK(y);
          // The CPU asks no admission: the fused CPU form is slower.
          EXPECT_EQ(counters.fused.load(), fused_before);
          EXPECT_EQ(counters.fallback.load(), fallback_before);

          bool drops = training && p > 0.0f;
          EXPECT_EQ(layer->dropout_position().value_or(0), before + (drops ? 1 : 0));
          at::Tensor x32 = x.to(at::kFloat);
          at::Tensor xd = x32;
          if (drops) {
            auto op = kernels::make_dropout_op(9, layer->dropout_stream()->layer_id(),
                                               static_cast<std::uint32_t>(before), p);
            ASSERT_OK(op);
            auto dropped = kernels::apply_dropout(x32, *op);
            ASSERT_OK(dropped);
            xd = *dropped;
          }
          at::Tensor a = layer->lora_a().detach(), bm = layer->lora_b().detach();
          at::Tensor base_ref;
          if (b == Base::BF16) {
            base_ref = at::matmul(x, site.dense_weight.to(at::kBFloat16).t());
            if (site.bias) base_ref = base_ref + site.bias->detach();
          } else {
            base_ref = at::matmul(x32, site.dense_weight.t());
            if (site.bias) base_ref = base_ref + site.bias->detach().to(at::kFloat);
          }
          at::Tensor lora_ref = at::matmul(at::matmul(xd, a.t()), bm.t()) * layer->scaling();
          at::Tensor want = (base_ref.to(at::kFloat) + lora_ref).to(x_dtype);
          EXPECT_EQ(y->scalar_type(), x_dtype);
          EXPECT_LT(relative_error(*y, want), b == Base::BF16 ? 1e-2 : 1e-6);

          // Gradients reach the adapters only while training.
          EXPECT_EQ(y->requires_grad(), training || bias == Bias::Trainable);
          if (training) {
            at::Tensor g = at::randn(y->sizes()).to(x_dtype);
            auto grads = torch::autograd::grad({*y}, {layer->lora_a(), layer->lora_b()}, {g});
            at::Tensor a_ref = layer->lora_a().detach().clone().set_requires_grad(true);
            at::Tensor b_ref = layer->lora_b().detach().clone().set_requires_grad(true);
            at::Tensor y_ref = at::matmul(at::matmul(xd, a_ref.t()), b_ref.t()) * layer->scaling();
            auto ref = torch::autograd::grad({y_ref}, {a_ref, b_ref}, {g.to(at::kFloat)});
            double tol = b == Base::BF16 ? 2e-2 : 1e-5;
            EXPECT_LT(relative_error(grads[0], ref[0]), tol);
            EXPECT_LT(relative_error(grads[1], ref[1]), tol);
          }
        }
      }
    }
  }
}

// The adapters' gradients against central differences in double precision
// (the eager path: f64 adapters fail the fused path's dtype predicate).
TEST(LoraLinear, GradientsMatchFiniteDifferencesInDouble) {
  at::manual_seed(3);
  at::Tensor w = at::randn({5, 6}, at::kDouble);
  at::Tensor bias = at::randn({5}, at::kDouble);
  at::Tensor a = at::randn({2, 6}, at::kDouble).set_requires_grad(true);
  at::Tensor b = at::randn({5, 2}, at::kDouble).set_requires_grad(true);
  auto layer = LoraLinear::from_parts(FrozenBase(PlainLinear{w, bias}), a, b, true, 3.0);
  ASSERT_OK(layer);
  layer->set_training(true);
  EXPECT_EQ(layer->admission_predicate(at::zeros({4, 6}, at::kDouble)), "lora_ab_dtype_f32");
  at::Tensor x = at::randn({4, 6}, at::kDouble);
  at::Tensor g = at::randn({4, 5}, at::kDouble);
  auto y = layer->forward(x);
  ASSERT_OK(y);
  auto grads = torch::autograd::grad({*y}, {a, b}, {g});
  auto loss = [&] {
    auto out = layer->forward(x);
    EXPECT_TRUE(out.has_value());
    return (*out * g).sum().item<double>();
  };
  const double h = 1e-6;
  for (int which = 0; which < 2; ++which) {
    at::Tensor t = which == 0 ? a : b;
    for (std::int64_t i = 0; i < t.numel(); ++i) {
      double numeric;
      {
        at::NoGradGuard no_grad;
        at::Tensor flat = t.view({-1});
        double keep = flat[i].item<double>();
        flat[i].fill_(keep + h);
        double up = loss();
        flat[i].fill_(keep - h);
        double down = loss();
        flat[i].fill_(keep);
        numeric = (up - down) / (2 * h);
      }
      double analytic = grads[which].view({-1})[i].template item<double>();
      EXPECT_NEAR(analytic, numeric, 1e-6 * std::max(1.0, std::abs(numeric)))
          << (which == 0 ? "lora_a" : "lora_b") << " element " << i;
    }
  }
}

ParamBuilder map_builder(const std::shared_ptr<VarMap>& vars, std::string_view site) {
  return ParamBuilder(var_map_store(vars), at::kFloat, at::kCPU).push(site);
}

FrozenBase plain_base(std::int64_t out, std::int64_t in) {
  return FrozenBase(PlainLinear{at::randn({out, in}), std::nullopt});
}

TEST(LoraLinear, ConstructionRefusals) {
  struct Case {
    std::string_view name;
    std::uint64_t rank;
    bool dropout_configured;
    float p;
    std::string text;
  };
  const Case cases[] = {
      {"rank 0", 0, false, 0.0f, "Configuration: LoRA rank must be > 0"},
      // Ranks come from job specs and adapter files; the seeded values are
      // filled on the host, so an absurd rank must never reach the fill.
      {"rank 2^31", std::uint64_t{1} << 31, false, 0.0f,
       "Configuration: LoRA rank 2147483648 must not exceed min(in_features, out_features) = 8 "
       "at `site`"},
      {"rank above out", 9, false, 0.0f,
       "Configuration: LoRA rank 9 must not exceed min(in_features, out_features) = 8 at `site`"},
      {"p 1.0", 2, true, 1.0f, "Configuration: lora_dropout must be in [0.0, 1.0), got 1"},
      {"p negative", 2, true, -0.5f, "Configuration: lora_dropout must be in [0.0, 1.0), got -0.5"},
      {"p NaN", 2, true, std::nanf(""),
       "Configuration: lora_dropout must be in [0.0, 1.0), got nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vars = std::make_shared<VarMap>();
    LoraInit init{c.rank, false, false, c.dropout_configured, 8.0, c.p, 1, 2};
    auto layer = LoraLinear::create(plain_base(8, 16), init, *vars, map_builder(vars, "site"));
    ASSERT_FALSE(layer.has_value());
    EXPECT_EQ(layer.error().display(), c.text);
    if (c.rank == 0 || c.rank > 8) {
      EXPECT_EQ(vars->size(), 0u) << "nothing registered";
    }
  }
  auto none =
      LoraLinear::from_parts(plain_base(8, 16), at::zeros({0, 16}), at::zeros({8, 0}), false, 8.0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Configuration: LoRA rank must be > 0");
  auto scalar =
      LoraLinear::from_parts(plain_base(8, 16), at::zeros({}), at::zeros({8, 1}), false, 8.0);
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().display(),
            "Configuration: LoraLinear::from_parts: lora_a has no dimensions, so its rank cannot "
            "be read");
}

TEST(LoraLinear, ScalingAndDropoutStream) {
  auto rs = lora_scaling(16, true, 32.0);
  ASSERT_OK(rs);
  EXPECT_EQ(*rs, 8.0);
  auto plain = lora_scaling(16, false, 32.0);
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, 2.0);

  auto vars = std::make_shared<VarMap>();
  LoraInit init{4, false, false, true, 8.0, 0.0f, 1, 2};
  auto no_drop = LoraLinear::create(plain_base(8, 16), init, *vars, map_builder(vars, "a"));
  ASSERT_OK(no_drop);
  EXPECT_EQ(no_drop->dropout_stream(), nullptr) << "p = 0 makes no stream";
  // Zero-initialised B: a fresh layer adds nothing to its base.
  at::Tensor x = at::randn({2, 16});
  auto y = no_drop->forward(x);
  ASSERT_OK(y);
  auto base_y = no_drop->base().forward(x);
  ASSERT_OK(base_y);
  EXPECT_TRUE(at::allclose(*y, *base_y, 1e-6, 1e-6));
}

TEST(LoraLinear, TrainingOffDetachesAndLeavesTheCounter) {
  auto vars = std::make_shared<VarMap>();
  LoraInit init{4, false, true, true, 8.0, 0.5f, 1, 2};
  auto layer = LoraLinear::create(plain_base(8, 16), init, *vars, map_builder(vars, "s"));
  ASSERT_OK(layer);
  layer->set_training(false);
  at::Tensor x = at::randn({2, 16});
  auto y1 = layer->forward(x);
  auto y2 = layer->forward(x);
  ASSERT_OK(y1);
  ASSERT_OK(y2);
  EXPECT_TRUE(at::equal(*y1, *y2));
  EXPECT_FALSE(y1->requires_grad());
  EXPECT_EQ(layer->dropout_position(), 0u);
  layer->set_training(true);
  layer->set_dropout_switch(false);
  ASSERT_OK(layer->forward(x));
  EXPECT_EQ(layer->dropout_position(), 0u) << "the dropout switch keeps masks off";
  layer->set_dropout_switch(true);
  ASSERT_OK(layer->forward(x));
  EXPECT_EQ(layer->dropout_position(), 1u);
  // The last counter the Philox mapping holds still runs; the next is refused.
  layer->set_dropout_position(4294967295ull);
  ASSERT_OK(layer->forward(x));
  auto refused = layer->forward(x);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("forward counter 4294967296 for layer_id"),
            std::string::npos);
}

TEST(LoraLinear, PredicateOrderAndEpilogue) {
  auto vars = std::make_shared<VarMap>();
  LoraInit init{2, false, true, false, 4.0, 0.0f, 1, 2};
  auto layer = LoraLinear::create(plain_base(8, 16), init, *vars, map_builder(vars, "p"));
  ASSERT_OK(layer);
  EXPECT_EQ(layer->admission_predicate(at::randn({2, 3, 4, 16})), "x_rank_2_or_3");
  auto f16 = LoraLinear::create(FrozenBase(PlainLinear{at::randn({8, 16}).to(at::kHalf), {}}), init,
                                *vars, map_builder(vars, "h"));
  ASSERT_OK(f16);
  at::Tensor x = at::randn({2, 16});
  EXPECT_EQ(f16->admission_predicate(x), "base_dtype_f32_bf16_or_f16_matched");
  // A 16-bit base computes in its dtype and answers it (bf16 here: the CPU
  // library has no f16 matrix product).
  auto bf16 = LoraLinear::create(FrozenBase(PlainLinear{at::randn({8, 16}).to(at::kBFloat16), {}}),
                                 init, *vars, map_builder(vars, "b"));
  ASSERT_OK(bf16);
  auto y = bf16->forward(x);
  ASSERT_OK(y);
  EXPECT_EQ(y->scalar_type(), at::kBFloat16);
  // Two failing predicates: the earlier one is reported.
  at::Tensor tb = at::randn({8}).set_requires_grad(true);
  auto both = LoraLinear::create(FrozenBase(PlainLinear{at::randn({8, 16}), tb}), init, *vars,
                                 map_builder(vars, "both"));
  ASSERT_OK(both);
  EXPECT_EQ(both->admission_predicate(at::randn({1, 2, 3, 16})), "bias_is_frozen_leaf");
  // An integer base output fails the epilogue.
  auto ints = LoraLinear::from_parts(FrozenBase(PlainLinear{at::ones({8, 16}, at::kLong), {}}),
                                     at::zeros({2, 16}), at::zeros({8, 2}), false, 1.0);
  ASSERT_OK(ints);
  auto bad = ints->forward(at::ones({2, 16}, at::kLong));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "Configuration: eager_epilogue: unsupported dtype pair (I64, F32) — both operands "
            "must be a floating dtype (F64/F32/F16/BF16)");
  // An f64 adapter makes the sum f64, returned in the base's dtype.
  auto f64 = LoraLinear::from_parts(plain_base(8, 16), at::ones({2, 16}, at::kDouble),
                                    at::ones({8, 2}, at::kDouble), false, 1.0);
  ASSERT_OK(f64);
  auto y64 = f64->forward(at::randn({2, 16}));
  ASSERT_OK(y64);
  EXPECT_EQ(y64->scalar_type(), at::kFloat);
}

TEST(FrozenBase, GeometryBiasPackAndDtypes) {
  auto q = std::make_shared<const kernels::QuantizedWeight>(kernels::QuantizedWeight{
      kernels::BlockFormat::Q8_0, {2, 2, 32}, std::vector<std::uint8_t>(4 * 34)});
  auto rank3 = QuantizedLinear::create(q, std::nullopt);
  ASSERT_FALSE(rank3.has_value());
  EXPECT_EQ(rank3.error().display(),
            "Configuration: QuantizedLinear: weight must be rank 2 [out_features, in_features], "
            "got [2, 2, 32]");
  auto q2 = std::make_shared<const kernels::QuantizedWeight>(kernels::QuantizedWeight{
      kernels::BlockFormat::Q8_0, {1024, 768}, std::vector<std::uint8_t>(1024 * 24 * 34)});
  auto bad_bias = QuantizedLinear::create(q2, at::zeros({768}));
  ASSERT_FALSE(bad_bias.has_value());
  EXPECT_EQ(bad_bias.error().display(),
            "Configuration: QuantizedLinear: bias shape [768] must be [out_features] = [1024]");
  auto ok = QuantizedLinear::create(q2, std::nullopt);
  ASSERT_OK(ok);
  auto y = FrozenBase(*ok).forward(at::randn({2, 768}).to(at::kBFloat16));
  ASSERT_OK(y);
  EXPECT_EQ(y->scalar_type(), at::kBFloat16);

  auto pack10 = frozen_bias_pack(at::arange(10, at::kFloat), at::kFloat, 10, 4);
  ASSERT_OK(pack10);
  ASSERT_TRUE(pack10->has_value());
  EXPECT_EQ((*pack10)->sizes(), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ((*pack10)->view({-1})[10].item<float>(), 0.0f);
  EXPECT_EQ((*pack10)->view({-1})[11].item<float>(), 0.0f);
  EXPECT_EQ((*pack10)->view({-1})[9].item<float>(), 9.0f);
  auto pack8 = frozen_bias_pack(at::arange(8, at::kFloat), at::kFloat, 8, 4);
  ASSERT_OK(pack8);
  EXPECT_EQ((*pack8)->sizes(), (std::vector<std::int64_t>{2, 4}));
  auto mixed = frozen_bias_pack(at::zeros({8}, at::kHalf), at::kFloat, 8, 4);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(
      mixed.error().display(),
      "Configuration: LoraLinear: base bias dtype F16 must match the base weight's dtype F32");
  auto shape = frozen_bias_pack(at::zeros({7}), at::kFloat, 8, 4);
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().display(), "Configuration: LoraLinear: base bias must be [8], got [7]");
  at::Tensor leaf = at::zeros({8}).set_requires_grad(true);
  auto tracked = frozen_bias_pack(leaf * 2, at::kFloat, 8, 4);
  ASSERT_FALSE(tracked.has_value());
  EXPECT_NE(tracked.error().display().find("base bias is a TRACKED tensor"), std::string::npos);
  at::Tensor wleaf = at::zeros({8, 4}).set_requires_grad(true);
  auto tracked_w = check_base_weight(FrozenBase(PlainLinear{wleaf * 1, {}}));
  ASSERT_FALSE(tracked_w.has_value());
  EXPECT_NE(tracked_w.error().display().find("base weight is a TRACKED tensor"), std::string::npos);
  auto variable = check_base_weight(FrozenBase(PlainLinear{wleaf, {}}));
  ASSERT_OK(variable);
  EXPECT_TRUE(*variable);
}

TEST(AdaptedLinear, AdapterTensorsAndDropoutState) {
  auto vars = std::make_shared<VarMap>();
  LoraInit init{16, false, true, true, 8.0, 0.1f, 1, 2};
  auto layer = LoraLinear::create(plain_base(768, 768), init, *vars, map_builder(vars, "site"));
  ASSERT_OK(layer);
  AdaptedLinear slot(std::move(*layer));
  AdaptedLinear plain(plain_base(4, 4));

  auto none = plain.named_adapter_tensors("x");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_OK(plain.load_adapter_tensors({{"x.lora_a", at::zeros({1})}}, "x"));

  auto named = slot.named_adapter_tensors("site");
  ASSERT_OK(named);
  ASSERT_EQ(named->size(), 2u);
  EXPECT_TRUE(at::equal(named->at("site.lora_a"), slot.lora()->lora_a().detach()));

  // A saved lora_a of another rank changes nothing.
  at::Tensor a_before = slot.lora()->lora_a().detach().clone();
  auto wrong = slot.load_adapter_tensors({{"site.lora_a", at::zeros({8, 768})}}, "site");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(),
            "Configuration: load_weights: saved lora_a has shape [8, 768], this site holds [16, "
            "768]");
  EXPECT_TRUE(at::equal(slot.lora()->lora_a().detach(), a_before));

  // Only lora_b given: lora_a stays; the variable keeps its identity.
  at::Tensor variable_b = *vars->find("site.lora_b");
  ASSERT_OK(slot.load_adapter_tensors({{"site.lora_b", at::ones({768, 16}, at::kDouble)}}, "site"));
  EXPECT_TRUE(at::equal(slot.lora()->lora_a().detach(), a_before));
  EXPECT_TRUE(at::equal(variable_b.detach(), at::ones({768, 16})));
  EXPECT_EQ(slot.lora()->lora_b().data_ptr(), variable_b.data_ptr());

  CounterMap counters;
  ASSERT_OK(slot.forward(at::randn({2, 768})));
  slot.save_dropout_state("site", counters);
  EXPECT_EQ(counters.at("site.dropout"), 1u);
  counters["site.dropout"] = 41;
  slot.restore_dropout_state("site", counters);
  EXPECT_EQ(slot.lora()->dropout_position(), 41u);
  CounterMap none_written;
  plain.save_dropout_state("x", none_written);
  EXPECT_TRUE(none_written.empty());
}

}  // namespace
}  // namespace tavro::lora
