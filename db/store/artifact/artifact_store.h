#pragma once

// The write side of model artifact bundles. A bundle is a flat set of files
// under one prefix of an artifact root, "manifest.json" listing them and
// "materialization.json" describing how they were made; one model_artifacts
// row tracks it. The rule: objects are written before they become visible.
// The row is staged for its writer before the first object is written, the
// manifest is the last object of a bundle, and the row turns published only
// in the transaction that completes the writer's job. Whatever a dead or
// failed writer leaves stays staged (or reclaiming) and is found again by
// the job's reclaim or the reconcile pass.
//
// Deletion is the mirror image: the row moves to reclaiming first (which
// issues the deletion permit), the objects go one at a time with the
// manifest last, and the row goes after every delete succeeded.
//
// A bundle's file names come from a trainer's output directory or the
// training loop. A name is one plain path component: empty, ".", "..", a
// name with a path separator, a name repeated in the bundle, and the
// bundle's own "manifest.json" and "materialization.json" are refused before
// anything is written; otherwise a file could escape the prefix, or the
// bundle's own metadata would overwrite (or be overwritten by) a file and
// leave a manifest that describes nothing that is stored.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/repo/artifact_repo.h"
#include "db/storage/storage.h"
#include "db/store/manifest/descriptor.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::store {

namespace failpoints {
inline constexpr std::string_view kArtifactAfterStage = "artifact_after_stage";
inline constexpr std::string_view kArtifactAfterFirstFile = "artifact_after_first_file";
inline constexpr std::string_view kArtifactBeforeManifest = "artifact_before_manifest";
inline constexpr std::string_view kArtifactAfterManifest = "artifact_after_manifest";
inline constexpr std::string_view kArtifactAfterMaterialization = "artifact_after_materialization";
inline constexpr std::string_view kArtifactAfterFirstDelete = "artifact_after_first_delete";
inline constexpr std::string_view kArtifactBeforeRowDelete = "artifact_before_row_delete";
}  // namespace failpoints

struct ArtifactFile {
  std::string name;
  std::string content;
};

// Each space, '/', ':' and '\' made '_'; nothing else changes.
std::string sanitize_path_segment(std::string_view segment);

// The refusal of a file name a bundle cannot hold, as a Layout error at the
// prefix; none when every name is a plain, distinct file name.
[[nodiscard]] storage::StorageResult<void> check_artifact_file_names(
    const storage::StorageUrl& prefix, const std::vector<ArtifactFile>& files);

// "<root without trailing '/'>/<tenant or _global>/<sanitized segments...>",
// recorded staged for the key, then the files and the manifest written.
// Refused names fail before the row is recorded; a failed write leaves the
// row staged and what was written in place for the reclaim paths.
[[nodiscard]] Result<storage::StorageUrl> stage_artifact_bundle(
    std::string_view artifact_root, const catalog::TenantCatalog& catalog,
    const std::vector<std::string>& segments, const catalog::StagingOwner& key,
    const std::vector<ArtifactFile>& files, storage::StorageRegistry& registry);

// Files in byte order of their names, one put each, then the manifest.
[[nodiscard]] Status write_artifact_bundle(storage::StorageRegistry& registry,
                                           const storage::StorageUrl& prefix,
                                           const std::vector<ArtifactFile>& files);

// Every regular file directly in the directory (symbolic links, directories
// and special files skipped), in listing order.
[[nodiscard]] Result<std::vector<ArtifactFile>> read_artifact_directory(
    const std::filesystem::path& directory);

struct ArtifactMaterializationInputs {
  ProducingDescriptor descriptor;
  MaterializationEnv env;
  std::vector<InputAnchor> input_anchors;
  std::string produced_at;  // RFC 3339
};

// Reads the bundle's manifest back and writes "materialization.json" whose
// leaves are its files.
[[nodiscard]] Status write_artifact_materialization(storage::StorageRegistry& registry,
                                                    const storage::StorageUrl& prefix,
                                                    const ArtifactMaterializationInputs& inputs);

// The permit for a prefix the catalog gave up.
storage::DeletionPermit deletion_permit(const catalog::ArtifactLocation& location);

// Deletes the manifest's files, the extra paths and "materialization.json"
// (byte order, once each), then "manifest.json", then the reclaiming row.
// The first refused or failed delete ends it with the row untouched.
// Returns the paths this call deleted (not those already absent).
[[nodiscard]] Result<std::vector<std::string>> reclaim_artifact_bundle(
    const storage::DeletionPermit& permit, storage::StorageRegistry& registry,
    const catalog::TenantCatalog& catalog, const std::vector<std::string>& extra_paths);

}  // namespace tavro::store
