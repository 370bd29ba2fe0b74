// One table of cases run against local disk, S3 (s3rver) and Azure Blob
// (Azurite). The emulators check signatures, so every request here is
// signed the way the real services expect.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "platform/objstore/object_store.h"
#include "tests/support/assert_ok.h"
#include "tests/support/fixture_env.h"
#include "tests/support/unique_name.h"

namespace tavro::objstore {
namespace {

namespace fs = std::filesystem;
using tavro::testing::fixture_value;

std::string required(const std::string& service, const std::string& key) {
  auto v = fixture_value(service, key);
  if (!v) ADD_FAILURE() << "fixture " << service << " did not provide " << key;
  return v.value_or("");
}

using tavro::testing::unique_name;

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

enum class Backend { Local, S3, Azure };

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::Local: return "Local";
    case Backend::S3: return "S3";
    case Backend::Azure: return "Azure";
  }
  return "?";
}

// What each case needs of a backend: a store, the root under which the case
// writes, and stores with broken settings.
class StoreCase : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Backend::Local: {
        dir_ = fs::temp_directory_path() / ("objstore-" + unique_name());
        fs::create_directories(dir_);
        store_ = make(LocalSettings{dir_.string()});
        root_ = dir_.relative_path().string();
        break;
      }
      case Backend::S3:
        store_ = make_s3(required("s3rver", "TAVRO_TEST_S3_BUCKET"), false);
        root_ = unique_name();
        break;
      case Backend::Azure:
        store_ = make_azure(required("azurite", "TAVRO_TEST_AZURE_CONTAINER"), false);
        root_ = unique_name();
        break;
    }
    ASSERT_NE(store_, nullptr);
  }

  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  struct LocalSettings {
    std::string dir;
  };
  static std::shared_ptr<ObjectStore> make(LocalSettings s) {
    auto store = make_local_store(LocalOptions{{s.dir}});
    EXPECT_TRUE(store.has_value());
    return store ? *store : nullptr;
  }

  static S3Options s3_options(std::string bucket, bool wrong_secret) {
    S3Options o;
    o.bucket = std::move(bucket);
    o.endpoint = required("s3rver", "TAVRO_TEST_S3_ENDPOINT");
    o.region = required("s3rver", "TAVRO_TEST_S3_REGION");
    o.allow_http = true;
    o.access_key_id = Secret(required("s3rver", "TAVRO_TEST_S3_ACCESS_KEY_ID"));
    o.secret_access_key =
        Secret(wrong_secret ? "wrong-secret-0123456789"
                            : required("s3rver", "TAVRO_TEST_S3_SECRET_ACCESS_KEY"));
    o.part_size = 5 << 20;
    o.retry.max_retries = 1;
    return o;
  }
  static std::shared_ptr<ObjectStore> make_s3(std::string bucket, bool wrong_secret) {
    auto store = make_s3_store(s3_options(std::move(bucket), wrong_secret));
    EXPECT_OK(store);
    return store ? *store : nullptr;
  }

  static AzureOptions azure_options(std::string container, bool wrong_key) {
    AzureOptions o;
    o.account = required("azurite", "TAVRO_TEST_AZURE_ACCOUNT");
    o.container = std::move(container);
    o.endpoint = required("azurite", "TAVRO_TEST_AZURE_ENDPOINT");
    o.allow_http = true;
    // A well-formed key of the right length that is not the account's.
    o.access_key = Secret(wrong_key ? std::string(86, 'A') + "=="
                                    : required("azurite", "TAVRO_TEST_AZURE_KEY"));
    o.block_size = 1 << 20;
    o.retry.max_retries = 1;
    return o;
  }
  static std::shared_ptr<ObjectStore> make_azure(std::string container, bool wrong_key) {
    auto store = make_azure_store(azure_options(std::move(container), wrong_key));
    EXPECT_OK(store);
    return store ? *store : nullptr;
  }

  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  std::shared_ptr<ObjectStore> store_;
  std::string root_;
  fs::path dir_;
};

