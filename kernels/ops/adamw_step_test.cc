#include <gtest/gtest.h>

#include "kernels/admission.h"
#include "kernels/ops/ops.h"
#include "kernels/ops/testing/tensor_testing.h"
#include "tests/support/assert_ok.h"

namespace tavro::kernels {
namespace {

using testing::same_bits;
using testing::seeded;

struct State {
  at::Tensor theta, m, v, g;
  State clone() const { return {theta.clone(), m.clone(), v.clone(), g.clone()}; }
};

State make_state(at::IntArrayRef sizes, std::uint64_t seed) {
  return {seeded(sizes, seed, at::kFloat), seeded(sizes, seed + 1, at::kFloat, 0.1),
          seeded(sizes, seed + 2, at::kFloat, 0.1).abs(), seeded(sizes, seed + 3, at::kFloat)};
}

constexpr AdamwHyper kHyper{0.9, 0.999, 1e-3, 0.01, 1e-8};

TEST(AdamwStep, FusedEqualsEagerBitForBit) {
  for (std::uint64_t t : {1ull, 2ull, 10ull, 1000ull}) {
    State fused = make_state({7, 33}, t);
    // Negative zeros in the moments with zero gradients become +0.
    fused.m[0].fill_(-0.0f);
    fused.g[0].fill_(0.0f);
    State eager = fused.clone();
    for (int step = 0; step < 3; ++step) {
      ASSERT_OK(adamw_step_fused(fused.theta, fused.m, fused.v, fused.g, t + step, kHyper));
      ASSERT_OK(adamw_step_eager(eager.theta, eager.m, eager.v, eager.g, t + step, kHyper));
    }
    EXPECT_TRUE(same_bits(fused.theta, eager.theta)) << t;
    EXPECT_TRUE(same_bits(fused.m, eager.m)) << t;
    EXPECT_TRUE(same_bits(fused.v, eager.v)) << t;
    EXPECT_FALSE(std::signbit(fused.m[0][0].item<float>()));
  }
}

TEST(AdamwStep, StridedParametersOnTheCpu) {
  State fused = make_state({6, 5}, 40);
  State dense = fused.clone();
  at::Tensor theta_t = fused.theta.t().contiguous().t();  // same values, transposed layout
  ASSERT_FALSE(theta_t.is_contiguous());
  ASSERT_OK(adamw_step_fused(theta_t, fused.m, fused.v, fused.g, 1, kHyper));
  ASSERT_OK(adamw_step_fused(dense.theta, dense.m, dense.v, dense.g, 1, kHyper));
  EXPECT_TRUE(same_bits(theta_t.contiguous(), dense.theta));
}

TEST(AdamwStep, RefusalsLeaveEverythingUntouched) {
  State s = make_state({4}, 50);
  State before = s.clone();
  at::Tensor broadcast = at::zeros({1}).expand({4});
  at::Tensor half_m = s.m.to(at::kHalf);
  struct Case {
    std::string name;
    Status status;
    std::string prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"t = 0", adamw_step_fused(s.theta, s.m, s.v, s.g, 0, kHyper),
                   "adamw_step_fused_t: t must be >= 1"});
  cases.push_back({"t too large", adamw_step_fused(s.theta, s.m, s.v, s.g, 2147483648ull, kHyper),
                   "adamw_step_fused_t: t=2147483648 overflows i32::powi's exponent"});
  cases.push_back({"alias", adamw_step_fused(s.theta, s.m, s.m, s.g, 1, kHyper),
                   "adamw_step_fused: theta/first_moment/second_moment/grad must not alias"});
  cases.push_back({"broadcast", adamw_step_fused(broadcast, s.m, s.v, s.g, 1, kHyper),
                   "adamw_step_fused: theta/first_moment/second_moment must have an injective"});
  cases.push_back({"dtype", adamw_step_fused(s.theta, half_m, s.v, s.g, 1, kHyper),
                   "adamw_step: dtype mismatch, lhs: f32, rhs: f16"});
  at::Tensor short_g = at::zeros({3});
  cases.push_back({"shape", adamw_step_fused(s.theta, s.m, s.v, short_g, 1, kHyper),
                   "adamw_step: shape mismatch, lhs: [4], rhs: [3]"});
  for (const auto& c : cases) {
    EXPECT_EQ(testing::error_text(c.status).rfind(c.prefix, 0), 0u)
        << c.name << ": " << testing::error_text(c.status);
  }
  EXPECT_TRUE(same_bits(s.theta, before.theta));
  EXPECT_TRUE(same_bits(s.m, before.m));
  EXPECT_TRUE(same_bits(s.v, before.v));

  State empty = make_state({0, 3}, 60);
  EXPECT_OK(adamw_step_fused(empty.theta, empty.m, empty.v, empty.g, 1, kHyper));
}

TEST(AdamwStep, AdmissionChoosesFusedOrEager) {
  OpCounters& counters = op_counters("adamw_step_fused");
  State a = make_state({8}, 70);
  State b = a.clone();
  auto fused_before = counters.fused.load();
  ASSERT_OK(adamw_step(a.theta, a.m, a.v, a.g, 1, kHyper));
  EXPECT_EQ(counters.fused.load(), fused_before + 1);
  // A strided parameter is not in the fused domain: the eager road runs and
  // gives the same bits.
  at::Tensor theta_t = b.theta.reshape({2, 4}).t();
  at::Tensor m = b.m.reshape({4, 2}), v = b.v.reshape({4, 2}), g = b.g.reshape({4, 2});
  EXPECT_EQ(adamw_predicate(theta_t, m, v, g), "theta_moments_grad_all_contiguous");
  auto fallback_before = counters.fallback.load();
  ASSERT_OK(adamw_step(theta_t, m, v, g, 1, kHyper));
  EXPECT_EQ(counters.fallback.load(), fallback_before + 1);
}

}  // namespace
}  // namespace tavro::kernels
