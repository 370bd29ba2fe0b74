#pragma once

// The store's part of publishing a fine-tuned model: the trainer's output
// directory staged as the attempt's adapter bundle and described by its
// materialization manifest, and the choice of the job's epoch checkpoints
// that are kept as models of their own. Publication itself happens in the
// job-completing transaction of the catalog; these steps only prepare it,
// and whatever they stage stays staged for the job's reclaim until then.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/repo/artifact_repo.h"
#include "db/storage/storage.h"
#include "db/store/artifact/artifact_store.h"

namespace tavro::store {

struct StagedAdapter {
  storage::StorageUrl prefix;      // root/tenant/job/worker/attempt
  std::string input_anchors_json;  // for the publication
};

// Reads the output directory, stages it under the job, worker and attempt,
// and writes its materialization manifest. The first failure is returned;
// what was staged stays staged.
[[nodiscard]] Result<StagedAdapter> stage_fine_tuned_adapter(
    const catalog::TenantCatalog& catalog, storage::StorageRegistry& registry,
    std::string_view artifact_root, const std::filesystem::path& output_dir,
    std::string_view job_id, std::string_view worker_id, std::uint32_t attempt,
    const ArtifactMaterializationInputs& materialization);

struct RetainedCheckpoint {
  std::uint64_t epoch = 0;
  storage::StorageUrl prefix;
};

// Up to `retention` complete checkpoints of the job, newest attempt and
// epoch first, one per epoch. A checkpoint without its manifest is not a
// complete bundle, and one already being reclaimed is not the job's to keep:
// both are passed over.
[[nodiscard]] Result<std::vector<RetainedCheckpoint>> retained_job_checkpoints(
    const catalog::TenantCatalog& catalog, storage::StorageRegistry& registry,
    std::string_view job_id, std::uint32_t retention);

// The text a finalisation records when the checkpoints could not be listed.
std::string retained_checkpoints_failure(const TavroError& error);

}  // namespace tavro::store