TEST_P(StoreCase, PutGetReplaceAndEmptyObjects) {
  auto put = store_->put(path("a/obj.bin"), "hello");
  ASSERT_OK(put);
  auto got = store_->get(path("a/obj.bin"));
  ASSERT_OK(got);
  EXPECT_EQ(got->bytes, "hello");
  EXPECT_EQ(got->meta.size, 5u);
  EXPECT_EQ(got->meta.location, path("a/obj.bin"));
  EXPECT_FALSE(got->meta.etag.empty());

  ASSERT_TRUE(store_->put(path("a/obj.bin"), "replaced"));
  got = store_->get(path("a/obj.bin"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "replaced");

  ASSERT_TRUE(store_->put(path("a/empty"), ""));
  auto empty = store_->get(path("a/empty"));
  ASSERT_OK(empty);
  EXPECT_EQ(empty->bytes, "");
  EXPECT_EQ(empty->meta.size, 0u);

  auto head = store_->head(path("a/obj.bin"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size, 8u);
}

TEST_P(StoreCase, MissingObjectsAreNotFound) {
  for (auto result : {store_->get(path("nope")), store_->get_range(path("nope"), 0, 4)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::NotFound) << result.error().display();
    EXPECT_EQ(result.error().path, path("nope"));
  }
  auto head = store_->head(path("nope"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, ErrorKind::NotFound);
}

TEST_P(StoreCase, RangedGet) {
  std::string data = pattern(1000, 1);
  ASSERT_TRUE(store_->put(path("r"), data));
  struct Case {
    std::uint64_t start, end;
    std::string want;
  };
  for (const auto& c :
       {Case{10, 20, data.substr(10, 10)}, Case{0, 1, data.substr(0, 1)},
        Case{990, 5000, data.substr(990)}, Case{0, 1000, data}, Case{500, 500, ""}}) {
    auto got = store_->get_range(path("r"), c.start, c.end);
    ASSERT_OK(got) << c.start << ".." << c.end;
    EXPECT_EQ(got->bytes, c.want) << c.start << ".." << c.end;
    EXPECT_EQ(got->range.start, c.start);
    EXPECT_EQ(got->meta.size, 1000u);
  }
  auto past = store_->get_range(path("r"), 1000, 1010);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, ErrorKind::Other) << past.error().display();
}

// A read of the last N bytes learns the object's size and version with
// them, and gives the whole of an object shorter than N (an empty one
// included). It names no range beside it.
TEST_P(StoreCase, SuffixReadsGiveTheTailWithTheSize) {
  for (std::uint64_t size : {0ull, 1ull, 99ull, 100ull, 101ull, 1000ull}) {
    const std::string data = pattern(size, 3);
    ASSERT_OK(store_->put(path(fmt::format("t{}", size)), data));
    for (std::uint64_t suffix : {0ull, 1ull, 100ull}) {
      GetOptions options;
      options.suffix = suffix;
      auto got = store_->get(path(fmt::format("t{}", size)), options);
      ASSERT_OK(got) << size << " " << suffix;
      const std::uint64_t tail = std::min(size, suffix);
      EXPECT_EQ(got->bytes, data.substr(size - tail)) << size << " " << suffix;
      EXPECT_EQ(got->range.start, size - tail) << size << " " << suffix;
      EXPECT_EQ(got->range.end, size) << size << " " << suffix;
      EXPECT_EQ(got->meta.size, size) << size << " " << suffix;
      EXPECT_FALSE(got->meta.etag.empty()) << size << " " << suffix;
    }
  }
  GetOptions both;
  both.suffix = 10;
  both.range = ByteRange{0, 5};
  auto refused = store_->get(path("t1000"), both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Other) << refused.error().display();
  GetOptions gone;
  gone.suffix = 10;
  auto missing = store_->get(path("none"), gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound) << missing.error().display();
}

TEST_P(StoreCase, ListingPagesThroughEverythingUnderThePrefix) {
  std::vector<std::string> names = {"d/1", "d/2", "d/3", "d/4", "d/5", "d/sub/x", "d/sub/y"};
  for (const auto& n : names) ASSERT_TRUE(store_->put(path(n), n));
  ASSERT_TRUE(store_->put(path("dx/not-under-d"), "x"));

  for (std::size_t page : {1u, 2u, 3u, 1000u}) {
    auto all = store_->list(path("d"), ListOptions{false, page});
    ASSERT_OK(all);
    std::vector<std::string> got;
    for (const auto& o : all->objects) got.push_back(o.location);
    std::vector<std::string> want;
    for (const auto& n : names) want.push_back(path(n));
    EXPECT_EQ(got, want) << "page size " << page;
    EXPECT_TRUE(all->common_prefixes.empty());
    for (const auto& o : all->objects) EXPECT_EQ(o.size, o.location.size() - root_.size() - 1);
  }

  auto one_page = store_->list_page(path("d"), ListOptions{false, 2}, "");
  ASSERT_TRUE(one_page);
  EXPECT_EQ(one_page->objects.size(), 2u);
  EXPECT_FALSE(one_page->next_token.empty());

  auto level = store_->list(path("d"), ListOptions{true, 2});
  ASSERT_OK(level);
  EXPECT_EQ(level->objects.size(), 5u);
  EXPECT_EQ(level->common_prefixes, std::vector<std::string>{path("d/sub")});

  auto none = store_->list(path("absent"));
  ASSERT_OK(none);
  EXPECT_TRUE(none->objects.empty());
}

TEST_P(StoreCase, DeleteReportsWhetherTheObjectWasThere) {
  ASSERT_TRUE(store_->put(path("gone"), "x"));
  auto first = store_->remove(path("gone"));
  EXPECT_OK(first);
  auto second = store_->remove(path("gone"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::NotFound) << second.error().display();
  EXPECT_FALSE(store_->get(path("gone")));
}

TEST_P(StoreCase, MultipartUploadIsInvisibleUntilComplete) {
  // Three parts at S3's 5 MiB minimum (and eleven Azure blocks of 1 MiB).
  std::string data = pattern((11 << 20) + 123, 7);
  auto upload = store_->put_multipart(path("big.bin"));
  ASSERT_OK(upload);
  for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
    auto ok = (*upload)->write(std::string_view(data).substr(off, 1 << 20));
    ASSERT_OK(ok);
  }
  auto early = store_->head(path("big.bin"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::NotFound);
  auto done = (*upload)->complete();
  ASSERT_OK(done);

  auto got = store_->get(path("big.bin"));
  ASSERT_OK(got);
  EXPECT_EQ(got->bytes.size(), data.size());
  EXPECT_TRUE(got->bytes == data);
  // A range across the first part boundary.
  auto across = store_->get_range(path("big.bin"), (5 << 20) - 10, (5 << 20) + 10);
  ASSERT_TRUE(across);
  EXPECT_EQ(across->bytes, data.substr((5 << 20) - 10, 20));

  // A small upload goes out as one object; an abandoned one leaves nothing.
  auto small = store_->put_multipart(path("small.bin"));
  ASSERT_TRUE(small);
  ASSERT_TRUE((*small)->write("tiny"));
  ASSERT_TRUE((*small)->complete());
  EXPECT_EQ(store_->get(path("small.bin"))->bytes, "tiny");
  {
    auto dropped = store_->put_multipart(path("dropped.bin"));
    ASSERT_TRUE(dropped);
    ASSERT_TRUE((*dropped)->write(std::string_view(data).substr(0, (6 << 20))));
  }
  EXPECT_FALSE(store_->head(path("dropped.bin")));
  auto listing = store_->list(root_);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->objects.size(), 2u);
}

// What recovery does for a writer that died mid-upload: the store lists
// the upload by the prefix of its object path and aborts it, after which it
// can no longer complete. Stores without uploads of their own list none.
TEST_P(StoreCase, OpenUploadsAreListedByPrefixAndAborted) {
  auto upload = store_->put_multipart(path("open/one.bin"));
  ASSERT_OK(upload);
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  ASSERT_OK((*upload)->write(pattern(6 << 20, 3)));
  auto listed = store_->list_uploads(path("open/o"));
  ASSERT_OK(listed);
  if (GetParam() != Backend::S3) {
    EXPECT_TRUE(listed->empty());
    return;
  }
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].location, path("open/one.bin"));
  EXPECT_FALSE((*listed)[0].upload_id.empty());
  EXPECT_GT((*listed)[0].initiated, before);
  auto elsewhere = store_->list_uploads(path("open/t"));
  ASSERT_OK(elsewhere);
  EXPECT_TRUE(elsewhere->empty());

  ASSERT_OK(store_->abort_upload((*listed)[0]));
  EXPECT_OK(store_->abort_upload((*listed)[0]));  // already gone
  auto after = store_->list_uploads(path("open/"));
  ASSERT_OK(after);
  EXPECT_TRUE(after->empty());
  EXPECT_FALSE((*upload)->complete());
  EXPECT_FALSE(store_->head(path("open/one.bin")));
}

