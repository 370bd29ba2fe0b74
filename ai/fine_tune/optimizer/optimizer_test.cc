#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <sstream>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/fine_tune/collective/collective.h"
#include "ai/fine_tune/optimizer/accumulation.h"
#include "ai/fine_tune/optimizer/adamw.h"
#include "ai/fine_tune/optimizer/clip_and_step.h"
#include "ai/fine_tune/testing/python_reference.h"
#include "kernels/admission.h"
#include "platform/telemetry/log.h"
#include "tests/support/temp_dir.h"

namespace tavro::fine_tune {
namespace {

constexpr AdamwSettings kSettings{1e-3, 0.9, 0.999, 1e-8, 0.01};

// Three steps of the optimizer's formula composed of single-precision tensor
// operations, each rounded on its own (the "+ 0.0" turns -0 into +0 as the
// kernels do), and torch.optim.AdamW over the same tensors.
constexpr const char* kAdamwReference = R"PY(
import sys, torch
out = sys.argv[1]
torch.manual_seed(7)
lr, b1, b2, eps, wd = 1e-3, 0.9, 0.999, 1e-8, 0.01
theta_a = torch.randn(4, 5)
store_b = torch.randn(5, 4)
grads = [(torch.randn(4, 5), torch.randn(4, 5)) for _ in range(3)]
def save(name, t):
    t.contiguous().numpy().tofile(out + "/" + name + ".bin")
save("theta_a", theta_a); save("store_b", store_b)
for i, (ga, gb) in enumerate(grads):
    save("ga%d" % i, ga); save("gb%d" % i, gb)
def ipow(b, t):
    r, p = 1.0, b
    while t:
        if t & 1: r *= p
        p *= p; t >>= 1
    return r
def compose(theta, gs):
    theta = theta.clone(); m = torch.zeros_like(theta); v = torch.zeros_like(theta)
    for t, g in enumerate(gs, 1):
        sm = 1.0 / (1.0 - ipow(b1, t)); sv = 1.0 / (1.0 - ipow(b2, t)); decay = 1.0 - lr * wd
        m = (m * b1 + 0.0) + (g * (1.0 - b1) + 0.0)
        v = (v * b2 + 0.0) + ((g * g) * (1.0 - b2) + 0.0)
        u = (m * sm + 0.0) / ((v * sv + 0.0).sqrt() + eps)
        theta = (theta * decay + 0.0) - (u * lr + 0.0)
    return theta, m, v
for name, theta, gs in (("a", theta_a, [g[0] for g in grads]), ("b", store_b.t(), [g[1] for g in grads])):
    t, m, v = compose(theta, gs)
    save("composed_" + name, t); save("m_" + name, m); save("v_" + name, v)
    p = theta.clone().requires_grad_()
    opt = torch.optim.AdamW([p], lr=lr, betas=(b1, b2), eps=eps, weight_decay=wd)
    for g in gs:
        p.grad = g.clone(); opt.step()
    save("torch_" + name, p.detach())
)PY";

bool bit_equal(const at::Tensor& a, const at::Tensor& b) {
  auto x = a.contiguous(), y = b.contiguous();
  return x.sizes() == y.sizes() && x.scalar_type() == y.scalar_type() &&
         std::memcmp(x.data_ptr(), y.data_ptr(), x.numel() * x.element_size()) == 0;
}

TEST(AdamW, ThreeStepsAgainstTheReferences) {
  tavro::testing::TempDir dir("adamw");
  testing::run_reference(dir.path(), kAdamwReference);
  auto f = [&](const std::string& name, at::IntArrayRef shape) {
    return testing::read_f32(dir.path() / (name + ".bin"), shape);
  };
  at::Tensor theta_a = f("theta_a", {4, 5});
  // The second parameter is a transposed view: not contiguous, so admission
  // sends it down the eager composition while the first takes the fused op.
  at::Tensor theta_b = f("store_b", {5, 4}).t();
  auto opt = AdamW::make({theta_a, theta_b}, kSettings);
  ASSERT_TRUE(opt.has_value());
  auto& counters = kernels::op_counters("adamw_step_fused");
  const auto fused0 = counters.fused.load(), eager0 = counters.fallback.load();
  for (int i = 0; i < 3; ++i) {
    GradientStore grads;
    grads.set(theta_a, f("ga" + std::to_string(i), {4, 5}));
    grads.set(theta_b, f("gb" + std::to_string(i), {4, 5}));
    ASSERT_TRUE(opt->step(grads).has_value());
  }
  EXPECT_EQ(opt->step_t(), 3u);
  EXPECT_EQ(counters.fused.load() - fused0, 3u);
  EXPECT_EQ(counters.fallback.load() - eager0, 3u);

  auto snapshot = opt->state_snapshot();
  ASSERT_TRUE(snapshot.has_value());
  const std::pair<std::string, at::Tensor> params[] = {{"a", theta_a}, {"b", theta_b}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [name, theta] = params[i];
    EXPECT_TRUE(bit_equal(theta, f("composed_" + name, {4, 5}))) << name;
    EXPECT_TRUE(bit_equal(snapshot->moments[i].first, f("m_" + name, {4, 5}))) << name;
    EXPECT_TRUE(bit_equal(snapshot->moments[i].second, f("v_" + name, {4, 5}))) << name;
    const at::Tensor reference = f("torch_" + name, {4, 5});
    const double rel = ((theta - reference).abs() / reference.abs()).max().item<double>();
    EXPECT_LT(rel, 1e-6) << name;
  }
  // The snapshot is a copy: a later step leaves it as it was.
  const at::Tensor m_before = snapshot->moments[0].first.clone();
  GradientStore more;
  more.set(theta_a, at::ones({4, 5}));
  ASSERT_TRUE(opt->step(more).has_value());
  EXPECT_TRUE(bit_equal(snapshot->moments[0].first, m_before));
}

TEST(AdamW, FirstStepAbsentGradientsAndIntegerTensors) {
  at::Tensor theta = at::full({3}, 2.0f);
  at::Tensor untouched = at::full({2}, 5.0f);
  at::Tensor counts = at::zeros({4}, at::kLong);
  auto opt = AdamW::make({theta, counts, untouched}, {0.1, 0.9, 0.999, 1e-8, 0.5});
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ(opt->size(), 2u);  // the integer tensor is left out

  GradientStore grads;
  grads.set(theta, at::tensor({0.5f, -2.0f, 0.0f}));
  ASSERT_TRUE(opt->step(grads).has_value());
  // t = 1 from zero moments: m^ = g, v^ = g^2, so theta (1 - lr wd) - lr g / (|g| + eps).
  const float decayed = 2.0f * static_cast<float>(1.0 - 0.1 * 0.5);
  EXPECT_NEAR(theta[0].item<float>(), decayed - 0.1f, 1e-6);
  EXPECT_NEAR(theta[1].item<float>(), decayed + 0.1f, 1e-6);
  EXPECT_NEAR(theta[2].item<float>(), decayed, 1e-6);
  // No gradient: theta and its moments stay, step_t still advances.
  EXPECT_TRUE(bit_equal(untouched, at::full({2}, 5.0f)));
  ASSERT_TRUE(opt->step(GradientStore{}).has_value());
  EXPECT_EQ(opt->step_t(), 2u);
  auto snap = opt->state_snapshot();
  EXPECT_TRUE(bit_equal(snap->moments[1].first, at::zeros({2})));

  // Wrong pair count: refused, nothing changed.
  auto refused = opt->load_state({{at::zeros({3}), at::zeros({3})}}, 9);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Fine-tune error: AdamW::load_state: 1 moment pairs for 2 parameters");
  EXPECT_EQ(opt->step_t(), 2u);
  auto shape =
      opt->load_state({{at::zeros({3}), at::zeros({3})}, {at::zeros({3}), at::zeros({2})}}, 9);
  EXPECT_FALSE(shape.has_value());
  EXPECT_EQ(opt->step_t(), 2u);
  ASSERT_TRUE(opt->load_state({{at::ones({3}), at::ones({3})}, {at::ones({2}), at::ones({2})}}, 9)
                  .has_value());
  EXPECT_EQ(opt->step_t(), 9u);
  EXPECT_TRUE(bit_equal(opt->state_snapshot()->moments[1].second, at::ones({2})));

  // A bfloat16 parameter takes the eager composition.
  at::Tensor half = at::ones({4}, at::kBFloat16);
  auto bf = AdamW::make({half}, {0.1, 0.9, 0.999, 1e-8, 0});
  auto& counters = kernels::op_counters("adamw_step_fused");
  const auto eager0 = counters.fallback.load();
  GradientStore g;
  g.set(half, at::ones({4}, at::kBFloat16));
  ASSERT_TRUE(bf->step(g).has_value());
  EXPECT_EQ(counters.fallback.load() - eager0, 1u);
  EXPECT_EQ(half.scalar_type(), at::kBFloat16);
  EXPECT_LT(half[0].item<float>(), 1.0f);
}

std::vector<TrainableVar> vars_of(std::initializer_list<at::Tensor> ts) {
  return std::vector<TrainableVar>(ts);
}

TEST(GradClip, ScalesByTheGlobalNorm) {
  at::Tensor a = at::zeros({1}), b = at::zeros({1}), c = at::zeros({2});
  const auto vars = vars_of({a, b, c});
  {
    // Norm 0.5 with max 1: the coefficient is 1, the gradients stay.
    GradientStore grads;
    grads.set(a, at::tensor({0.3f}));
    grads.set(b, at::tensor({0.4f}));
    auto out = GradClip::clip(vars, grads, 1.0);
    ASSERT_TRUE(out.has_value());
    EXPECT_NEAR(std::get<Clipped>(*out).norm.item<float>(), 0.5f, 1e-7);
    EXPECT_TRUE(bit_equal(*grads.find(a), at::tensor({0.3f})));
    EXPECT_TRUE(bit_equal(*grads.find(b), at::tensor({0.4f})));
    EXPECT_EQ(grads.find(c), nullptr);
  }
  {
    // Norm 10 with max 1: every gradient times 1 / (10 + 1e-6).
    GradientStore grads;
    grads.set(a, at::tensor({6.0f}));
    grads.set(c, at::tensor({8.0f, 0.0f}).to(at::kHalf));
    auto out = GradClip::clip(vars, grads, 1.0);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(std::get<Clipped>(*out).norm.item<float>(), 10.0f);
    const float coef = 1.0f / (10.0f + 1e-6f);
    EXPECT_EQ(grads.find(a)->item<float>(), 6.0f * coef);
    EXPECT_EQ(grads.find(c)->scalar_type(), at::kHalf);
    EXPECT_EQ((*grads.find(c))[0].item<float>(),
              at::tensor({8.0f * coef}).to(at::kHalf).item<float>());
  }
  {
    GradientStore grads;
    grads.set(b, at::tensor({3.0f, 4.0f}).to(at::kBFloat16));
    ASSERT_TRUE(GradClip::clip(vars_of({b}), grads, 1.0).has_value());
    EXPECT_EQ(grads.find(b)->scalar_type(), at::kBFloat16);
  }
  GradientStore none;
  EXPECT_TRUE(std::holds_alternative<NoGradients>(*GradClip::clip(vars, none, 1.0)));
  EXPECT_TRUE(std::holds_alternative<ClipDisabled>(*GradClip::clip(vars, none, 0.0)));
  const std::pair<double, const char*> refusals[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"}};
  for (const auto& [bound, text] : refusals) {
    auto refused = GradClip::clip(vars, none, bound);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              std::string("Fine-tune error: GradClip: max_norm must be finite, got ") + text);
  }
}

// torch's clip_grad_norm_ takes a norm of per-tensor norms; ours one sum of
// squares. The two agree within rounding.
constexpr const char* kClipReference = R"PY(
import sys, torch
out = sys.argv[1]
torch.manual_seed(3)
grads = [torch.randn(7, 3) * 4, torch.randn(11), torch.randn(2, 2, 5)]
for i, g in enumerate(grads):
    g.numpy().tofile(out + "/g%d.bin" % i)
params = [torch.zeros_like(g, requires_grad=True) for g in grads]
for p, g in zip(params, grads):
    p.grad = g.clone()
torch.nn.utils.clip_grad_norm_(params, 1.5)
for i, p in enumerate(params):
    p.grad.numpy().tofile(out + "/clipped%d.bin" % i)
)PY";

