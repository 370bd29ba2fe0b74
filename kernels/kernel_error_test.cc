#include "kernels/kernel_error.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavro::kernels {
namespace {

TEST(KernelError, DisplayTexts) {
  EXPECT_EQ(KernelError(KernelError::StrictModeFallback{"layer_norm_fused",
                                                        "hidden_within_kernel_max_hidden"})
                .display(),
            "fused op `layer_norm_fused` refused in STRICT admission mode: predicate "
            "`hidden_within_kernel_max_hidden` failed");
  struct Case {
    float scale;
    std::string text;
  };
  const Case cases[] = {
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::nanf(""), "NaN"},
      {0.5f, "0.5"},
      {-0.0f, "-0"},
      {1e-10f, "0.0000000001"},
      {3e10f, "30000000000"},
      {0.1f, "0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KernelError(KernelError::InvalidScale{c.scale}).display(),
              "invalid scale " + c.text + ": must be finite and > 0.0");
  }
}

TEST(FlashError, DisplayTexts) {
  EXPECT_EQ(flash_error_from_status(11, "abi sizes differ").display(),
            "flash-attn wrapper refused (Abi, code 11): abi sizes differ");
  EXPECT_EQ(flash_error_from_status(15, "?").display(),
            "flash-attn wrapper returned unknown status 15: ?");
  EXPECT_EQ(flash_error_from_status(-1, "neg").display(),
            "flash-attn wrapper returned unknown status -1: neg");
  std::string text = FlashError(FlashError::UnvalidatedCapability{
                                    {{8, 0}, {8, 6}, {8, 9}, {9, 0}}, "80,86,89,90", {7, 5}})
                         .display();
  EXPECT_EQ(text.rfind("flash-attn: device compute capability (7, 5)", 0), 0u) << text;
  EXPECT_NE(text.find("[(8, 0), (8, 6), (8, 9), (9, 0)] (compiled -gencode sm list: 80,86,89,90)"),
            std::string::npos)
      << text;
}

TEST(Saved, OneSetAndOneTake) {
  Saved<int> slot;
  EXPECT_EQ(slot.take().error(), SavedError::Empty);
  ASSERT_TRUE(slot.set(3).has_value());
  EXPECT_EQ(slot.set(4).error(), SavedError::AlreadySet);
  EXPECT_EQ(slot.take().value(), 3);
  EXPECT_EQ(slot.take().error(), SavedError::Empty);
  EXPECT_EQ(display(SavedError::Empty).rfind("Saved::take called on an empty slot", 0), 0u);
}

}  // namespace
}  // namespace tavro::kernels
