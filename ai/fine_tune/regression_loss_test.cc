#include "ai/fine_tune/regression_loss.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <torch/csrc/autograd/autograd.h>

#include "ai/fine_tune/target_scaler.h"
#include "numerics/testing/python_reference.h"

namespace tavro::fine_tune {
namespace {

using numerics::testing::hex_list;
using numerics::testing::parse_hex_list;
using numerics::testing::run_python;

std::vector<double> values(const at::Tensor& t) {
  auto c = t.detach().to(at::kDouble).contiguous().reshape({-1});
  return std::vector<double>(c.data_ptr<double>(), c.data_ptr<double>() + c.numel());
}

at::Tensor tensor(const std::vector<double>& v, std::vector<std::int64_t> shape) {
  return at::tensor(v, at::kDouble).reshape(shape).clone();
}

// A random [6, 2] head and its targets, in double so the comparison with
// the reference is tight.
struct Batch {
  std::vector<double> head = {0.3, -0.2, -1.1, 0.7, 2.0, 1.5, 0.0, -2.0, 0.9, 0.1, -0.4, 3.0};
  std::vector<double> targets = {0.1, -1.5, 1.0, 0.4, 0.8, -0.9};
};

// The same head split, torch's own Gaussian NLL (full=False), and the
// gradient of the beta-NLL whose weight is detached.
constexpr const char* kTorchReference = R"(
import sys, torch
words = open(sys.argv[1]).read().split(';')
head = torch.tensor([float.fromhex(w) for w in words[0].split()], dtype=torch.float64).reshape(-1, 2)
y = torch.tensor([float.fromhex(w) for w in words[1].split()], dtype=torch.float64)
head.requires_grad_(True)
mu = head[:, 0]
sigma = torch.nn.functional.softplus(head[:, 1]) + 0.001
var = sigma * sigma
plain = torch.nn.functional.gaussian_nll_loss(mu, y, var, full=False, eps=0.0)
nll = 0.5 * (torch.log(var) + (mu - y) ** 2 / var)
beta = (nll * var.detach() ** 0.5).mean()
beta.backward()
out = [plain.item(), beta.item()] + head.grad.reshape(-1).tolist()
print(' '.join(float(v).hex() for v in out))
)";

TEST(RegressionLoss, NllMatchesTorchAndBetaWeightsTheValueNotTheGradient) {
  Batch b;
  const auto ref =
      parse_hex_list(run_python(kTorchReference, hex_list(b.head) + " ; " + hex_list(b.targets)));
  ASSERT_EQ(ref.size(), 2 + b.head.size());
  const auto y = tensor(b.targets, {6});
  for (double zero : {0.0, -0.0}) {
    auto loss = gaussian_nll_loss(tensor(b.head, {6, 2}), y, zero);
    ASSERT_TRUE(loss) << loss.error().display();
    EXPECT_NEAR(loss->item<double>(), ref[0], 1e-12);
  }
  auto head = tensor(b.head, {6, 2}).requires_grad_(true);
  auto weighted = gaussian_nll_loss(head, y, 0.5);
  ASSERT_TRUE(weighted);
  EXPECT_NEAR(weighted->item<double>(), ref[1], 1e-12);
  weighted->backward();
  const auto grad = values(head.grad());
  for (std::size_t i = 0; i < grad.size(); ++i) EXPECT_NEAR(grad[i], ref[2 + i], 1e-12) << i;
}

TEST(RegressionLoss, CrpsSigmaFloorAndPinball) {
  // mu = y and sigma = 1: raw_std = softplus^-1(0.999).
  const double raw = std::log(std::expm1(0.999));
  auto crps = crps_loss(tensor({2.0, raw}, {1, 2}), tensor({2.0}, {1}));
  ASSERT_TRUE(crps);
  EXPECT_NEAR(crps->item<double>(), 2 * 0.3989422804014327 - 0.5641895835477563, 1e-12);
  auto nll = gaussian_nll_loss(tensor({2.0, raw}, {1, 2}), tensor({2.0}, {1}), 0);
  EXPECT_NEAR(nll->item<double>(), 0, 1e-12);
  auto up = crps_loss(tensor({1.0, 0.3}, {1, 2}), tensor({0.25}, {1}));
  auto down = crps_loss(tensor({-0.5, 0.3}, {1, 2}), tensor({0.25}, {1}));
  EXPECT_NEAR(up->item<double>(), down->item<double>(), 1e-15);

  auto params = gaussian_head_params(at::tensor({0.0f, -50.0f, 0.0f, 50.0f}).reshape({2, 2}));
  ASSERT_TRUE(params);
  const auto sigma = values(params->second);
  EXPECT_GE(sigma[0], 0.001);
  EXPECT_NEAR(sigma[0], 0.001, 1e-9);
  EXPECT_NEAR(sigma[1], 50.001, 1e-4);

  // One level at 0.5 is half the mean absolute error.
  const auto y = tensor({1, -2, 0.5, 3}, {4});
  auto half = pinball_loss(tensor({0, 1, 0.5, 1}, {4, 1}), y, {0.5});
  ASSERT_TRUE(half);
  EXPECT_NEAR(half->item<double>(), 0.5 * (1 + 3 + 0 + 2) / 4, 1e-15);
  // Column 0 above column 1 by 2 in every row: the penalty is exactly 2.
  auto crossed = tensor({3, 1, 2, 0, 5, 3, 1, -1}, {4, 2});
  auto uncharged = pinball_loss(crossed.narrow(1, 0, 1).contiguous(), y, {0.1});
  auto second = pinball_loss(crossed.narrow(1, 1, 1).contiguous(), y, {0.9});
  auto both = pinball_loss(crossed, y, {0.1, 0.9});
  ASSERT_TRUE(both);
  EXPECT_NEAR(both->item<double>(), uncharged->item<double>() + second->item<double>() + 2, 1e-12);
}

TEST(RegressionLoss, RefusalsName) {
  const auto y = at::zeros({3});
  struct Case {
    const char* name;
    std::function<Result<at::Tensor>()> call;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"nll 3 wide",
       [&] {
         return gaussian_nll_loss(at::zeros({3, 3}), y, 0);
       },
       "Gaussian regression objective expects a 2-wide head (mean, raw_std), got width 3"},
      {"crps 3 wide",
       [&] {
         return crps_loss(at::zeros({3, 3}), y);
       },
       "Gaussian regression objective expects a 2-wide head (mean, raw_std), got width 3"},
      {"rank 1", [&] { return crps_loss(at::zeros({3}), y); }, "regression head dims: "},
      {"pinball width first",
       [&] {
         return pinball_loss(at::zeros({3, 2}), y, {0.1, 0.5, 0.9});
       },
       "pinball head width 2 does not match 3 declared quantile levels"},
      {"pinball no levels, 2 wide",
       [&] {
         return pinball_loss(at::zeros({3, 2}), y, {});
       },
       "pinball head width 2 does not match 0 declared quantile levels"},
      {"pinball no levels, 0 wide",
       [&] {
         return pinball_loss(at::zeros({3, 0}), y, {});
       },
       "pinball loss requires at least one quantile level"},
      {"pinball rank", [&] { return pinball_loss(at::zeros({3}), y, {0.5}); },
       "pinball head dims: "},
      {"nll target shape",
       [&] {
         return gaussian_nll_loss(at::zeros({3, 2}), at::zeros({4}), 0);
       },
       "nll resid: "},
      {"crps target shape",
       [&] {
         return crps_loss(at::zeros({3, 2}), at::zeros({2}));
       },
       "crps resid: "},
      {"pinball target shape",
       [&] {
         return pinball_loss(at::zeros({3, 1}), at::zeros({5}), {0.5});
       },
       "pinball err: "},
  };
  for (const auto& c : cases) {
    auto got = c.call();
    ASSERT_FALSE(got) << c.name;
    const auto* text = got.error().as<TavroError::FineTune>();
    ASSERT_NE(text, nullptr) << c.name;
    EXPECT_EQ(text->text.rfind(c.prefix, 0), 0u) << c.name << ": " << text->text;
  }
}

