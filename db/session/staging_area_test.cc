// Staging areas of processes that share one artifact directory: a live
// process's area is never swept, a dead one's is.

#include "db/session/staging_area.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace tavro::db {
namespace {

namespace fs = std::filesystem;

TEST(StagingArea, SweepsTheAreasOfProcessesThatAreGoneOnly) {
  ::tavro::testing::TempDir dir("staging");
  const fs::path base = dir.path() / "staging";

  auto live = StagingArea::claim(base);
  ASSERT_TRUE(live) << live.error().display();
  std::ofstream((*live)->path() / "being-written.parquet") << "x";

  // What a process killed mid-write leaves: its area and its lock file,
  // which nobody holds any more.
  fs::create_directories(base / "0123456789abcdef");
  std::ofstream(base / "0123456789abcdef" / "half.parquet") << "x";
  std::ofstream(base / "0123456789abcdef.lock");

  auto next = StagingArea::claim(base);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_NE((*next)->path(), (*live)->path());
  EXPECT_TRUE(fs::exists((*live)->path() / "being-written.parquet"));
  EXPECT_FALSE(fs::exists(base / "0123456789abcdef"));
  EXPECT_FALSE(fs::exists(base / "0123456789abcdef.lock"));

  // A process that ends normally takes its area with it.
  const fs::path gone = (*next)->path();
  next->reset();
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists((*live)->path()));
}

TEST(StagingArea, ABaseThatCannotBeMadeIsRefused) {
  ::tavro::testing::TempDir dir("staging");
  std::ofstream(dir.path() / "file") << "x";
  auto area = StagingArea::claim(dir.path() / "file" / "staging");
  ASSERT_FALSE(area);
  EXPECT_NE(area.error().display().find("the staging directory"), std::string::npos)
      << area.error().display();
}

}  // namespace
}  // namespace tavro::db