TEST(GradClip, AgreesWithTorchClipGradNorm) {
  tavro::testing::TempDir dir("clip");
  testing::run_reference(dir.path(), kClipReference);
  const std::vector<std::vector<std::int64_t>> shapes = {{7, 3}, {11}, {2, 2, 5}};
  std::vector<TrainableVar> vars;
  GradientStore grads;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    vars.push_back(at::zeros(shapes[i]));
    grads.set(vars.back(), testing::read_f32(dir.path() / fmt::format("g{}.bin", i), shapes[i]));
  }
  ASSERT_TRUE(GradClip::clip(vars, grads, 1.5).has_value());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const at::Tensor reference =
        testing::read_f32(dir.path() / fmt::format("clipped{}.bin", i), shapes[i]);
    EXPECT_TRUE(at::allclose(*grads.find(vars[i]), reference, 1e-6, 1e-7)) << i;
  }
}

TEST(ClipAndStep, NonFiniteNormCheckedOnItsCadence) {
  struct Case {
    std::uint64_t step;
    bool force;
    bool refused;
  };
  const Case cases[] = {
      {1, false, true}, {7, false, false}, {50, false, true}, {7, true, true}, {100, false, true}};
  for (const auto& c : cases) {
    at::Tensor theta = at::ones({2});
    auto opt = AdamW::make({theta}, kSettings);
    GradientStore grads;
    grads.set(theta, at::tensor({std::numeric_limits<float>::quiet_NaN(), 1.0f}));
    auto st = clip_and_step(*opt, {theta}, grads, 50, 1.0, {c.step, c.force});
    EXPECT_EQ(st.has_value(), !c.refused) << "step " << c.step;
    // A refused norm takes no optimizer step.
    EXPECT_EQ(opt->step_t(), c.refused ? 0u : 1u) << "step " << c.step;
    if (!c.refused) continue;
    EXPECT_EQ(st.error().display(),
              "Fine-tune error: GradClip: non-finite total gradient norm (NaN) at optimizer step " +
                  std::to_string(c.step) +
                  " — refusing to train on it. (torch's clip_grad_norm_ default, "
                  "error_if_nonfinite=False, would silently scale every gradient by a NaN/Inf "
                  "coefficient here instead.)");
  }
  // Clipping off: no check at all, and the optimizer still steps.
  at::Tensor theta = at::ones({2});
  auto opt = AdamW::make({theta}, kSettings);
  GradientStore grads;
  grads.set(theta, at::tensor({std::numeric_limits<float>::quiet_NaN(), 1.0f}));
  EXPECT_TRUE(clip_and_step(*opt, {theta}, grads, 50, 0.0, {1, true}).has_value());
  EXPECT_EQ(opt->step_t(), 1u);
}

