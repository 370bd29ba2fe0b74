#pragma once

// Model artifact rows: the prefix of a trained model's files on the result
// root, its owner and its state; the two conditions the artifact statements
// embed; and the tie between a prefix and the object paths beneath it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/tenant_id.h"
#include "db/catalog/backend/arguments.h"
#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/rows.h"
#include "db/storage/url.h"

namespace tavro::catalog {

enum class ArtifactState : std::uint8_t { Staged, Published, Reclaiming };
std::string_view artifact_state_name(ArtifactState s);

struct ArtifactStaging {
  std::string job_id;
  std::optional<std::uint32_t> attempt;
};

struct ArtifactRow {
  storage::StorageUrl prefix;
  std::optional<TenantId> tenant;
  ArtifactState state = ArtifactState::Staged;
  std::optional<ArtifactStaging> staging;  // none when no staging job is recorded
  std::optional<std::string> definition_hash;
  std::optional<std::string> input_anchors_json;
  std::string created_at;

  [[nodiscard]] static BResult<ArtifactRow> decode(const CatalogRow& row);
};

// "(tenant_id = $n OR (tenant_id IS NULL AND $n IS NULL))", or "1 = 1" and
// nothing bound when the task runs outside tenancy.
std::string artifact_tenant_predicate(const std::optional<TenantId>& tenant, CatalogArgs& args);

// The row's staging job still runs the attempt that staged it (or, with no
// attempt recorded, is queued or running). Refers to model_artifacts by its
// table name: the embedding statement must not alias it.
std::string staging_job_live_predicate();

struct ArtifactLocation {
  storage::StorageUrl url;
  std::string path;  // the prefix's object path under its store root
};
[[nodiscard]] Result<ArtifactLocation> artifact_prefix_url(const storage::StorageUrl& url);

// The candidate lies directly inside the location: exactly one non-empty
// segment below its path.
bool is_valid_artifact_name(const ArtifactLocation& location, std::string_view candidate);

}  // namespace tavro::catalog
