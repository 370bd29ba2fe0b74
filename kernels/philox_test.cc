#include "kernels/philox.h"

#include <gtest/gtest.h>

namespace tavro::kernels {
namespace {

// Random123's published known answers for Philox4x32-10 (kat_vectors).
TEST(Philox, RandomKnownAnswers) {
  struct Case {
    PhiloxCounter counter;
    PhiloxKey key;
    PhiloxCounter expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const auto& c : cases) EXPECT_EQ(philox4x32_10(c.counter, c.key), c.expected);
  static_assert(philox4x32_10({0, 0, 0, 0}, {0, 0})[0] == 0x6627e8d5);
}

TEST(Philox, DropoutDrawMapsIndexAndSeedIntoTheWords) {
  // Index bits above 32 go to counter word 3; the seed's halves are the key.
  std::uint64_t seed = 0x299f31d0a4093822ull;
  std::uint64_t index = 0x0370734413198a2eull;
  EXPECT_EQ(dropout_draw(seed, 0x243f6a88, 0x85a308d3, index), 0xd16cfe09u);
  EXPECT_NE(dropout_draw(1, 2, 3, 1ull << 32), dropout_draw(1, 2, 3, 0));
}

}  // namespace
}  // namespace tavro::kernels
