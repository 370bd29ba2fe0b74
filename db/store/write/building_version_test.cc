// The version road of a ready result table: begin, segments, manifest,
// publish and abort, against either catalog backend.

#include "db/store/write/building_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/store/manifest/digest.h"
#include "db/store/read/deletion_mask.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/testing/version_test_env.h"
#include "db/store/write/object_names.h"
#include "tests/support/temp_dir.h"

namespace tavro::store {
namespace {

using catalog::testing::Backend;
namespace fs = std::filesystem;

class BuildingVersionTest : public testing::VersionStoreTest {
 protected:
  BuildingVersionTest() : VersionStoreTest("ver") {}

  bool exists(const storage::StorageUrl& url) const {
    return fs::exists(fs::path(std::string(url.after_scheme())));
  }
};
INSTANTIATE_TEST_SUITE_P(Both, BuildingVersionTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(BuildingVersionTest, BeginAppendPutPublish) {
  const auto row = ready_table("t");
  auto v = store_->begin_version(row);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ((*v)->version(), 0);
  EXPECT_FALSE((*v)->parent());
  EXPECT_EQ(version_status("t", 0), "building");

  auto seg = append_segment_for_version(**v, segment_with_file());
  ASSERT_TRUE(seg) << seg.error().display();
  EXPECT_EQ(*seg, 1);  // numbers are per table: the base build took 0
  EXPECT_EQ(one("SELECT version FROM index_segments WHERE table_name = 't' AND segment_id = 1"),
            "0");
  BuiltSegment wrong = segment_with_file();
  wrong.precision = config::StoragePrecision::Int8;
  auto refused = append_segment_for_version(**v, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "append_segment_for_version: index built at int8 but table 't' is persisted at f32 — "
            "a segment must match its table's precision");

  auto url = put_version_object(**v, manifest_of(**v));
  ASSERT_TRUE(url) << url.error().display();
  EXPECT_EQ(url->text(), (*v)->manifest_url().text());
  EXPECT_TRUE(url->text().ends_with("__v0.version.json"));
  std::ifstream in{std::string(url->after_scheme())};
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, manifest_of(**v).to_json());
  auto back = VersionManifest::from_json(bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->to_json(), bytes);
  EXPECT_EQ(back->parent, std::nullopt);
  EXPECT_FALSE(VersionManifest::from_json("{\"version_format\": 1}"));

  ASSERT_TRUE((*v)->publish("id", "[]", 10, 2));
  EXPECT_EQ(version_status("t", 0), "ready");
  EXPECT_EQ(one("SELECT live_rows FROM result_table_versions WHERE table_name = 't'"), "10");
  EXPECT_EQ(one("SELECT masked_rows FROM result_table_versions WHERE table_name = 't'"), "2");
  const auto now = reread("t");
  EXPECT_EQ(now.current_version, 0);
  EXPECT_EQ(now.row_count, 10);
  v->reset();  // dropping a published guard changes nothing
  EXPECT_EQ(version_status("t", 0), "ready");

  // A writer that read the table before the publish is refused at begin.
  auto stale = store_->begin_version(row);
  ASSERT_FALSE(stale);
  const auto* moved = stale.error().as<TavroError::ParentMoved>();
  ASSERT_TRUE(moved) << stale.error().display();
  EXPECT_EQ(moved->expected, std::nullopt);
  EXPECT_EQ(moved->found, 0);
  auto next = store_->begin_version(now);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ((*next)->version(), 1);
  EXPECT_EQ((*next)->parent(), 0);
}

TEST_P(BuildingVersionTest, OfTwoVersionsOnOneParentTheFirstPublishWinsAndTheOtherAborts) {
  ready_table("t");
  auto first = store_->begin_version(reread("t"));
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->publish("a", "[]", 1, 0));
  const auto at0 = reread("t");
  auto one_ = store_->begin_version(at0);
  auto two = store_->begin_version(at0);
  ASSERT_TRUE(one_ && two);
  ASSERT_EQ((*two)->version(), 2);
  ASSERT_TRUE(append_segment_for_version(**two, segment_with_file()));
  ASSERT_TRUE(put_version_object(**two, manifest_of(**two)));
  const auto data = *version_parquet_url((*two)->table_url(), 2);
  std::ofstream(std::string(data.after_scheme())) << "data";
  ASSERT_TRUE((*one_)->publish("b", "[]", 1, 0));

