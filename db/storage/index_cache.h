#pragma once

// A local, content-addressed copy of remote vector-index segments, so the
// index loader can read every segment from a local path. An entry is named by
// the SHA-256 of the segment's manifest bytes and comes into being by one
// directory rename: it is either absent or complete, also when several
// processes share the cache directory.

#include <filesystem>
#include <memory>

#include "base/tavro_error.h"
#include "db/storage/storage.h"

namespace tavro::storage {

class IndexCache {
 public:
  // Creates `root` with its missing parents.
  [[nodiscard]] static Result<std::shared_ptr<IndexCache>> create(
      std::filesystem::path root, std::shared_ptr<StorageRegistry> registry);

  const std::filesystem::path& root() const { return root_; }

  // The local base path of the segment's sidecar bundle: the local stem of a
  // file:// segment (nothing is copied), else "<root>/<digest>/segment" after
  // copying the bundle once. The loader reads "<base>.<extension>".
  [[nodiscard]] Result<std::filesystem::path> segment_base(const StorageUrl& segment);

  // Loads the segment with the vector-index loader from its local base path.
  template <typename Loader>
  auto fetch_segment(const StorageUrl& segment, Loader&& load)
      -> decltype(load(std::filesystem::path{})) {
    auto base = segment_base(segment);
    if (!base) return fail(std::move(base.error()));
    return load(*base);
  }

 private:
  IndexCache(std::filesystem::path root, std::shared_ptr<StorageRegistry> registry)
      : root_(std::move(root)), registry_(std::move(registry)) {}

  std::filesystem::path root_;
  std::shared_ptr<StorageRegistry> registry_;
};

}  // namespace tavro::storage
