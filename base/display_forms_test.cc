#include "base/display_forms.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(DisplayForms, OsErrors) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
  EXPECT_EQ(os_error_text(ESRCH), "No such process (os error 3)");
}

TEST(DisplayForms, Durations) {
  struct Case {
    std::uint64_t secs;
    std::uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "0s"},
      {2, 0, "2s"},
      {30, 0, "30s"},
      {1, 500000000, "1.5s"},
      {0, 250000000, "0.25s"},
      {0, 1, "0.000000001s"},
      {18446744073709551615ull, 999999999, "18446744073709551615.999999999s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.secs, c.nanos), c.text);
  EXPECT_EQ(duration_text(std::chrono::milliseconds(2500)), "2.5s");
  EXPECT_EQ(duration_text(std::chrono::nanoseconds(-5)), "0s");
}

TEST(DisplayForms, UnexpectedNames) {
  using V = std::vector<std::string_view>;
  struct Case {
    V expected;
    const char* field;
    const char* variant;
  };
  const Case cases[] = {
      {V{}, "unknown field `x`, there are no fields", "unknown variant `x`, there are no variants"},
      {V{"a"}, "unknown field `x`, expected `a`", "unknown variant `x`, expected `a`"},
      {V{"a", "b"}, "unknown field `x`, expected `a` or `b`",
       "unknown variant `x`, expected `a` or `b`"},
      {V{"a", "b", "c"}, "unknown field `x`, expected one of `a`, `b`, `c`",
       "unknown variant `x`, expected one of `a`, `b`, `c`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unknown_field_text("x", c.expected), c.field);
    EXPECT_EQ(unknown_variant_text("x", c.expected), c.variant);
  }
}

}  // namespace
}  // namespace tavro
