// The store's caches: bounded, least recently used out first, and keyed so
// that a table built anew under an old name never meets the old entries.

#include "db/store/read/store_caches.h"

#include <gtest/gtest.h>

namespace tavro::store {
namespace {

std::shared_ptr<const VersionManifest> manifest(std::int64_t version) {
  auto m = std::make_shared<VersionManifest>();
  m->version = version;
  return m;
}

TEST(StoreCaches, KeepsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
  StoreCaches caches(2);
  const VersionCacheKey k1{"t", "file:///r/t_1__v1.version.json", 1};
  const VersionCacheKey k2{"t", "file:///r/t_1__v2.version.json", 2};
  const VersionCacheKey k3{"u", "file:///r/u_1__v1.version.json", 1};
  caches.put_manifest(k1, manifest(1));
  caches.put_manifest(k2, manifest(2));
  ASSERT_TRUE(caches.manifest(k1));  // k1 is now the most recent
  caches.put_manifest(k3, manifest(3));
  EXPECT_EQ(caches.manifest_entries(), 2u);
  EXPECT_TRUE(caches.manifest(k1));
  EXPECT_FALSE(caches.manifest(k2));
  EXPECT_TRUE(caches.manifest(k3));
  // Replacing a value keeps one entry for the key.
  caches.put_manifest(k3, manifest(4));
  EXPECT_EQ(caches.manifest_entries(), 2u);
  EXPECT_EQ(caches.manifest(k3)->version, 4);
}

TEST(StoreCaches, EntriesAreKeyedByObjectAndVersion) {
  StoreCaches caches;
  const VersionCacheKey old_table{"t", "file:///r/t_aaaa__v3.version.json", 3};
  caches.put_manifest(old_table, manifest(3));
  caches.put_scan_schema(old_table, embedding_scan_schema(2));
  struct Case {
    VersionCacheKey key;
    bool hit;
  };
  for (const Case& c : {
           Case{old_table, true},
           // The same name and version, built anew by another instance.
           Case{{"t", "file:///r/t_bbbb__v3.version.json", 3}, false},
           Case{{"t", "file:///r/t_aaaa__v3.version.json", 4}, false},
           Case{{"u", "file:///r/t_aaaa__v3.version.json", 3}, false},
       }) {
    EXPECT_EQ(caches.manifest(c.key) != nullptr, c.hit) << c.key.object << " v" << c.key.version;
    EXPECT_EQ(caches.scan_schema(c.key) != nullptr, c.hit) << c.key.object;
  }
}

TEST(StoreCaches, ForgettingATableDropsAllItsVersionsOnly) {
  StoreCaches caches;
  for (std::int64_t v : {1, 2}) caches.put_manifest({"t", "o", v}, manifest(v));
  caches.put_manifest({"u", "o", 1}, manifest(1));
  caches.put_scan_schema({"t", "o", 1}, embedding_scan_schema(2));
  caches.forget_table("t");
  EXPECT_FALSE(caches.manifest({"t", "o", 1}));
  EXPECT_FALSE(caches.manifest({"t", "o", 2}));
  EXPECT_FALSE(caches.scan_schema({"t", "o", 1}));
  EXPECT_TRUE(caches.manifest({"u", "o", 1}));
}

}  // namespace
}  // namespace tavro::store
