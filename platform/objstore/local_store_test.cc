// The local store reaches only files inside its allowed directories: no
// absolute path, "..", or symlink leads out, for reads, writes, deletes or
// listings.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "platform/objstore/object_store.h"
#include "tests/support/assert_ok.h"
#include "tests/support/unique_name.h"

namespace tavro::objstore {
namespace {

namespace fs = std::filesystem;

class LocalConfinement : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / tavro::testing::unique_name("objstore-confine-");
    allowed_ = base_ / "allowed";
    outside_ = base_ / "outside";
    fs::create_directories(allowed_ / "data");
    fs::create_directories(outside_);
    std::ofstream(outside_ / "secret.key") << "signing key";
    std::ofstream(allowed_ / "data" / "t.parquet") << "table";
    auto store = make_local_store(LocalOptions{{allowed_.string()}});
    ASSERT_TRUE(store);
    store_ = *store;
  }
  void TearDown() override { fs::remove_all(base_); }

  // Object paths are absolute file paths without the leading "/".
  static std::string obj(const fs::path& p) { return p.relative_path().string(); }

  fs::path base_, allowed_, outside_;
  std::shared_ptr<ObjectStore> store_;
};

TEST_F(LocalConfinement, InsideIsReachable) {
  auto got = store_->get(obj(allowed_ / "data" / "t.parquet"));
  ASSERT_OK(got);
  EXPECT_EQ(got->bytes, "table");
  ASSERT_TRUE(store_->put(obj(allowed_ / "new" / "deep" / "x"), "y"));
  EXPECT_TRUE(fs::exists(allowed_ / "new" / "deep" / "x"));
  // A symlink that stays inside is followed.
  fs::create_symlink(allowed_ / "data" / "t.parquet", allowed_ / "alias");
  auto alias = store_->get(obj(allowed_ / "alias"));
  ASSERT_OK(alias);
  EXPECT_EQ(alias->bytes, "table");
}

TEST_F(LocalConfinement, PathsOutsideAreRefused) {
  struct Case {
    std::string path;
    ErrorKind kind;
  };
  for (const auto& c : {Case{obj(outside_ / "secret.key"), ErrorKind::PermissionDenied},
                        Case{"etc/passwd", ErrorKind::PermissionDenied},
                        Case{obj(allowed_) + "/../outside/secret.key", ErrorKind::InvalidPath},
                        Case{obj(base_ / "allowed-sibling" / "x"), ErrorKind::PermissionDenied}}) {
    auto got = store_->get(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().kind, c.kind) << c.path << ": " << got.error().display();
    EXPECT_EQ(got.error().display().find("signing key"), std::string::npos);
    auto put = store_->put(c.path, "overwrite");
    ASSERT_FALSE(put) << c.path;
    EXPECT_FALSE(store_->remove(c.path));
  }
  std::ifstream in(outside_ / "secret.key");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "signing key");
}

// A finished file is renamed into place: its bytes become the object, the
// file is gone, and the put's conditions and the confinement still hold.
TEST_F(LocalConfinement, AdoptedFilesMoveIntoPlaceUnderThePutRules) {
  auto staged = [&](const std::string& text) {
    fs::path file = base_ / tavro::testing::unique_name("staged-");
    std::ofstream(file) << text;
    return file;
  };
  const fs::path file = staged("rows");
  auto adopted = store_->adopt_file(obj(allowed_ / "v" / "t__v1.parquet"), file);
  ASSERT_OK(adopted);
  EXPECT_TRUE(*adopted);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(store_->get(obj(allowed_ / "v" / "t__v1.parquet"))->bytes, "rows");

  const fs::path again = staged("other");
  PutOptions create;
  create.mode = PutMode::Create;
  auto taken = store_->adopt_file(obj(allowed_ / "v" / "t__v1.parquet"), again, create);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ErrorKind::PreconditionFailed);
  EXPECT_EQ(store_->get(obj(allowed_ / "v" / "t__v1.parquet"))->bytes, "rows");

  const fs::path out = staged("overwrite");
  auto refused = store_->adopt_file(obj(outside_ / "secret.key"), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied);
  std::ifstream in(outside_ / "secret.key");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "signing key");
  // No staging file is left beside the objects.
  for (const auto& entry : fs::directory_iterator(allowed_ / "v"))
    EXPECT_EQ(entry.path().filename(), "t__v1.parquet");
}

