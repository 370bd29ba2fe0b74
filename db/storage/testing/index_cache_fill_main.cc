// Test helper: fills one index cache entry from an in-memory segment and
// prints its base path. Run under the sync-trace preload by the cache's
// durability test.

#include <cstdio>
#include <filesystem>
#include <string>

#include "db/storage/index_cache.h"

int main(int argc, char** argv) {
  using namespace tavro::storage;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <cache directory>\n", argv[0]);
    return 2;
  }
  RegistryOptions options;
  options.result_root = StorageUrl::parse("memory://root").value();
  auto registry = std::make_shared<StorageRegistry>(std::move(options));
  StorageUrl segment = StorageUrl::parse("memory://t/seg.idx").value();
  auto handle = ObjectStoreHandle::resolve(*registry, segment).value();
  for (const char* file : {"usearch", "rowmap", "manifest.json"}) {
    std::string body = std::string(file) == "manifest.json" ? R"({"dims":4,"scalar_kind":"f32"})"
                                                            : std::string(4096, file[0]);
    if (!handle.put(segment.object_path_with_extension(file).value(), body)) return 1;
  }
  auto cache = IndexCache::create(argv[1], registry);
  if (!cache) return 1;
  auto base = (*cache)->segment_base(segment);
  if (!base) {
    std::fprintf(stderr, "%s\n", base.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", base->c_str());
  return 0;
}
