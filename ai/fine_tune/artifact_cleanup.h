#pragma once

// What an ended fine-tune attempt leaves in the result root: the checkpoints
// it retired while training, and the artifacts it staged for publication
// but never published. Both clean-ups are best effort: every failure is
// logged and left to the reconcile pass, and neither ever fails the job.

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/catalog/repo/artifact_rows.h"
#include "db/store/result_store.h"

namespace tavro::worker {

// Deletes the retired checkpoints one after another, in the order given.
void retire_job_checkpoints(const store::ResultStore& store,
                            const std::vector<catalog::ArtifactLocation>& retired,
                            std::string_view job_id);

// Claims each artifact the attempt staged for reclaiming (refused while a
// model references it or a live writer still stages it) and deletes it, in
// prefix order. Runs in the caller's tenant scope.
void reclaim_unpublished_artifacts(const store::ResultStore& store, std::string_view job_id,
                                   std::string_view worker_id, std::uint32_t attempt);

}  // namespace tavro::worker
