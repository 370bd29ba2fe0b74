// The shared test helpers themselves: a failed ASSERT_OK or EXPECT_OK shows
// the error's display text (the reason these macros exist), a passing one
// stays silent, and a temporary folder goes away with everything in it.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <set>
#include <string>

#include "base/tavro_error.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unique_name.h"

namespace tavro::testing {
namespace {

// A module error type of its own, as the catalog and storage results have.
struct ModuleError {
  std::string text;
  std::string display() const { return "module error: " + text; }
};

Status refused() {
  return fail(TavroError::other("the disk is full"));
}

TEST(AssertOk, FailureShowsTheDisplayTextAndTheContext) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(refused()) << "while writing t.parquet",
                          "refused() failed: the disk is full\nwhile writing t.parquet");
  EXPECT_FATAL_FAILURE(ASSERT_OK(refused()), "refused() failed: the disk is full");
  std::expected<int, ModuleError> module = std::unexpected(ModuleError{"no row"});
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(module), "module failed: module error: no row");
}

TEST(AssertOk, SuccessPassesAndEvaluatesOnce) {
  int calls = 0;
  auto once = [&]() -> Result<int> {
    ++calls;
    return 7;
  };
  ASSERT_OK(once());
  EXPECT_OK(Status{});
  EXPECT_EQ(calls, 1);
}

TEST(TempDir, HoldsFilesAndIsRemovedWithThem) {
  std::filesystem::path kept;
  {
    TempDir a("tavro-support");
    TempDir b("tavro-support");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path(), std::filesystem::canonical(a.path()));
    auto file = a.write("deep/er/f.txt", "text");
    EXPECT_EQ(file, a.path() / "deep/er/f.txt");
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(UniqueName, PrefixAndSixteenHexDigitsNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto name = unique_name("tavro_t_");
    ASSERT_EQ(name.size(), 8u + 16u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 8), std::string::npos) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  EXPECT_EQ(unique_name().front(), 't');
}

}  // namespace
}  // namespace tavro::testing