TEST(ClipAndStep, WarnsWhenNoVariableHasAGradient) {
  std::ostringstream out;
  log::set_output(&out);
  at::Tensor theta = at::ones({2});
  auto opt = AdamW::make({theta}, kSettings);
  GradientStore empty;
  ASSERT_TRUE(clip_and_step(*opt, {theta}, empty, 50, 1.0, {3, false}).has_value());
  const std::string warned = out.str();
  out.str("");
  ASSERT_TRUE(clip_and_step(*opt, {}, empty, 50, 1.0, {4, false}).has_value());
  const std::string quiet = out.str();
  log::set_output(nullptr);
  EXPECT_NE(warned.find("tavro_ai::fine_tune::optimizer"), std::string::npos) << warned;
  EXPECT_NE(warned.find("none had a gradient"), std::string::npos) << warned;
  EXPECT_NE(warned.find("step=3"), std::string::npos) << warned;
  EXPECT_NE(warned.find("trainable_vars=1"), std::string::npos) << warned;
  EXPECT_EQ(quiet, "");  // an empty variable list never warns
  EXPECT_EQ(opt->step_t(), 2u);
  EXPECT_TRUE(bit_equal(theta, at::ones({2})));
}

TEST(Accumulation, MergesAndAdopts) {
  at::Tensor a = at::zeros({2}), b = at::zeros({2}), unlisted = at::zeros({2});
  GradientStore acc;
  GradientStore first;
  first.set(a, at::tensor({1.0f, 2.0f}));
  first.set(unlisted, at::ones({2}));
  ASSERT_TRUE(accumulate_gradients(acc, first, {a, b}).has_value());
  EXPECT_TRUE(bit_equal(*acc.find(a), at::tensor({1.0f, 2.0f})));
  EXPECT_EQ(acc.find(b), nullptr);
  EXPECT_EQ(acc.find(unlisted), nullptr);
  ASSERT_TRUE(accumulate_gradients(acc, first, {a, b}).has_value());
  EXPECT_TRUE(bit_equal(*acc.find(a), at::tensor({2.0f, 4.0f})));
  GradientStore bad;
  bad.set(a, at::ones({3}));
  auto refused = accumulate_gradients(acc, bad, {a});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("Fine-tune error: Grad acc: "));
}