TEST_F(LocalConfinement, SymlinksLeadingOutAreRefused) {
  fs::create_symlink(outside_ / "secret.key", allowed_ / "file-link");
  fs::create_symlink(outside_, allowed_ / "dir-link");
  fs::create_symlink("../outside/secret.key", allowed_ / "relative-link");
  fs::create_symlink(outside_ / "planted", allowed_ / "dangling-link");

  for (const auto& p :
       {allowed_ / "file-link", allowed_ / "dir-link" / "secret.key", allowed_ / "relative-link"}) {
    auto got = store_->get(obj(p));
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().kind, ErrorKind::PermissionDenied) << p << ": " << got.error().display();
  }
  // Writing through a directory link would land outside: refused.
  auto put = store_->put(obj(allowed_ / "dir-link" / "planted"), "x");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ErrorKind::PermissionDenied) << put.error().display();
  EXPECT_FALSE(store_->put_multipart(obj(allowed_ / "dir-link" / "planted2")));
  // Writing onto a dangling link replaces the link; nothing appears outside.
  ASSERT_TRUE(store_->put(obj(allowed_ / "dangling-link"), "x"));
  EXPECT_FALSE(fs::exists(outside_ / "planted"));
  EXPECT_FALSE(fs::is_symlink(allowed_ / "dangling-link"));
  // Deleting through a directory link is refused and leaves the target.
  EXPECT_FALSE(store_->remove(obj(allowed_ / "dir-link" / "secret.key")));
  EXPECT_TRUE(fs::exists(outside_ / "secret.key"));

  // Listings show nothing from outside, nor follow the directory link.
  auto listing = store_->list(obj(allowed_));
  ASSERT_OK(listing);
  for (const auto& o : listing->objects) {
    EXPECT_EQ(o.location.find("secret"), std::string::npos) << o.location;
    EXPECT_NE(o.location, obj(allowed_ / "file-link"));
  }
  auto via_link = store_->list(obj(allowed_ / "dir-link"));
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().kind, ErrorKind::PermissionDenied);
}

TEST_F(LocalConfinement, AllowedDirectoryMustBeAbsolute) {
  auto store = make_local_store(LocalOptions{{"relative/dir"}});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, ErrorKind::InvalidPath);
}

}  // namespace
}  // namespace tavro::objstore

namespace tavro::objstore {
namespace {

// An unfinished upload's staging file lies beside its object: ordinary
// listings never show it, a listing that asks for staging files does, and
// each one names the object it stands for.
TEST_F(LocalConfinement, StagingFilesAreListedOnlyWhenAskedFor) {
  const fs::path dir = allowed_ / "data";
  auto upload = store_->put_multipart(obj(dir / "big.parquet"));
  ASSERT_OK(upload);
  ASSERT_OK((*upload)->write("half"));
  std::vector<fs::path> staged;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(kStagingSuffix)) staged.push_back(e.path());
  ASSERT_EQ(staged.size(), 1u);

  auto plain = store_->list(obj(dir));
  ASSERT_OK(plain);
  ASSERT_EQ(plain->objects.size(), 1u);
  EXPECT_EQ(plain->objects[0].location, obj(dir / "t.parquet"));
  ListOptions options;
  options.include_staging = true;
  auto all = store_->list(obj(allowed_), options);
  ASSERT_OK(all);
  std::vector<std::string> locations;
  for (const auto& o : all->objects) locations.push_back(o.location);
  EXPECT_NE(std::find(locations.begin(), locations.end(), obj(staged[0])), locations.end());
  options.delimited = true;
  auto in_dir = store_->list(obj(dir), options);
  ASSERT_OK(in_dir);
  EXPECT_EQ(in_dir->objects.size(), 2u);
  EXPECT_EQ(staged_object_location(obj(staged[0])), obj(dir / "big.parquet"));
  // Removing the staging file is an ordinary delete; the upload then fails.
  ASSERT_OK(store_->remove(obj(staged[0])));
  EXPECT_FALSE((*upload)->complete());
  EXPECT_FALSE(fs::exists(dir / "big.parquet"));
}

TEST(StagedObjectLocation, NamesTheObjectOfAStagingFileOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a/b/.t.parquet.0123456789abcdef.tavro-partial", "a/b/t.parquet"},
      {".t.0123456789abcdef.tavro-partial", "t"},
      {"a/.x.y.z.fedcba9876543210.tavro-partial", "a/x.y.z"},
      {"a/t.parquet", std::nullopt},
      {"a/t.0123456789abcdef.tavro-partial", std::nullopt},     // no leading dot
      {"a/.t.0123456789ABCDEF.tavro-partial", std::nullopt},    // not our hex
      {"a/.t.0123456789abcde.tavro-partial", std::nullopt},     // too short
      {"a/.0123456789abcdef.tavro-partial", std::nullopt},      // no object name
      {"a/.t.0123456789abcdef.tavro-partial/x", std::nullopt},  // a directory
  };
  for (const auto& [location, object] : cases)
    EXPECT_EQ(staged_object_location(location), object) << location;
}

}  // namespace
}  // namespace tavro::objstore