TEST(TargetScaler, PopulationDeviationFloorAndMeanColumnOnly) {
  auto fitted = TargetScaler::fit(at::tensor({1.0f, 2.0f, 3.0f, 4.0f}));
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->mean, 2.5);
  EXPECT_NEAR(fitted->std, std::sqrt(1.25), 1e-7);
  EXPECT_NEAR(fitted->std, 1.1180, 1e-4);
  auto flat = TargetScaler::fit(at::full({5}, 7.0f));
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->mean, 7);
  EXPECT_EQ(flat->std, 0.001);

  auto quantile =
      destandardize_gaussian_head(tensor({0, 1}, {1, 2}), RegressionHeadForm::Quantile, 10, 2);
  ASSERT_TRUE(quantile);
  EXPECT_EQ(values(*quantile), (std::vector<double>{10, 12}));
  auto gaussian =
      destandardize_gaussian_head(tensor({1, -3}, {1, 2}), RegressionHeadForm::Gaussian, 10, 2);
  ASSERT_TRUE(gaussian);
  EXPECT_EQ(values(*gaussian), (std::vector<double>{12, -3}));
  auto wide = destandardize_gaussian_head(at::zeros({1, 3}), RegressionHeadForm::Gaussian, 0, 1);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().as<TavroError::FineTune>()->text,
            "Gaussian head de-standardisation expects width 2 (mean, raw_std), got 3");
}

}  // namespace
}  // namespace tavro::fine_tune
