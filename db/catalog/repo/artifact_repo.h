#pragma once

// The model artifact repository: the catalog rows of the prefixes under which
// trained bundles and epoch checkpoints are written. A prefix is staged by one
// writer, published by its job's completion, and reclaimed before its
// objects are deleted; its row goes last. A models row naming a prefix keeps
// it from being reclaimed, and the reclaim runs Serializable with retry, so a
// completion that reads a published artifact and points a new model at it
// and a reclaim of that artifact can never both commit.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/catalog/backend/catalog_time.h"
#include "db/catalog/backend/transaction.h"
#include "db/catalog/repo/artifact_rows.h"
#include "db/catalog/tenant_catalog.h"

namespace tavro::catalog {

// Who staged a prefix: a job attempt, or a job alone (epoch checkpoints).
using StagingOwner = ArtifactStaging;

struct StagedArtifact {
  std::string prefix;  // as stored
  storage::StorageUrl location;
  StagingOwner owner;
  ArtifactState state = ArtifactState::Staged;  // staged or reclaiming
};

// The identity written when a bundle is published.
struct ArtifactIdentity {
  std::string definition_hash;
  std::string input_anchors_json;
};

struct ReusableArtifactRow {
  std::string prefix;
  std::optional<std::string> input_anchors_json;
  std::string created_at;
  [[nodiscard]] static BResult<ReusableArtifactRow> decode(const CatalogRow& row);
};

struct AnnotatedArtifact {
  ArtifactRow row;
  bool referenced = false;  // a models row names the prefix
  bool live = false;        // staged, and its staging job still runs that attempt
  bool aged = false;        // created before now minus the grace
  [[nodiscard]] static BResult<AnnotatedArtifact> decode(const CatalogRow& row);
};

struct ReclaimOutcome {
  // The row is now "reclaiming": its objects may be deleted, then the row.
  struct Reclaiming {
    ArtifactLocation location;
  };
  struct Referenced {};
  // Staged by a live writer other than the caller.
  struct StillStaging {};
  // No row of the prefix for the caller's tenant.
  struct Missing {};
  std::variant<Reclaiming, Referenced, StillStaging, Missing> value;
};

// What the reclaim step decided, before the location is formed.
enum class ReclaimStep : std::uint8_t { Claimed, Referenced, StillStaging, Missing };

// Whether a stored input-anchor list (its JSON text) holds the same anchors
// as the wanted list, in any order; the error text when it does not read.
using AnchorMatcher = std::function<std::expected<bool, std::string>(std::string_view)>;

class ArtifactRepo {
 public:
  explicit ArtifactRepo(TenantCatalog catalog) : catalog_(std::move(catalog)) {}

  // Records the prefix as staged by the owner under the current tenant. The
  // same owner staging it again succeeds; any other owner, or a prefix no
  // longer staged, is the Catalog error "cannot stage model artifact ...".
  [[nodiscard]] Result<void> stage(std::string_view prefix, const StagingOwner& owner) const;
  // The owner's staged and reclaiming prefixes, in prefix order.
  [[nodiscard]] Result<std::vector<StagedArtifact>> list_staged(const StagingOwner& owner) const;
  // adoption: present to insert a missing row first, under the given tenant.
  [[nodiscard]] Result<ReclaimOutcome> reclaim(
      std::string_view prefix, const std::optional<StagingOwner>& owner,
      const std::optional<std::optional<TenantId>>& adoption) const;
  // The writer's own entry: no adoption.
  [[nodiscard]] Result<ReclaimOutcome> reclaim_staged(std::string_view prefix,
                                                      const StagingOwner& owner) const;
  // Removes the row once its objects are gone; only a reclaiming row goes.
  [[nodiscard]] Result<std::uint64_t> delete_reclaiming(std::string_view prefix) const;
  [[nodiscard]] Result<std::vector<AnnotatedArtifact>> list_annotated(Duration grace) const;
  // The row of one prefix, whatever its tenant.
  [[nodiscard]] Result<std::optional<ArtifactRow>> get(std::string_view prefix) const;

  // The reclaim step on an open transaction; tenant as the caller read it.
  [[nodiscard]] static BResult<ReclaimStep> reclaim_in_tx(
      CatalogConn& conn, std::string_view prefix, const std::optional<StagingOwner>& owner,
      const std::optional<std::optional<TenantId>>& adoption,
      const std::optional<TenantId>& tenant);
  // staged -> published, by the owner that staged it; Busy otherwise.
  [[nodiscard]] static BResult<void> publish_staged_in_tx(
      CatalogConn& conn, std::string_view prefix, const StagingOwner& owner,
      const std::optional<ArtifactIdentity>& identity);
  // The newest published artifact of the definition, visible to the tenant,
  // whose anchors the matcher accepts.
  [[nodiscard]] static BResult<std::optional<storage::StorageUrl>> find_reusable(
      CatalogConn& conn, std::string_view definition_hash, const AnchorMatcher& same_anchors,
      const std::optional<TenantId>& tenant);

 private:
  TenantCatalog catalog_;
};

}  // namespace tavro::catalog
