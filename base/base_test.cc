// The small helpers of base/: the cases where a hand-written copy goes wrong.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/hex.h"
#include "base/overloaded.h"
#include "base/utf8.h"
#include "base/uuid_text.h"
#include "base/variant_error.h"

namespace tavro {
namespace {

TEST(Utf8, ValidityFollowsTheStandard) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "tenant", true},
      {"two bytes", "caf\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes, last code point", "\xf4\x8f\xbf\xbf", true},
      {"nul inside", std::string("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"overlong two-byte slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"overlong four-byte", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated at end", "ab\xe2\x82", false},
      {"continuation missing", "\xe2x\xac", false},
      {"invalid lead byte", "\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.name;
}

TEST(Hex, BytesAndDigest) {
  EXPECT_EQ(hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex(""), "");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(UuidText, HyphenatedLowerCase) {
  std::array<std::uint8_t, 16> b{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0xff};
  EXPECT_EQ(uuid_text(b), "123e4567-e89b-12d3-a456-4266141740ff");
}

struct SampleKinds {
  struct Missing {
    std::string name;
  };
  struct Busy {
    int tries;
  };
  using Payload = std::variant<Missing, Busy>;
};

class SampleError : public SampleKinds, public VariantError<SampleKinds::Payload> {
 public:
  using VariantError::VariantError;
  std::string display() const {
    return std::visit(
        overloaded{[](const Missing& m) { return "missing " + m.name; },
                   [](const Busy& b) { return "busy after " + std::to_string(b.tries); }},
        payload());
  }
};

TEST(VariantError, KindsConvertAndVisit) {
  SampleError e = SampleError::Missing{"t"};
  EXPECT_TRUE(e.is<SampleError::Missing>());
  EXPECT_EQ(e.as<SampleError::Busy>(), nullptr);
  EXPECT_EQ(e.display(), "missing t");
  SampleError copy = e;
  copy = SampleError::Busy{3};
  EXPECT_EQ(copy.as<SampleError::Busy>()->tries, 3);
  EXPECT_EQ(e.display(), "missing t");
}

}  // namespace
}  // namespace tavro
