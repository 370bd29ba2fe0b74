#include "db/storage/index_cache.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/storage/testing/storage_test_support.h"
#include "tests/support/assert_ok.h"

namespace tavro::storage {
namespace {

namespace fs = std::filesystem;

struct CacheFixture {
  fs::path dir = fs::temp_directory_path() / ("index-cache-" + testing::unique_name());
  std::shared_ptr<StorageRegistry> registry;
  std::shared_ptr<IndexCache> cache;

  explicit CacheFixture(RegistryOptions o = {}) {
    if (!o.result_root) o.result_root = StorageUrl::parse("memory://root").value();
    o.local_directories.push_back(fs::temp_directory_path().string());
    registry = std::make_shared<StorageRegistry>(std::move(o));
    cache = IndexCache::create(dir / "index", registry).value();
  }
  ~CacheFixture() { fs::remove_all(dir); }

  // Entry directories and anything else left in the cache root.
  std::vector<std::string> root_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cache->root()))
      out.push_back(e.path().filename().string());
    return out;
  }
};

std::string manifest(std::string_view kind, std::string_view extra = "") {
  return fmt::format(R"({{"dims":4,"scalar_kind":"{}"{}}})", kind, extra);
}

void put_bundle(const ObjectStoreHandle& h, const StorageUrl& seg, std::string_view kind,
                std::vector<std::string_view> files, std::string_view extra = "") {
  for (auto f : files) {
    std::string body =
        f == "manifest.json" ? manifest(kind, extra) : fmt::format("{} of {}", f, seg.text());
    ASSERT_TRUE(h.put(seg.object_path_with_extension(f).value(), body));
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IndexCache, CopiesOnceByManifestContent) {
  CacheFixture f;
  StorageUrl seg = StorageUrl::parse("memory://t/seg_1.idx").value();
  auto h = ObjectStoreHandle::resolve(*f.registry, seg).value();
  put_bundle(h, seg, "binary", {"usearch", "rowmap", "manifest.json", "rawf32", "threshold"});

  auto base = f.cache->segment_base(seg);
  ASSERT_OK(base);
  EXPECT_EQ(base->filename(), "segment");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(base->parent_path()))
    files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"segment.manifest.json", "segment.rawf32", "segment.rowmap",
                                      "segment.threshold", "segment.usearch"}));
  EXPECT_EQ(read_file(base->string() + ".rowmap"), "rowmap of memory://t/seg_1.idx");

  // A hit reads the manifest alone: the other objects may even be gone.
  ASSERT_TRUE(h.delete_object(seg.object_path_with_extension("rowmap").value()));
  EXPECT_EQ(f.cache->segment_base(seg).value(), *base);

  // A rebuilt segment has a new manifest and gets a second entry.
  put_bundle(h, seg, "f32", {"usearch", "rowmap", "manifest.json"}, R"(,"rebuilt":true)");
  auto rebuilt = f.cache->segment_base(seg).value();
  EXPECT_NE(rebuilt, *base);
  EXPECT_EQ(f.root_entries().size(), 2u);
  EXPECT_TRUE(fs::exists(base->string() + ".threshold"));
  EXPECT_FALSE(fs::exists(rebuilt.string() + ".rawf32"));

  int loaded = f.cache
                   ->fetch_segment(seg,
                                   [&](const fs::path& p) -> Result<int> {
                                     EXPECT_EQ(p, rebuilt);
                                     return 7;
                                   })
                   .value();
  EXPECT_EQ(loaded, 7);
}

TEST(IndexCache, FailedFillsLeaveNothing) {
  CacheFixture f;
  auto h = ObjectStoreHandle::resolve(*f.registry, StorageUrl::parse("memory://x").value()).value();
  StorageUrl int8 = StorageUrl::parse("memory://t/a.idx").value();
  put_bundle(h, int8, "int8", {"usearch", "rowmap", "manifest.json"});  // no rawf32
  auto missing = f.cache->segment_base(int8);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TavroError::Kind::Storage);

  StorageUrl f64 = StorageUrl::parse("memory://t/b.idx").value();
  put_bundle(h, f64, "f64", {"usearch", "rowmap", "manifest.json"});
  auto bad = f.cache->segment_base(f64);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TavroError::Kind::Json);
  EXPECT_NE(bad.error().display().find("unknown variant `f64`"), std::string::npos);

  ASSERT_TRUE(h.put("t/c.manifest.json", R"({"dims":4})"));
  auto no_kind = f.cache->segment_base(StorageUrl::parse("memory://t/c.idx").value());
  ASSERT_FALSE(no_kind);
  EXPECT_EQ(no_kind.error().display(), "JSON error: missing field `scalar_kind`");

  auto absent = f.cache->segment_base(StorageUrl::parse("memory://t/none.idx").value());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), TavroError::Kind::Storage);

  EXPECT_TRUE(f.root_entries().empty());
}

