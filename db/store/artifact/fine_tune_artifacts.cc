#include "db/store/artifact/fine_tune_artifacts.h"

#include <set>

#include <fmt/format.h>

#include "db/catalog/repo/job_checkpoints.h"
#include "db/store/manifest/artifact_manifest.h"

namespace tavro::store {

Result<StagedAdapter> stage_fine_tuned_adapter(
    const catalog::TenantCatalog& catalog, storage::StorageRegistry& registry,
    std::string_view artifact_root, const std::filesystem::path& output_dir,
    std::string_view job_id, std::string_view worker_id, std::uint32_t attempt,
    const ArtifactMaterializationInputs& materialization) {
  auto files = read_artifact_directory(output_dir);
  if (!files) return fail(std::move(files.error()));
  auto prefix = stage_artifact_bundle(
      artifact_root, catalog,
      {std::string(job_id), std::string(worker_id), fmt::format("{}", attempt)},
      catalog::StagingOwner{std::string(job_id), attempt}, *files, registry);
  if (!prefix) return fail(std::move(prefix.error()));
  if (auto m = write_artifact_materialization(registry, *prefix, materialization); !m)
    return fail(std::move(m.error()));
  return StagedAdapter{std::move(*prefix),
                       InputAnchor::list_to_json(materialization.input_anchors)};
}

Result<std::vector<RetainedCheckpoint>> retained_job_checkpoints(
    const catalog::TenantCatalog& catalog, storage::StorageRegistry& registry,
    std::string_view job_id, std::uint32_t retention) {
  std::vector<RetainedCheckpoint> kept;
  if (retention == 0) return kept;
  auto listed = catalog::list_job_checkpoints(catalog::ArtifactRepo(catalog), job_id);
  if (!listed) return fail(std::move(listed.error()));
  std::set<std::uint64_t> epochs;
  for (const auto& c : *listed) {
    if (kept.size() == retention) break;
    if (epochs.contains(c.epoch)) continue;
    // A reclaiming checkpoint could never be published: the completion that
    // tried would roll back whole.
    if (c.artifact.state != catalog::ArtifactState::Staged) continue;
    auto handle = storage::ObjectStoreHandle::resolve(registry, c.artifact.location);
    if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
    auto manifest = read_artifact_manifest(*handle, c.artifact.location);
    if (!manifest) {
      if (manifest.error().is<storage::StorageError::NotPublished>()) continue;
      return fail(storage::to_tavro_error(std::move(manifest.error())));
    }
    epochs.insert(c.epoch);
    kept.push_back({c.epoch, c.artifact.location});
  }
  return kept;
}

std::string retained_checkpoints_failure(const TavroError& error) {
  return fmt::format("listing the job's retained checkpoints: {}", error.display());
}

}  // namespace tavro::store
