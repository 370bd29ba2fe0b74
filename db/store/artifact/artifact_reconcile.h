#pragma once

// The model-artifact phase of the reconcile pass. Every artifact row the
// pass may see is judged: a referenced artifact is only verified (never
// reclaimed, whatever its state or age); an unreferenced one is left while
// its staging job is live, deferred while younger than the grace, and
// reclaimed (or, in a dry run, counted) once older than the grace or already
// reclaiming. Directories under "models/" that the listing found but no row
// describes (strays) are adopted and reclaimed once every object in them is
// older than the pass cutoff.
//
// Nothing is deleted on the strength of the catalog read alone: the reclaim
// goes through the compare-and-set of the artifact repository, which refuses
// an artifact that a model came to reference, or whose job resumed, after
// the read; and the listing the phase receives was taken before its catalog
// read, so an object written after the read is not in it. With apply, a
// grace shorter than the lease duration is refused before anything is read:
// a shorter grace could reclaim a bundle its writer is still writing.
//
// Runs inside the pass's task, one row and one object at a time.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/catalog/repo/artifact_repo.h"
#include "db/storage/storage.h"
#include "db/store/manifest/object_keys.h"

namespace tavro::store {

struct ArtifactListingEntry {
  std::string key;       // root-relative
  std::string location;  // object path under the store root
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point last_modified{};
};
// Root-relative directory key (no trailing '/') -> its objects, listing order.
using ArtifactListingGroups = std::map<std::string, std::vector<ArtifactListingEntry>>;

struct ArtifactReconcileOptions {
  std::string root;  // the result root's URL text
  catalog::Duration lease;
  catalog::Duration grace;
  bool apply = false;
  std::chrono::system_clock::time_point cutoff{};  // strays only
  // The tenant segment a pass is limited to ("_global" or a tenant id's
  // text); none for the pass over every tenant. Strays of another segment
  // are not this pass's to judge, not even to count.
  std::optional<std::string> segment;
};

// What the phase found, for the pass's report. Keys are root-relative.
struct ArtifactFindings {
  KeySet reclaimed;  // deleted (apply) or reclaimable (dry run)
  std::vector<std::string> deferred;
  std::vector<std::string> damaged_artifacts;
  std::vector<std::string> set_aside_artifacts;
  // Directories that have a row: the sweep leaves their objects alone.
  KeySet artifact_prefixes;
};

// The directory key of each listed object under "models/".
ArtifactListingGroups group_artifact_listing(const std::vector<ArtifactListingEntry>& listing);

// Every artifact row visible to the task.
[[nodiscard]] Status reconcile_model_artifacts(const catalog::TenantCatalog& catalog,
                                               storage::StorageRegistry& registry,
                                               const ArtifactReconcileOptions& options,
                                               const ArtifactListingGroups& groups,
                                               ArtifactFindings& findings);

// One stray directory ("models/<tenant>/<id>") with its listed objects.
[[nodiscard]] Status reconcile_stray_artifact_dir(const catalog::TenantCatalog& catalog,
                                                  storage::StorageRegistry& registry,
                                                  const ArtifactReconcileOptions& options,
                                                  std::string_view key,
                                                  const std::vector<ArtifactListingEntry>& group,
                                                  ArtifactFindings& findings);

// The whole phase over one listing taken before it: every row first, then
// every listed directory no row describes (a stray), in ascending key order.
// Only a directory shaped as an artifact's ("models/<segment>/<artifact
// id>/...") is a stray, and only one of the pass's own segment.
[[nodiscard]] Result<ArtifactFindings> reconcile_artifacts(
    const catalog::TenantCatalog& catalog, storage::StorageRegistry& registry,
    const ArtifactReconcileOptions& options, const std::vector<ArtifactListingEntry>& listing);

}  // namespace tavro::store