TEST_P(StoreCase, ConditionalWritesCompareAndSet) {
  PutOptions create{PutMode::Create, {}};
  auto first = store_->put(path("cas"), "v1", create);
  ASSERT_OK(first);
  auto again = store_->put(path("cas"), "v1b", create);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::PreconditionFailed) << again.error().display();

  auto etag = store_->head(path("cas"))->etag;
  auto stale = store_->put(path("cas"), "v2", PutOptions{PutMode::Update, "\"not-the-etag\""});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, ErrorKind::PreconditionFailed) << stale.error().display();
  auto fresh = store_->put(path("cas"), "v2", PutOptions{PutMode::Update, etag});
  ASSERT_OK(fresh);
  EXPECT_EQ(store_->get(path("cas"))->bytes, "v2");
  // The etag moved: the old one no longer wins.
  EXPECT_FALSE(store_->put(path("cas"), "v3", PutOptions{PutMode::Update, etag}));

  // The same conditions hold for uploads in parts.
  auto up = store_->put_multipart(path("cas"), create);
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->write(pattern(6 << 20, 3)));
  auto lost = (*up)->complete();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::PreconditionFailed) << lost.error().display();
  EXPECT_EQ(store_->get(path("cas"))->bytes, "v2");
}

TEST_P(StoreCase, StreamingReadNoticesARewrite) {
  std::string data = pattern(1000, 9);
  ASSERT_TRUE(store_->put(path("s"), data));
  auto stream = store_->open_read(path("s"), 128);
  ASSERT_OK(stream);
  std::string out;
  char buf[100];
  while (true) {
    auto n = (*stream)->read(buf);
    ASSERT_OK(n);
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, data);

  auto second = store_->open_read(path("s"), 128);
  ASSERT_TRUE(second);
  ASSERT_EQ(*(*second)->read(buf), 100u);
  ASSERT_TRUE(store_->put(path("s"), pattern(1000, 10)));
  // The next chunk would come from another version: refused, never spliced.
  Result<std::size_t> n = std::size_t{1};
  for (int i = 0; i < 10 && n && *n != 0; ++i) n = (*second)->read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::PreconditionFailed) << n.error().display();
}