TEST(CanonicalOrder, NamesSortByTheirBytes) {
  ParameterMap map;
  at::Tensor b = at::zeros({1}), a = at::zeros({1}), ab = at::zeros({1});
  map.insert("ab", ab);
  map.insert("B", b);
  map.insert("a", a);
  EXPECT_EQ(sorted_trainable_names(map), (std::vector<std::string>{"B", "a", "ab"}));
  auto vars = sorted_trainable_vars(map);
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_TRUE(vars[0].is_same(b));
  EXPECT_TRUE(vars[2].is_same(ab));
  EXPECT_TRUE(sorted_trainable_vars(ParameterMap{}).empty());
}

// A rank of a gang of two whose peer's tensors are fixed: all_reduce_sum
// adds the peer's list position by position.
class PeerOfTwo final : public Collective {
 public:
  explicit PeerOfTwo(std::vector<std::vector<at::Tensor>> rounds) : rounds_(std::move(rounds)) {}
  Result<at::Tensor> all_gather(const at::Tensor& t, std::span<const std::uint64_t>) override {
    return t;
  }
  Status all_reduce_sum(std::vector<at::Tensor>& tensors) override {
    auto peer = rounds_.at(round_++);
    for (std::size_t i = 0; i < tensors.size(); ++i) tensors[i] = tensors[i] + peer[i];
    return {};
  }
  Result<std::uint32_t> all_reduce_max_flags(std::uint32_t f) override { return f; }
  Status broadcast(at::Tensor&, std::uint32_t) override { return {}; }
  Status barrier() override { return {}; }
  Status close() override { return {}; }
  std::uint32_t rank() const override { return 1; }
  std::uint32_t world_size() const override { return 2; }
  Status bind_agreement(std::string) override { return {}; }

