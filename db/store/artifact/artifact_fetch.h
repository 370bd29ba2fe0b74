#pragma once

// Making a published model artifact available as a local directory whose
// files match the bundle's manifest. A bundle on the local file system is
// verified where it lies. Any other bundle is downloaded, verified file by
// file, into a temporary directory of the local artifact cache and renamed
// to the bundle key's directory; a key directory therefore only ever exists
// complete, and once it exists it is trusted without reading the store
// again. Concurrent fetches of one bundle each fill their own temporary
// directory and the first rename wins; the losers use the winner's.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/storage.h"

namespace tavro::store {

struct ArtifactStore {
  std::shared_ptr<storage::StorageRegistry> registry;
  std::filesystem::path local_dir;  // expected to exist
};

struct FetchedArtifact {
  std::filesystem::path directory;
  std::vector<std::string> names;  // manifest order
};

// Storage NotPublished without a manifest; Storage Layout for a malformed
// manifest, a refused entry name, a missing listed file or a digest that
// differs; Io for local file-system failures.
[[nodiscard]] Result<FetchedArtifact> fetch_model_artifact(const ArtifactStore& store,
                                                           const storage::StorageUrl& prefix);

// The fetch of a fine-tuned model's adapter bundle, named by the model's
// reference text: a bundle that is absent or fails its integrity check is
// the model's error (serving would otherwise silently fall back to the
// unadapted base model); store and file-system failures stay as they are.
[[nodiscard]] Result<FetchedArtifact> fetch_fine_tuned_adapter(const ArtifactStore& store,
                                                               const storage::StorageUrl& prefix,
                                                               std::string_view reference);

}  // namespace tavro::store
