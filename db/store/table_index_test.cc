// Fetching a table's segment bundles for search, and the per-process cache
// of what was fetched.

#include "db/store/table_index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db/store/object_names.h"
#include "db/store/sidecar_bundle.h"
#include "db/store/testing/store_test_env.h"
#include "platform/telemetry/log.h"
#include "tests/support/temp_dir.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;

class TableIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("tidx");
    root_ = "file://" + (temp_->path() / "root").string();
    fs::create_directories(temp_->path() / "root" / "_global");
    registry_ = testing::registry_for(root_);
    files_ = *storage::IndexCache::create(temp_->path() / "cache", registry_);
    table_url_ = table_parquet_url(root_, "_global", "t__s__1_00000000").value();
    row_.table_name = "t";
    row_.status = "ready";
    row_.parquet_path = table_url_->text();
  }

  // A segment row whose bundle is written (or not) beside the table.
  catalog::SegmentRow segment(std::int32_t id, bool with_bundle) {
    auto url = *segment_index_url(*table_url_, id);
    if (with_bundle) {
      BuiltSegment s;
      s.row_count = 4;
      s.write_sidecars = [](const fs::path& base) -> Status {
        for (const char* kind : {"manifest.json", "rowmap"}) {
          fs::path f = base;
          f.replace_extension(kind);
          std::ofstream(f) << R"({"scalar_kind": "f32"})";
        }
        return {};
      };
      EXPECT_TRUE(write_segment_sidecars(*registry_, url, s));
    }
    catalog::SegmentRow row;
    row.segment_id = id;
    row.index_path = url.text();
    row.row_count = 4;
    row.version = std::nullopt;
    return row;
  }

  std::optional<::tavro::testing::TempDir> temp_;
  std::string root_;
  std::shared_ptr<storage::StorageRegistry> registry_;
  std::shared_ptr<storage::IndexCache> files_;
  std::optional<storage::StorageUrl> table_url_;
  catalog::ResultTableRow row_;
  LocalIndexCache cache_;
};

TEST_F(TableIndexTest, OneUnfetchableSegmentGivesUpTheWholeIndexWithOneWarning) {
  const std::vector<catalog::SegmentRow> segments = {segment(0, true), segment(1, false),
                                                     segment(2, true)};
  std::ostringstream logged;
  log::set_output(&logged);
  auto fetched = load_segmented_index(*files_, cache_, segments, row_, std::nullopt, true);
  log::set_output(nullptr);
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(*fetched, nullptr);
  const std::string text = logged.str();
  const std::string warning = "Segment index unavailable, falling back to whole-table exact search";
  const auto first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("segment=1"), std::string::npos) << text;
  EXPECT_EQ(cache_.find("t", std::nullopt), nullptr);
}

TEST_F(TableIndexTest, FetchedSegmentsAreCachedOnlyForVersionsAndReadyTables) {
  const std::vector<catalog::SegmentRow> segments = {segment(0, true), segment(1, true)};
  int resolved = 0;
  auto resolve = [&]() -> Result<std::vector<catalog::SegmentRow>> {
    ++resolved;
    return segments;
  };
  struct Case {
    std::string status;
    std::optional<std::int64_t> version;
    bool cached;
  } const cases[] = {
      {"ready", std::nullopt, true},
      {"building", std::nullopt, false},
      {"building", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.version ? " at a version" : ""));
    cache_.evict_table("t");
    resolved = 0;
    row_.status = c.status;
    auto first = load_segment_indexes(*files_, cache_, row_, c.version, resolve);
    ASSERT_TRUE(first && *first) << (first ? "none" : first.error().display());
    ASSERT_EQ((*first)->segments.size(), 2u);
    EXPECT_EQ((*first)->segments[1].segment_id, 1);
    EXPECT_TRUE(fs::exists(fs::path((*first)->segments[0].base).concat(".manifest.json")));
    auto second = load_segment_indexes(*files_, cache_, row_, c.version, resolve);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(resolved, c.cached ? 1 : 2);
    EXPECT_EQ(*second == *first, c.cached);
    EXPECT_EQ(cache_.find("t", c.version) != nullptr, c.cached);
  }
  // A version is its own key; dropping the table forgets every key of it.
  row_.status = "ready";
  ASSERT_TRUE(load_segment_indexes(*files_, cache_, row_, std::nullopt, resolve));
  EXPECT_NE(cache_.find("t", std::nullopt), cache_.find("t", 3));
  cache_.evict_table("t");
  EXPECT_EQ(cache_.find("t", std::nullopt), nullptr);
  EXPECT_EQ(cache_.find("t", 3), nullptr);
  // A table without segments has no index: it is searched exactly.
  auto none = load_segmented_index(*files_, cache_, {}, row_, std::nullopt, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

TEST(TableIndexWidthTest, OnlyAPositiveRecordedWidthIsTaken) {
  struct Case {
    std::optional<std::int32_t> dimensions;
    std::optional<std::uint32_t> width;
  } const cases[] = {
      {384, 384u}, {1, 1u}, {0, std::nullopt}, {-3, std::nullopt}, {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    catalog::ResultTableRow row;
    row.dimensions = c.dimensions;
    EXPECT_EQ(recorded_vector_width(row), c.width) << c.dimensions.value_or(-999);
  }
}

TEST(TableIndexWidthTest, ASharedRowIdSetCollapsesDuplicates) {
  const std::vector<std::string> ids = {"a", "b", "a", "", "b"};
  auto set = collect_into_shared_set(ids);
  EXPECT_EQ(set->size(), 3u);
  EXPECT_TRUE(set->contains(std::string_view("")));
  EXPECT_FALSE(set->contains(std::string_view("c")));
}

}  // namespace
}  // namespace tavro::store
