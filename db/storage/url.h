#pragma once

// Storage URLs and the object paths they name. Everything here is a pure text
// operation; nothing touches a store.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/config/config.h"
#include "db/storage/storage_error.h"

namespace tavro::storage {

using config::StoragePrecision;

// The identity of one store in the registry: scheme and, for cloud schemes,
// the bucket or container (empty for file and memory URLs).
struct StorageRootKey {
  StorageScheme scheme = StorageScheme::File;
  std::string bucket;
  bool operator==(const StorageRootKey&) const = default;
};

// "s3" -> S3, "gs"/"gcs" -> Gcs, "azure"/"abfss" -> Azure; exact, case-sensitive.
[[nodiscard]] StorageResult<StorageScheme> parse_storage_scheme(std::string_view scheme);

class StorageUrl {
 public:
  // A text with "://" must name a known scheme and is kept exactly as given;
  // a text without one is a local path and becomes a file:// URL.
  [[nodiscard]] static StorageResult<StorageUrl> parse(std::string_view text);

  const std::string& text() const { return text_; }
  StorageScheme scheme() const;
  // The text after the first "://".
  std::string_view after_scheme() const;
  StorageRootKey store_root() const;
  // The object path of the URL under its store root.
  [[nodiscard]] StorageResult<std::string> object_path() const;
  // The object path of the sidecar beside this URL: the extension of the last
  // path segment replaced by `extension`. The swap never leaves the last
  // segment: a last segment without an extension is refused, so a sidecar can
  // never land in a parent directory or on the store root.
  [[nodiscard]] StorageResult<std::string> object_path_with_extension(
      std::string_view extension) const;
  // The local path of a file:// URL without the extension of its last
  // component.
  std::string local_stem() const;

  bool operator==(const StorageUrl&) const = default;

 private:
  explicit StorageUrl(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The object path of `location` under the store root of `url`: for cloud
// schemes the first segment (bucket) is dropped, for file and memory URLs
// every leading "/"; the rest must be a valid object path.
[[nodiscard]] StorageResult<std::string> object_path_for(const StorageUrl& url,
                                                         std::string_view location);

// The sidecar files the index segment cache fetches for a segment.
std::vector<std::string_view> segment_sidecar_files(StoragePrecision precision);
// The sidecar files whose presence the reconcile pass checks for a segment.
std::vector<std::string_view> required_sidecar_files(StoragePrecision precision,
                                                     std::uint64_t rows);

}  // namespace tavro::storage

template <>
struct std::hash<tavro::storage::StorageRootKey> {
  std::size_t operator()(const tavro::storage::StorageRootKey& k) const noexcept {
    return std::hash<std::string>()(k.bucket) * 31 + static_cast<std::size_t>(k.scheme);
  }
};
