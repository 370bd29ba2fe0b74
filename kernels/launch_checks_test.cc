#include "kernels/launch_checks.h"

#include <gtest/gtest.h>

namespace tavro::kernels {
namespace {

TEST(LaunchChecks, BoundsAndTheirOrder) {
  EXPECT_TRUE(check_fits_u32("cast_add_f16", 4294967295u));
  EXPECT_EQ(
      check_fits_u32("cast_add_f16", 4294967296u)
          .error()
          .rfind("cast_add_f16: 4294967296 elements exceeds u32::MAX (4294967295); this op's CUDA "
                 "launch grid is built from `n as u32`",
                 0),
      0u);
  EXPECT_TRUE(check_layer_norm_bounds("layer_norm_fused", 4294967295u, 8192));
  // The hidden size is reported even when the count is too large as well.
  EXPECT_EQ(check_layer_norm_bounds("layer_norm_fused", 1ull << 40, 8193).error(),
            "layer_norm_fused: hidden=8193 exceeds the CUDA kernel's MAX_HIDDEN=8192 (a "
            "conservative validated ceiling, not a hardware limit — see ops::MAX_HIDDEN's doc); "
            "the CPU arm has no such ceiling");
  EXPECT_EQ(check_layer_norm_bounds("layer_norm_fused", 1ull << 40, 8)
                .error()
                .rfind("layer_norm_fused: 1099511627776 elements exceeds u32::MAX", 0),
            0u);
}

TEST(LaunchChecks, PackLeadingDims) {
  const std::int64_t scores[] = {8, 12, 128};
  EXPECT_EQ(pack_leading_dims(scores), (std::array<std::uint32_t, 3>{8, 12, 128}));
  const std::int64_t mask[] = {1};
  EXPECT_EQ(pack_leading_dims(mask), (std::array<std::uint32_t, 3>{1, 1, 1}));
  const std::int64_t two[] = {3, 5};
  EXPECT_EQ(pack_leading_dims(two), (std::array<std::uint32_t, 3>{1, 3, 5}));
  EXPECT_EQ(pack_leading_dims({}), (std::array<std::uint32_t, 3>{1, 1, 1}));
}

}  // namespace
}  // namespace tavro::kernels
