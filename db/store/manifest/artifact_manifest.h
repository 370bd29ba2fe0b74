#pragma once

// The manifest of a model artifact bundle: "manifest.json" directly under the
// bundle's prefix lists every file of the bundle with the SHA-256 of its
// bytes. It is always the last object a writer puts, so a prefix without it
// is never a published bundle, and the first a reader takes: what it lists
// is what the bundle is. The bundle key digests the list (names and digests
// in order), not the prefix, so two prefixes holding the same files share
// one local copy.

#include <string>
#include <string_view>
#include <vector>

#include "db/storage/storage.h"

namespace tavro::store {

inline constexpr std::string_view kArtifactManifestName = "manifest.json";
inline constexpr std::string_view kArtifactMaterializationName = "materialization.json";

struct ManifestEntry {
  std::string name;
  std::string sha256;
  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  std::vector<ManifestEntry> files;
  bool operator==(const Manifest&) const = default;

  // {"files":[{"name":"...","sha256":"..."}]}, no white space.
  std::string to_json() const;
  // "files" required once; each entry's "name" and "sha256" required once;
  // other keys skipped. The reader's message on refusal.
  [[nodiscard]] static std::expected<Manifest, std::string> parse(std::string_view bytes);
};

// Lowercase hex SHA-256 over, per entry in order: name, 0, sha256, 0.
std::string artifact_bundle_key(const Manifest& manifest);

// The object path of `name` directly under the prefix: the prefix's text
// after "://", "/" and the name, as an object path of the prefix's store.
[[nodiscard]] storage::StorageResult<std::string> object_path_under(
    const storage::StorageUrl& prefix, std::string_view name);

// NotPublished when the prefix has no manifest; Layout ("malformed artifact
// manifest: ...") when it does not read.
[[nodiscard]] storage::StorageResult<Manifest> read_artifact_manifest(
    const storage::ObjectStoreHandle& handle, const storage::StorageUrl& prefix);

}  // namespace tavro::store