TEST_P(StoreCase, WrongCredentialsAreRefusedWithoutShowingThem) {
  std::shared_ptr<ObjectStore> wrong;
  std::string secret;
  switch (GetParam()) {
    case Backend::Local: {
      // Local access has no credentials; its refusal is a path outside the
      // allowed directories.
      auto other = make_local_store(LocalOptions{{(dir_ / "only-here").string()}});
      ASSERT_TRUE(other);
      wrong = *other;
      break;
    }
    case Backend::S3:
      wrong = make_s3(required("s3rver", "TAVRO_TEST_S3_BUCKET"), true);
      secret = "wrong-secret-0123456789";
      break;
    case Backend::Azure:
      wrong = make_azure(required("azurite", "TAVRO_TEST_AZURE_CONTAINER"), true);
      secret = std::string(86, 'A');
      break;
  }
  ASSERT_TRUE(store_->put(path("private"), "data"));
  std::vector<Error> errors;
  auto collect = [&](const auto& result) {
    if (result) {
      ADD_FAILURE() << "succeeded with wrong credentials";
    } else {
      errors.push_back(result.error());
    }
  };
  collect(wrong->put(path("x"), "y"));
  collect(wrong->get(path("private")));
  collect(wrong->list(root_));
  for (const auto& err : errors) {
    EXPECT_EQ(err.kind, ErrorKind::PermissionDenied) << err.display();
    if (!secret.empty()) {
      EXPECT_EQ(err.display().find(secret), std::string::npos);
    }
  }
  if (!secret.empty()) {
    EXPECT_EQ(wrong->describe().find(secret), std::string::npos);
  }
  EXPECT_FALSE(store_->head(path("x")));
}