  auto lost = (*two)->publish("c", "[]", 1, 0);
  ASSERT_FALSE(lost);
  const auto* moved = lost.error().as<TavroError::ParentMoved>();
  ASSERT_TRUE(moved) << lost.error().display();
  EXPECT_EQ(moved->expected, 0);
  EXPECT_EQ(moved->found, 1);
  EXPECT_EQ(version_status("t", 2), "building");  // nothing of the publish remains
  EXPECT_EQ(reread("t").current_version, 1);

  const auto manifest = (*two)->manifest_url();
  ASSERT_TRUE((*two)->abort());
  EXPECT_EQ(version_status("t", 2), "failed");
  EXPECT_FALSE(exists(manifest));
  EXPECT_FALSE(exists(data));
  EXPECT_EQ(one("SELECT COUNT(*) FROM index_segments WHERE table_name = 't' AND version = 2"), "0");
  // The published versions keep what they wrote.
  EXPECT_EQ(version_status("t", 1), "ready");
}

// A writer whose version is no longer its building row may write nothing
// under the version's names, and the manifest is never overwritten.
TEST_P(BuildingVersionTest, TheManifestIsWrittenOnlyByItsOwnerAndOnlyOnce) {
  ready_table("t");
  auto v = store_->begin_version(reread("t"));
  ASSERT_TRUE(v);
  ASSERT_TRUE(put_version_object(**v, manifest_of(**v)));
  auto again = put_version_object(**v, manifest_of(**v));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), TavroError::Kind::Storage) << again.error().display();

  // Recovery failed the row: the writer's guard is gone.
  auto w = store_->begin_version(reread("t"));
  ASSERT_TRUE(w);
  run("UPDATE result_table_versions SET status = 'failed' WHERE version = 1");
  auto refused = put_version_object(**w, manifest_of(**w));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().as<TavroError::CasFailed>()) << refused.error().display();
  EXPECT_FALSE(exists((*w)->manifest_url()));

  // Another writer took the row over.
  auto x = store_->begin_version(reread("t"));
  ASSERT_TRUE(x);
  run("UPDATE result_table_versions SET writer_id = 'other' WHERE version = 2");
  auto taken = put_version_object(**x, manifest_of(**x));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().as<TavroError::LeaseLost>()) << taken.error().display();
  auto publish = (*x)->publish("i", "[]", 1, 0);
  ASSERT_FALSE(publish);
  EXPECT_TRUE(publish.error().as<TavroError::LeaseLost>()) << publish.error().display();
  EXPECT_EQ(reread("t").current_version, std::nullopt);

  // A manifest of another version is refused through this guard.
  auto foreign = manifest_of(**v);
  foreign.version = 7;
  EXPECT_FALSE(put_version_object(**v, foreign));
}

TEST_P(BuildingVersionTest, DroppingAnUnfinishedVersionFailsItsRowAndDeletesNothing) {
  ready_table("t");
  auto v = store_->begin_version(reread("t"));
  ASSERT_TRUE(v);
  ASSERT_TRUE(put_version_object(**v, manifest_of(**v)));
  const auto manifest = (*v)->manifest_url();
  v->reset();
  EXPECT_EQ(version_status("t", 0), "failed");
  EXPECT_TRUE(exists(manifest));
  // A failed version's number is never handed out again.
  auto next = store_->begin_version(reread("t"));
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->version(), 1);
  // Abort after recovery failed the row: CasFailed, no delete.
  ASSERT_TRUE(put_version_object(**next, manifest_of(**next)));
  run("UPDATE result_table_versions SET status = 'failed' WHERE version = 1");
  auto aborted = (*next)->abort();
  ASSERT_FALSE(aborted);
  const auto* cas = aborted.error().as<TavroError::CasFailed>();
  ASSERT_TRUE(cas) << aborted.error().display();
  EXPECT_EQ(cas->status, "failed");
  EXPECT_TRUE(exists((*next)->manifest_url()));
}

}  // namespace
}  // namespace tavro::store

