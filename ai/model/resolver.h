#pragma once

// The model file resolver: a model reference and a task become the
// ResolvedModel of its files. The catalog is asked first (a directory it
// recorded for the model, or a fine-tuned model: its base model's files
// plus its fetched adapter bundle); then the reference's own kind decides:
// a hub id is fetched through the hub cache unless the session is offline,
// a local directory is read in place, a remote model has no files.
//
// A local directory is read only when it lies under `[models]
// local_model_root`: a reference outside it is refused before the file
// system is touched, so a refusal says nothing about what exists there.
// Fine-tuned models nest through their base models at most
// kMaxBaseModelDepth deep, and a base model already in the chain is
// refused.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "ai/model/hub/hub.h"
#include "ai/model/model_files.h"
#include "ai/model/model_source.h"
#include "db/catalog/tenant_catalog.h"
#include "db/store/artifact/artifact_fetch.h"

namespace tavro::model {

inline constexpr std::size_t kMaxBaseModelDepth = 8;

struct ResolverContext {
  const hub::HubCache* hub = nullptr;
  std::optional<std::filesystem::path> local_model_root;
  // Absent: no catalog step (a session without a catalog).
  const catalog::TenantCatalog* catalog = nullptr;
  const store::ArtifactStore* artifacts = nullptr;
};

Result<ResolvedModel> resolve_model_files(const ResolverContext& ctx, const ModelSource& source,
                                          ModelTask task);

// A hub repository's files, fetched through the hub cache.
Result<ResolvedModel> resolve_from_hub(const ResolverContext& ctx, const std::string& repo_id,
                                       const ModelSource& source, ModelTask task);

// The directory a local reference names, when it lies under the root.
// Decided on the text alone; links inside the root are followed only
// after that, and must not lead out of it.
Result<std::filesystem::path> confine_local_model_path(
    const std::optional<std::filesystem::path>& root, const ModelSource& source);

}  // namespace tavro::model
