// Runs with TAVRO_KERNELS_DISABLE="all,layer_norm_fused" and no strict flag.
#include <gtest/gtest.h>

#include "kernels/admission.h"

namespace tavro::kernels {
namespace {

TEST(AdmissionAll, FiredSetRecordsTheNameAndAllOnce) {
  EXPECT_FALSE(strict_admission());
  EXPECT_TRUE(disabled_ops_fired().empty());
  EXPECT_TRUE(op_disabled("layer_norm_fused"));
  EXPECT_EQ(disabled_ops_fired(), (std::vector<std::string>{"all", "layer_norm_fused"}));
  EXPECT_TRUE(op_disabled("softmax_last_dim_fused"));
  EXPECT_EQ(disabled_ops_fired(), (std::vector<std::string>{"all", "layer_norm_fused"}));
  EXPECT_EQ(admit_cast_boundary(kCastAddEntry, DtypeClass::F16), Admission::Eager);
  EXPECT_EQ(op_counters("cast_add_f16").fallback.load(), 1u);
}

}  // namespace
}  // namespace tavro::kernels
