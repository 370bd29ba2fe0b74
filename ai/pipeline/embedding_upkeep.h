#pragma once

// Upkeep of embedding tables without any model: compaction rewrites the
// live rows of the current version into one clean version, published by
// compare-and-set on the version it was built from; expiry removes old
// versions by number, their catalog rows and the objects no surviving
// version still lists. Both run under the caller's tenant scope (the
// store's catalog reads it) and touch only the caller's own tables.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/pipeline/embedding_basis.h"
#include "base/tavro_error.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/store/result_store.h"

namespace tavro::pipeline {

// What a refresh does with rows whose source rows are gone.
enum class DeletePolicy : std::uint8_t { Tombstone, Retain };

enum class RefreshOutcome : std::uint8_t { Published, Unchanged };

struct RefreshReport {
  std::string table;
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> parent_version;
  // Keys embedded (new plus changed), new, changed, gone, carried over
  // unchanged, and the embedded count again.
  std::uint64_t embedded = 0;
  std::uint64_t added = 0;
  std::uint64_t changed = 0;
  std::uint64_t removed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t realized = 0;
  std::uint64_t live_rows = 0;
  std::uint64_t masked_rows = 0;
  RefreshOutcome outcome = RefreshOutcome::Unchanged;
  bool operator==(const RefreshReport&) const = default;
};

struct ExpireReport {
  std::string table;
  std::vector<std::int64_t> expired;  // ascending
  std::uint64_t objects_removed = 0;
  bool operator==(const ExpireReport&) const = default;
};

// A ready table of embeddings with its current state read.
struct RefreshableTable {
  catalog::ResultTableRow row;
  store::CurrentTable current;
};

// NotFound for a table the caller cannot see, TenantMismatch for one it
// sees but does not own (a shared table reached from a tenant), then
// NotRefreshable: not_ready, not_embedding_table (no vectors), and
// current_version_unavailable when the current state cannot be read.
[[nodiscard]] Result<RefreshableTable> load_refreshable_table(const store::ResultStore& store,
                                                              std::string_view table_name);

// The basis a generated table recorded beside its object (its
// materialization manifest); NotRefreshable (not_embedding_table) for a
// table that has none or was produced otherwise (an import).
[[nodiscard]] Result<EmbeddingBasis> recorded_embedding_basis(const store::ResultStore& store,
                                                              const catalog::ResultTableRow& row);

struct CompactionOptions {
  // Rows per index segment of the new version.
  std::uint64_t segment_rows = 4096;
};

// Only tables generated from a source (an "embedding", "embedding_delta"
// or "embedding_compaction" producer) are compacted: an imported table
// records no basis to compact to (not_embedding_table). A lost
// compare-and-set is the store's ParentMoved or CasFailed, and the
// unpublished version is aborted.
[[nodiscard]] Result<RefreshReport> compact_embedding_table(const store::ResultStore& store,
                                                            std::string_view table_name,
                                                            const CompactionOptions& options = {});

// Expires every ready or failed version numbered below `before` except the
// current one; building versions are never touched. An object is removed
// only when no surviving version lists it. The first delete that fails ends
// the call with its storage error, keeping what was removed.
[[nodiscard]] Result<ExpireReport> expire_embedding_versions(const store::ResultStore& store,
                                                             std::string_view table_name,
                                                             std::int64_t before);
// As above; `after_listing` runs once the versions are chosen and before
// the first is deleted (tests change a version's status in that window).
[[nodiscard]] Result<ExpireReport> expire_embedding_versions(
    const store::ResultStore& store, std::string_view table_name, std::int64_t before,
    const std::function<void()>& after_listing);

}  // namespace tavro::pipeline
