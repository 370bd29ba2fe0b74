#include "ai/fine_tune/artifact_cleanup.h"

#include <fmt/format.h>

#include "db/catalog/repo/artifact_repo.h"
#include "db/store/artifact/artifact_store.h"
#include "platform/telemetry/log.h"

namespace tavro::worker {
namespace {

constexpr std::string_view kTarget = "tavro_ai::fine_tune::worker";
constexpr std::string_view kArtifactTarget = "tavro_store::artifact";

// The objects, then the reclaiming row.
Status delete_model_artifact(const store::ResultStore& store,
                             const catalog::ArtifactLocation& location) {
  auto deleted = store::reclaim_artifact_bundle(store::deletion_permit(location), store.registry(),
                                                store.catalog(), {});
  if (!deleted) return fail(std::move(deleted.error()));
  return {};
}

}  // namespace

void retire_job_checkpoints(const store::ResultStore& store,
                            const std::vector<catalog::ArtifactLocation>& retired,
                            std::string_view job_id) {
  std::size_t unsettled = 0;
  for (const auto& location : retired) {
    if (auto r = delete_model_artifact(store, location); !r) {
      log::debug(kArtifactTarget, "checkpoint delete failed",
                 {{"artifact", location.url.text()}, {"error", r.error().display()}});
      ++unsettled;
    }
  }
  if (unsettled > 0)
    log::warn(kTarget,
              "the ended job's retired checkpoints were not fully deleted; a reconcile pass adopts "
              "the strays",
              {{"job_id", std::string(job_id)}, {"unsettled", unsettled}});
}

void reclaim_unpublished_artifacts(const store::ResultStore& store, std::string_view job_id,
                                   std::string_view worker_id, std::uint32_t attempt) {
  const catalog::ArtifactRepo repo(store.catalog());
  const catalog::StagingOwner owner{std::string(job_id), attempt};
  auto listed = repo.list_staged(owner);
  if (!listed) {
    log::warn(kTarget,
              "could not list this attempt's unpublished artifacts; a reconcile pass reclaims them",
              {{"job_id", std::string(job_id)},
               {"worker_id", std::string(worker_id)},
               {"attempt", attempt},
               {"error", listed.error().display()}});
    return;
  }
  std::size_t failed = 0;
  for (const auto& artifact : *listed) {
    auto claimed = repo.reclaim_staged(artifact.prefix, owner);
    if (!claimed) {
      log::debug(kTarget, "reclaim failed",
                 {{"artifact", artifact.prefix}, {"error", claimed.error().display()}});
      ++failed;
      continue;
    }
    if (std::holds_alternative<catalog::ReclaimOutcome::Missing>(claimed->value)) continue;
    const auto* reclaiming = std::get_if<catalog::ReclaimOutcome::Reclaiming>(&claimed->value);
    if (!reclaiming) {
      log::debug(kTarget, "reclaim refused: the artifact is referenced or still being written",
                 {{"artifact", artifact.prefix}});
      ++failed;
      continue;
    }
    if (auto r = delete_model_artifact(store, reclaiming->location); !r) {
      log::debug(kTarget, "reclaim failed",
                 {{"artifact", artifact.prefix}, {"error", r.error().display()}});
      ++failed;
    }
  }
  if (failed > 0)
    log::warn(kTarget,
              fmt::format("unpublished-artifact sweep: {} of {} reclaim(s) failed — a reconcile "
                          "pass reclaims them",
                          failed, listed->size()),
              {{"job_id", std::string(job_id)},
               {"worker_id", std::string(worker_id)},
               {"attempt", attempt},
               {"failed", failed},
               {"attempted", listed->size()}});
}

}  // namespace tavro::worker