TEST(IndexCache, LocalSegmentsLoadInPlace) {
  CacheFixture f;
  auto base = f.cache->segment_base(StorageUrl::parse("file:///srv/t/seg.idx").value());
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, "/srv/t/seg");
  EXPECT_TRUE(f.root_entries().empty());
}

TEST(IndexCache, ConcurrentFillsOfOneSegmentAgree) {
  RegistryOptions o;
  std::string bucket = testing::required("s3rver", "TAVRO_TEST_S3_BUCKET");
  o.result_root =
      StorageUrl::parse(fmt::format("s3://{}/{}", bucket, testing::unique_name())).value();
  o.cloud = CloudConfig{testing::s3_settings()};
  CacheFixture f(o);
  StorageUrl seg =
      StorageUrl::parse(f.registry->options().result_root->text() + "/seg.idx").value();
  auto h = ObjectStoreHandle::resolve(*f.registry, seg).value();
  put_bundle(h, seg, "f16", {"usearch", "rowmap", "manifest.json", "rawf32"});
  // A second cache over the same directory stands for another process.
  auto other = IndexCache::create(f.cache->root(), f.registry).value();
  std::vector<Result<fs::path>> results(8, fail(TavroError::other("unset")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { results[i] = (i % 2 ? other : f.cache)->segment_base(seg); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_OK(r);
    EXPECT_EQ(*r, *results[0]);
  }
  EXPECT_EQ(f.root_entries().size(), 1u);
  EXPECT_EQ(read_file(results[0]->string() + ".rawf32"), "rawf32 of " + seg.text());
}

// An entry's name is published by a rename: before it, every file of the
// entry and the directory holding their names are synced, and after it the
// cache root, or a crash can leave a complete-looking entry with missing
// bytes (or lose it). Checked on the calls a real fill makes, traced in a
// helper process.
TEST(IndexCache, EntryIsDurableBeforeItsNameIsPublished) {
  fs::path dir = fs::temp_directory_path() / ("index-cache-sync-" + testing::unique_name());
  fs::create_directories(dir);
  fs::path trace = dir / "trace";
  fs::path root = dir / "index";
  std::string command =
      fmt::format("TAVRO_TEST_SYNC_TRACE='{}' LD_PRELOAD='{}' '{}' '{}'", trace.string(),
                  TAVRO_SYNC_TRACE_LIB, TAVRO_INDEX_CACHE_FILL, root.string());
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096] = {};
  std::string base = fgets(line, sizeof line, pipe) ? line : "";
  ASSERT_EQ(pclose(pipe), 0) << "the fill failed";
  ASSERT_FALSE(base.empty());
  base.pop_back();  // newline
  fs::path entry = fs::path(base).parent_path();

  // The trace: "fsync <path>" and "rename <from> <to>" in call order.
  std::vector<std::pair<std::string, std::string>> calls;
  std::string temp;
  std::ifstream in(trace);
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string what, path, to;
    words >> what >> path >> to;
    if (what == "rename" && fs::path(to) == entry) temp = path;
    calls.emplace_back(what, what == "rename" ? to : path);
  }
  ASSERT_FALSE(temp.empty()) << "the entry was not renamed into place";
  auto position = [&](const std::string& what, const fs::path& path) -> std::ptrdiff_t {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].first == what && fs::path(calls[i].second) == path)
        return static_cast<std::ptrdiff_t>(i);
    return -1;
  };
  auto renamed = position("rename", entry);
  for (const char* file : {"segment.usearch", "segment.rowmap", "segment.manifest.json"}) {
    auto synced = position("fsync", fs::path(temp) / file);
    EXPECT_GE(synced, 0) << file << " was never synced";
    EXPECT_LT(synced, renamed) << file << " was synced after the entry was published";
  }
  auto temp_synced = position("fsync", temp);
  EXPECT_GE(temp_synced, 0) << "the directory holding the files' names was never synced";
  EXPECT_LT(temp_synced, renamed);
  EXPECT_GT(position("fsync", root), renamed) << "the cache root was not synced after the rename";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavro::storage