 private:
  std::vector<std::vector<at::Tensor>> rounds_;
  std::size_t round_ = 0;
};

TEST(CanonicalReduce, SumsWithPresence) {
  at::Tensor v = at::zeros({2}), w = at::zeros({2}), none = at::zeros({2});
  // Gang of one: present gradients stay as they are, nothing is added.
  {
    GradientStore grads;
    const at::Tensor g = at::tensor({1.0f, -1.0f});
    grads.set(v, g);
    NoopCollective noop;
    ASSERT_TRUE(canonical_reduce(noop, {v, w}, grads).has_value());
    EXPECT_TRUE(grads.find(v)->is_same(g));
    EXPECT_EQ(grads.find(w), nullptr);
    EXPECT_EQ(grads.size(), 1u);
    EXPECT_TRUE(canonical_reduce(noop, {}, grads).has_value());
  }
  // This rank lacks w, which only its peer has; nobody has `none`; both have v.
  {
    GradientStore grads;
    grads.set(v, at::tensor({1.0f, 2.0f}));
    PeerOfTwo peer({{at::tensor({10.0f, 20.0f}), at::tensor({3.0f, 4.0f}), at::zeros({2})},
                    {at::tensor({1.0f, 1.0f, 0.0f})}});
    ASSERT_TRUE(canonical_reduce(peer, {v, w, none}, grads).has_value());
    EXPECT_TRUE(bit_equal(*grads.find(v), at::tensor({11.0f, 22.0f})));
    ASSERT_NE(grads.find(w), nullptr);
    EXPECT_TRUE(bit_equal(*grads.find(w), at::tensor({3.0f, 4.0f})));
    EXPECT_EQ(grads.find(none), nullptr);
  }
}

}  // namespace
}  // namespace tavro::fine_tune
