#include <cmath>

#include <gtest/gtest.h>

#include "kernels/ops/ops.h"
#include "kernels/ops/testing/tensor_testing.h"
#include "kernels/philox.h"
#include "tests/support/assert_ok.h"

namespace tavro::kernels {
namespace {

using testing::same_bits;
using testing::seeded;
using testing::values;

TEST(Dropout, RecordConstruction) {
  struct Case {
    float p;
    std::uint64_t keep;
    float scale;
  };
  const Case cases[] = {{0.0f, 4294967296ull, 1.0f},
                        {-0.0f, 4294967296ull, 1.0f},
                        {0.5f, 2147483648ull, 2.0f},
                        {0.25f, 3221225472ull, 1.3333334f}};
  for (const auto& c : cases) {
    auto op = make_dropout_op(7, 1, 2, c.p);
    ASSERT_OK(op);
    EXPECT_EQ(op->keep_threshold, c.keep) << c.p;
    EXPECT_EQ(op->scale, c.scale) << c.p;
  }
  struct Bad {
    float p;
    std::string shown;
  };
  const Bad bad[] = {{1.0f, "1"}, {-0.5f, "-0.5"}, {std::nanf(""), "NaN"}, {INFINITY, "inf"}};
  for (const auto& b : bad) {
    EXPECT_EQ(testing::error_text(make_dropout_op(7, 1, 2, b.p)),
              "dropout_fused: p must be finite and in [0.0, 1.0), got " + b.shown);
  }
}

// The mask drawn element by element from the generator, written out here.
at::Tensor reference_dropout(const at::Tensor& x, const DropoutFused& op) {
  std::vector<float> v = values(x);
  for (std::size_t i = 0; i < v.size(); ++i) {
    PhiloxCounter ctr{op.layer_id, op.forward_index, static_cast<std::uint32_t>(i),
                      static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) >> 32)};
    PhiloxKey key{static_cast<std::uint32_t>(op.seed), static_cast<std::uint32_t>(op.seed >> 32)};
    v[i] = philox4x32_10(ctr, key)[0] < op.keep_threshold ? v[i] * op.scale : 0.0f;
  }
  return at::tensor(v).reshape(x.sizes()).to(x.scalar_type());
}

TEST(Dropout, MaskIsAPureFunctionOfRecordAndPosition) {
  auto op = make_dropout_op(0x0123456789abcdefull, 3, 9, 0.3f);
  ASSERT_OK(op);
  for (auto dtype : {at::kFloat, at::kBFloat16, at::kHalf}) {
    at::Tensor x = seeded({17, 33}, 1, dtype);
    auto y = apply_dropout(x, *op);
    ASSERT_OK(y);
    EXPECT_TRUE(same_bits(*y, reference_dropout(x, *op))) << dtype;
  }
  // The mask counts from the tensor's first element, not its storage.
  at::Tensor base = seeded({40}, 2, at::kFloat);
  auto view = apply_dropout(base.narrow(0, 8, 32), *op);
  auto copy = apply_dropout(base.narrow(0, 8, 32).clone(), *op);
  ASSERT_OK(view);
  ASSERT_OK(copy);
  EXPECT_TRUE(same_bits(*view, *copy));
  // Another forward index draws another mask; p = 0 is the identity.
  auto other = make_dropout_op(0x0123456789abcdefull, 3, 10, 0.3f);
  at::Tensor ones = at::ones({256});
  auto a = apply_dropout(ones, *op), b = apply_dropout(ones, *other);
  EXPECT_FALSE(at::equal(*a, *b));
  auto keep_all = make_dropout_op(1, 1, 1, 0.0f);
  at::Tensor x = seeded({64}, 3, at::kHalf);
  EXPECT_TRUE(same_bits(*apply_dropout(x, *keep_all), x));
}

TEST(Dropout, DroppedPositionsArePositiveZeroAndBackwardReusesTheMask) {
  auto op = make_dropout_op(5, 1, 1, 0.5f);
  at::Tensor x = at::full({512}, -std::numeric_limits<float>::infinity()).requires_grad_();
  auto y = apply_dropout(x, *op);
  ASSERT_OK(y);
  at::Tensor g = seeded({512}, 4, at::kFloat);
  y->backward(g);
  auto yv = values(*y), gv = values(x.grad()), gin = values(g);
  int dropped = 0;
  for (std::size_t i = 0; i < yv.size(); ++i) {
    if (yv[i] == 0.0f) {
      ++dropped;
      EXPECT_FALSE(std::signbit(yv[i]));
      EXPECT_EQ(gv[i], 0.0f);
    } else {
      EXPECT_EQ(gv[i], gin[i] * 2.0f);
    }
  }
  EXPECT_GT(dropped, 200);
  EXPECT_LT(dropped, 312);
  EXPECT_EQ(testing::error_text(apply_dropout(at::zeros({4, 4}).t(), *op)),
            "dropout_fused: requires a contiguous input");
  EXPECT_EQ(testing::error_text(apply_dropout(at::zeros({4}, at::kDouble), *op)),
            "dropout_fused: unsupported dtype f64");
}

}  // namespace
}  // namespace tavro::kernels
