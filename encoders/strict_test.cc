// Runs with TAVRO_KERNELS_STRICT set (read once per process): a failed
// predicate at an admission that may refuse is an error naming the op and
// the predicate; the cascade's memory-efficient step never refuses. The CPU
// asks no admission for the LoRA update, the softmax and GELU (their fused
// CPU forms are slower), so those refusals are shown on tensors of the
// shape-only meta device, which fails the device check.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "encoders/attention.h"
#include "encoders/gelu.h"
#include "encoders/layer_norm.h"
#include "kernels/admission.h"
#include "lora/lora_linear.h"
#include "tests/support/assert_ok.h"

namespace tavro::encoders {
namespace {

TEST(StrictAdmission, RefusalTexts) {
  ASSERT_TRUE(kernels::strict_admission());
  auto vars = std::make_shared<lora::VarMap>();
  lora::ParamBuilder builder(lora::var_map_store(vars), at::kFloat, at::kCPU);
  lora::FrozenBase base(
      lora::PlainLinear{at::randn({8, 16}), at::randn({8}).set_requires_grad(true)});
  auto layer = lora::LoraLinear::create(base, {2, false, true, false, 4.0, 0.0f, 1, 2}, *vars,
                                        builder.push("s"));
  ASSERT_OK(layer);
  ASSERT_OK(layer->forward(at::randn({2, 16})));
  auto lora_refused = layer->forward(at::empty({2, 16}, at::kMeta));
  ASSERT_FALSE(lora_refused.has_value());
  EXPECT_EQ(lora_refused.error().display(),
            "LoRA epilogue admission: fused op `lora_linear_fused` refused in STRICT admission "
            "mode: predicate `bias_is_frozen_leaf` failed");

  ASSERT_OK(encoder_attention(at::randn({1, 4, 3 * 64}), 1, at::zeros({1, 1, 1, 4}), 0, nullptr));
  // The CPU runs the eager form without asking, yet a shape the fused
  // block cannot take is refused as a device would refuse it.
  auto narrow =
      encoder_attention(at::randn({1, 4, 3 * 32}), 1, at::zeros({1, 1, 1, 4}), 0, nullptr);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(narrow.error().display(),
            "Kernel: fused op `attention_block_fused` refused in STRICT admission mode: "
            "predicate `head_dim_is_attention_block_fixed_head_dim` failed");
  auto attention = encoder_attention(at::empty({1, 4, 3 * 64}, at::kMeta), 1,
                                     at::empty({1, 1, 1, 4}, at::kMeta), 0, nullptr);
  ASSERT_FALSE(attention.has_value());
  EXPECT_TRUE(attention.error().is<EncoderError::Kernel>());
  EXPECT_EQ(attention.error().display(),
            "Kernel: fused op `attention_block_fused` refused in STRICT admission mode: "
            "predicate `device_is_cpu_or_cuda` failed");

  ASSERT_OK(masked_softmax(at::randn({1, 1, 1, 2, 3}), at::zeros({1, 3}), 1.0, 0));
  auto softmax = masked_softmax(at::empty({2, 3}, at::kMeta), at::empty({1, 3}, at::kMeta), 1.0, 0);
  ASSERT_FALSE(softmax.has_value());
  EXPECT_EQ(softmax.error().display(),
            "Kernel: fused op `softmax_last_dim_fused` refused in STRICT admission mode: predicate "
            "`device_is_cpu_or_cuda` failed");

  LayerNorm ln(at::ones({4}), at::zeros({4}), 1e-5);
  auto norm = ln.forward(at::randn({4, 3}).t());
  ASSERT_FALSE(norm.has_value());
  EXPECT_EQ(norm.error().display(),
            "Kernel: fused op `layer_norm_fused` refused in STRICT admission mode: predicate "
            "`x_contiguous` failed");

  // A quantized base asks no admission.
  auto q = std::make_shared<const kernels::QuantizedWeight>(kernels::QuantizedWeight{
      kernels::BlockFormat::Q8_0, {4, 32}, std::vector<std::uint8_t>(4 * 34)});
  auto ql = lora::QuantizedLinear::create(q, std::nullopt);
  ASSERT_OK(ql);
  auto qlayer = lora::LoraLinear::create(
      lora::FrozenBase(*ql), {2, false, true, false, 4.0, 0.0f, 1, 2}, *vars, builder.push("q"));
  ASSERT_OK(qlayer);
  ASSERT_OK(qlayer->forward(at::randn({2, 32})));
  // On the CPU the library's GELU runs without asking, bf16 included.
  ASSERT_OK(gelu_erf_dispatch(at::randn({2, 3}).to(at::kBFloat16)));
  auto gelu = gelu_erf_dispatch(at::empty({2, 3}, at::kMeta));
  ASSERT_FALSE(gelu.has_value());
  EXPECT_EQ(gelu.error().display(),
            "Kernel: fused op `gelu_erf_fused` refused in STRICT admission mode: predicate "
            "`device_is_cpu_or_cuda` failed");
}

}  // namespace
}  // namespace tavro::encoders