namespace tavro::store {
namespace {

// Version numbers past 32 bits are handed out, recorded and published as
// they are, on both backends.
TEST_P(BuildingVersionTest, VersionNumbersAre64Bit) {
  ready_table("t");
  constexpr std::int64_t kBig = std::int64_t{INT32_MAX} + 5;
  run(fmt::format("UPDATE result_tables SET next_version = {} WHERE table_name = 't'", kBig));
  auto v = store_->begin_version(reread("t"));
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ((*v)->version(), kBig);
  EXPECT_TRUE((*v)->manifest_url().text().ends_with(fmt::format("__v{}.version.json", kBig)));
  auto seg = append_segment_for_version(**v, segment_with_file());
  ASSERT_TRUE(seg) << seg.error().display();
  ASSERT_TRUE((*v)->publish("id", "[]", 1, 0));
  const auto row = reread("t");
  EXPECT_EQ(row.current_version, kBig);
  EXPECT_EQ(row.next_version, kBig + 1);
  auto segments = catalog::SegmentRepo(store_->catalog()).list_segments_for_version("t", kBig);
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ(segments->front().version, kBig);
  auto next = store_->begin_version(row);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ((*next)->parent(), kBig);
}

}  // namespace
}  // namespace tavro::store

namespace tavro::store {
namespace {

// A version's mask is written under the version's own name, only by the
// writer still building it, and its reference lands in the manifest.
TEST_P(BuildingVersionTest, AMaskWrittenThroughTheGuardIsCarriedIntoTheManifest) {
  ready_table("t");
  auto v = store_->begin_version(reread("t"));
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_FALSE(write_version_deletes(**v, store_->parquet(), DeletionMaskSet{}));
  // Ids deleted while version 0 is produced would be dead through -1: a
  // mask no reader accepts is never written.
  DeletionMaskSet unreadable;
  unreadable.record("r0", -1);
  auto refused_negative = write_version_deletes(**v, store_->parquet(), unreadable);
  ASSERT_FALSE(refused_negative);
  EXPECT_EQ(refused_negative.error().display(),
            "incompatible t._dead_through_version format: found -1, this build supports >= 0");
  EXPECT_FALSE(exists(*version_deletes_url((*v)->table_url(), 0)));

  DeletionMaskSet set;
  set.record("r0", 0);
  set.record("r1", 3);
  auto ref = write_version_deletes(**v, store_->parquet(), set);
  ASSERT_TRUE(ref) << ref.error().display();
  const auto url = *version_deletes_url((*v)->table_url(), 0);
  EXPECT_EQ(ref->url, url.text());
  EXPECT_TRUE(ref->url.ends_with("__v0.deletes.parquet"));
  EXPECT_EQ(ref->entries, 2u);
  std::ifstream in{std::string(url.after_scheme()), std::ios::binary};
  const std::string object((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(ref->digest, sha256_hex(object));
  auto back = read_deletion_masks(
      "t", *storage::ObjectStoreHandle::resolve(store_->registry(), url), store_->parquet());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(back->dead_through("r1"), 3);

  // A manifest naming another mask contradicts what the version wrote.
  auto other = manifest_of(**v);
  other.deletes = DeletesRef{"file:///elsewhere.deletes.parquet", 1, "00"};
  EXPECT_FALSE(put_version_object(**v, other));
  auto murl = put_version_object(**v, manifest_of(**v));
  ASSERT_TRUE(murl) << murl.error().display();
  std::ifstream min{std::string(murl->after_scheme())};
  auto written = VersionManifest::from_json(std::string((std::istreambuf_iterator<char>(min)), {}));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->deletes, *ref);

  // Abort reaps the mask with the version's other objects.
  ASSERT_TRUE((*v)->abort());
  EXPECT_FALSE(exists(url));

  // A writer whose version row was failed meanwhile writes nothing.
  auto w = store_->begin_version(reread("t"));
  ASSERT_TRUE(w);
  run(fmt::format("UPDATE result_table_versions SET status = 'failed' WHERE version = {}",
                  (*w)->version()));
  auto refused = write_version_deletes(**w, store_->parquet(), set);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().as<TavroError::CasFailed>()) << refused.error().display();
  EXPECT_FALSE(exists(*version_deletes_url((*w)->table_url(), (*w)->version())));
  EXPECT_FALSE((*w)->deletes());
}

}  // namespace
}  // namespace tavro::store
