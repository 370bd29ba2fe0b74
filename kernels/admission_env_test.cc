// Runs with TAVRO_KERNELS_DISABLE=" layer_norm_fused ,, softmax_last_dim_fused,ALL,layer_norm,
// lora_linear_fused" and TAVRO_KERNELS_STRICT set to the empty string.
#include <gtest/gtest.h>

#include "kernels/admission.h"

namespace tavro::kernels {
namespace {

TEST(AdmissionEnv, SwitchesOffExactlyTheListedKeys) {
  EXPECT_EQ(disabled_ops_sorted(),
            (std::vector<std::string>{"ALL", "layer_norm", "layer_norm_fused", "lora_linear_fused",
                                      "softmax_last_dim_fused"}));
  struct Case {
    std::string_view key;
    bool disabled;
  };
  const Case cases[] = {
      {"layer_norm_fused", true},  {"softmax_last_dim_fused", true}, {"lora_linear_fused", true},
      {"rope_fused", false},       {"geglu_fused", false},           {"all", false},
      {"Layer_norm_fused", false},
  };
  for (const auto& c : cases) EXPECT_EQ(op_disabled(c.key), c.disabled) << c.key;
}

TEST(AdmissionEnv, EmptyStrictValueMeansStrict) {
  EXPECT_TRUE(strict_admission());
}

TEST(AdmissionEnv, SwitchedOffWinsOverStrictAndOverHoldingPredicates) {
  OpCounters& counters = op_counters("layer_norm_fused");
  auto guard = arm();
  auto d = admit(true, kLayerNormEntry, "x_contiguous", false, counters);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, Admission::Eager);
  EXPECT_EQ(admit(true, kLayerNormEntry, kDomainOk, true, counters), Admission::Eager);
  EXPECT_EQ(counters.fused.load(), 0u);
  EXPECT_EQ(counters.fallback.load(), 2u);
  ProbeCapture capture = finish(guard);
  EXPECT_EQ(fallback_reason(capture, "layer_norm_fused"), kDisabledReason);
  EXPECT_EQ(disabled_ops_fired(), (std::vector<std::string>{"layer_norm_fused"}));
}

TEST(AdmissionEnv, AdapterLayersAndTheirDropoutShareOneKey) {
  OpCounters& counters = op_counters("lora_linear_fused");
  EXPECT_EQ(admit(true, kLowRankResidualLinearEntry, kDomainOk, true, counters), Admission::Eager);
  EXPECT_EQ(admit(true, kDropoutEntry, kDomainOk, true, counters), Admission::Eager);
  EXPECT_EQ(counters.fallback.load(), 2u);
}

TEST(AdmissionEnv, CastBoundaryHonoursTheListButNeverStrict) {
  EXPECT_EQ(admit_cast_boundary(kCastScaleEntry, DtypeClass::Bf16), Admission::Fused);
}

}  // namespace
}  // namespace tavro::kernels