TEST_P(StoreCase, MissingBucketIsNotFound) {
  std::shared_ptr<ObjectStore> missing;
  switch (GetParam()) {
    case Backend::Local: {
      auto s = make_local_store(LocalOptions{{(dir_ / "does-not-exist").string()}});
      ASSERT_TRUE(s);
      missing = *s;
      root_ = (dir_ / "does-not-exist").relative_path().string();
      break;
    }
    case Backend::S3:
      missing = make_s3("no-such-bucket-" + unique_name().substr(1, 8), false);
      break;
    case Backend::Azure:
      missing = make_azure("no-such-container-" + unique_name().substr(1, 8), false);
      break;
  }
  auto got = missing->get(path("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::NotFound) << got.error().display();
  if (GetParam() != Backend::Local) {
    auto put = missing->put(path("x"), "y");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, ErrorKind::NotFound) << put.error().display();
    auto listing = missing->list(root_);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().kind, ErrorKind::NotFound) << listing.error().display();
  }
}

TEST_P(StoreCase, InvalidPathsAreRefusedBeforeAnyRequest) {
  for (std::string bad : {root_ + "/a//b", root_ + "/../x", root_ + "/./x", root_ + "/a\nb"}) {
    auto put = store_->put(bad, "x");
    ASSERT_FALSE(put) << bad;
    EXPECT_EQ(put.error().kind, ErrorKind::InvalidPath) << bad;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreCase,
                         ::testing::Values(Backend::Local, Backend::S3, Backend::Azure),
                         backend_name);

// GCS's XML API takes S3's protocol and SigV4 with HMAC keys (region
// "auto"); s3rver checks such signatures the same way.
TEST(GcsHmac, SignsTheS3ProtocolWithHmacKeys) {
  GcsOptions o;
  o.bucket = required("s3rver", "TAVRO_TEST_S3_BUCKET");
  o.endpoint = required("s3rver", "TAVRO_TEST_S3_ENDPOINT");
  o.allow_http = true;
  o.hmac_access_id = Secret(required("s3rver", "TAVRO_TEST_S3_ACCESS_KEY_ID"));
  o.hmac_secret = Secret(required("s3rver", "TAVRO_TEST_S3_SECRET_ACCESS_KEY"));
  o.part_size = 5 << 20;
  auto store = make_gcs_store(o);
  ASSERT_OK(store);
  std::string root = unique_name();
  ASSERT_TRUE((*store)->put(root + "/a", "gcs"));
  auto got = (*store)->get_range(root + "/a", 1, 3);
  ASSERT_OK(got);
  EXPECT_EQ(got->bytes, "cs");
  auto listing = (*store)->list(root);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->objects.size(), 1u);

  o.hmac_secret = Secret("not-the-secret");
  auto wrong = make_gcs_store(o);
  ASSERT_TRUE(wrong);
  auto refused = (*wrong)->get(root + "/a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied);

  GcsOptions both = o;
  both.service_account_path = "/nonexistent/key.json";
  EXPECT_FALSE(make_gcs_store(both));
}

TEST(MemoryStore, BehavesLikeTheOthersForTheBasics) {
  auto store = make_memory_store();
  ASSERT_TRUE(store->put("a/b", "xyz"));
  EXPECT_EQ(store->get_range("a/b", 1, 3)->bytes, "yz");
  EXPECT_FALSE(store->put("a/b", "q", PutOptions{PutMode::Create, {}}));
  auto listing = store->list("a", ListOptions{true, 1});
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->objects.size(), 1u);
  EXPECT_TRUE(store->remove("a/b"));
  EXPECT_EQ(store->remove("a/b").error().kind, ErrorKind::NotFound);
}

TEST(ObjectPath, Syntax) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  for (const auto& c :
       {Case{"a/b", "a/b"}, Case{"/a/b/", "a/b"}, Case{"", ""}, Case{"a//b", std::nullopt},
        Case{"a/./b", std::nullopt}, Case{"a/../b", std::nullopt}, Case{"..", std::nullopt},
        Case{"a/b.parquet", "a/b.parquet"}}) {
    auto got = parse_path(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidPath);
    }
  }
}

}  // namespace
}  // namespace tavro::objstore
