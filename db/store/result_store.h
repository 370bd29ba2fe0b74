#pragma once

// The result store: the result root, the catalog and the query engine tied
// together, and the road by which every result table is written. A table
// begins as a building row under a lease, named by a stamped stem under its
// tenant's directory; its objects are written under those fresh names; one
// compare-and-set publishes it (BuildingTable::finish).
//
// A store's writer lease follows [lease]. A store that shares its catalog
// with other instances (Postgres) must have a lease keeper: without one
// nobody renews its building rows, so recovery elsewhere would take them
// over while the store still believed it held them.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/catalog/lease/lease_keeper.h"
#include "db/catalog/repo/result_repo.h"
#include "db/storage/index_cache.h"
#include "db/storage/parquet.h"
#include "db/store/manifest/environment_provider.h"
#include "db/store/manifest/materialization_manifest.h"
#include "db/store/read/result_catalog.h"
#include "db/store/read/store_caches.h"
#include "db/store/statement/table_write_turns.h"
#include "db/store/write/building_table.h"
#include "db/store/write/building_version.h"
#include "db/store/write/embedding_batch.h"
#include "db/store/write/fragment_merge.h"
#include "db/store/write/segment_builder.h"

namespace tavro::store {

struct ReconcileReport;

struct ResultStoreOptions {
  storage::StorageUrl root;
  catalog::TenantCatalog catalog;
  std::shared_ptr<storage::StorageRegistry> registry;
  std::shared_ptr<engine::Engine> engine;
  catalog::LeaseTiming lease;
  // None: no renewals; refused on a shared catalog.
  std::shared_ptr<catalog::LeaseKeeper> keeper;
  config::AnnIndexConfig ann;
  // Where Parquet objects are encoded before their upload; empty: the
  // system's temporary directory.
  std::filesystem::path staging_dir;
  // Entries per in-memory cache of loaded segment indexes, version
  // manifests, scan schemas and deletion masks.
  std::size_t cache_capacity = StoreCaches::kDefaultCapacity;
  // What each index segment of an embedding table is built into: the
  // vector-index builder, which writes the segment's sidecar files. Empty:
  // segments are recorded with their rows and no sidecar files.
  SegmentIndexBuild index_build{};
  // The local cache directory; remote segment bundles are copied under
  // "<cache_dir>/index". Empty: a directory in the system's temporary one.
  std::filesystem::path cache_dir{};
  // When the small fragments many INSERTs leave are merged into one.
  FragmentMergePolicy fragment_merge{};
  // Rows per object of a table that CREATE TABLE … AS writes; 0: one
  // object whatever its rows.
  std::uint64_t table_fragment_rows = 122880;
};

// The request of begin_table.
struct NewResultTable {
  std::string table_name;
  std::string source_id;
  std::optional<std::string> model;
  std::optional<config::ModelTask> task;
  catalog::ResultTableKind kind = catalog::ResultTableKind::Statement;
  std::optional<std::string> derived_from;
  std::optional<std::int32_t> dimensions;
  std::optional<std::string> key_column;
  std::optional<std::string> text_columns;
  std::optional<std::string> replaces;
  std::optional<catalog::JobAttemptRef> job;
};

// A ready table with its current state resolved.
struct CurrentTable {
  struct Versioned {
    std::optional<std::string> identity;
    std::shared_ptr<const VersionManifest> manifest;
    std::int64_t version = 0;
  };
  struct Unversioned {
    // 64 lowercase hexadecimal digits: the materialization manifest's
    // artifact digest, else the SHA-256 of the whole Parquet object.
    std::string digest;
  };
  catalog::ResultTableRow row;
  std::variant<Versioned, Unversioned> state;
};

// One ready version of a table.
struct ReadyVersion {
  std::optional<std::string> identity;
  std::shared_ptr<const VersionManifest> manifest;
  std::int64_t version = 0;
};

// An index segment to search: where its index lives, its id, the version
// whose manifest lists it (0 for a segment of a table without versions) and
// its rows.
struct SegmentLocation {
  storage::StorageUrl url;
  std::int64_t segment_id = 0;
  std::int64_t version = 0;
  std::int64_t row_count = 0;
};

// The segments of a table to search, with the deletion mask that applies to
// them (empty for a table without versions).
struct SegmentSelection {
  std::optional<std::int64_t> version;
  std::vector<SegmentLocation> segments;
  std::shared_ptr<const DeletionMaskSet> mask;
};

// The producer's part of a finish.
struct FinishInputs {
  std::vector<InputAnchor> input_anchors;
  ProducingDescriptor descriptor;
  MaterializationEnv env;
  // More than one: the objects the rows were written as (the sink's
  // fragments), listed by the first version the table is published with.
  std::vector<FragmentRef> fragments{};
};

class ResultStore {
 public:
  [[nodiscard]] static Result<std::shared_ptr<ResultStore>> open(ResultStoreOptions options);

  [[nodiscard]] Result<std::unique_ptr<BuildingTable>> begin_table(
      const NewResultTable& request) const;

  // Begins the next version of a ready table whose current version is the
  // one the caller read in `row` (its parent). CasFailed, ParentMoved,
  // TenantMismatch or RowGone when the table moved since.
  [[nodiscard]] Result<std::unique_ptr<BuildingVersion>> begin_version(
      const catalog::ResultTableRow& row) const;

  // Opens the Parquet writer on an object of the root.
  [[nodiscard]] Result<std::unique_ptr<storage::StorageWriter>> open_parquet_writer(
      const storage::StorageUrl& url, arrow::SchemaPtr schema) const;

  // Publishes a built table (BuildingTable::finish) and registers it with
  // the engine.
  [[nodiscard]] Result<catalog::ResultTableRow> finish_table(std::unique_ptr<BuildingTable> table,
                                                             FinishInputs finish,
                                                             std::int64_t row_count) const;

  // An embedding table whose rows are in memory, in one call: begin, one
  // Parquet object, one segment, finish.
  [[nodiscard]] Result<catalog::ResultTableRow> write_table(NewResultTable request,
                                                            std::int32_t width,
                                                            const std::vector<EmbeddingPair>& rows,
                                                            FinishInputs finish) const;

  // The reconcile pass over the current tenant's objects (the global ones
  // without a tenant), or over every tenant's; apply needs a grace of at
  // least the lease duration.
  [[nodiscard]] Result<ReconcileReport> reconcile(catalog::Duration grace, bool apply) const;
  [[nodiscard]] Result<ReconcileReport> reconcile_all_tenants(catalog::Duration grace,
                                                              bool apply) const;
  // Registers a ready table with the engine as tavro.<name>, replacing its
  // registration: the current version's fragments under its deletion mask,
  // the table's Parquet object for a table without versions, or a
  // placeholder that fails every scan when the current version's manifest
  // cannot be resolved. Everything cached for the name is dropped first.
  [[nodiscard]] Status register_table(const catalog::ResultTableRow& row) const;
  // Removes the registration of a table (after its drop).
  void unregister_table(std::string_view table_name) const;
  // The provider registration would build, for a caller that scans the
  // table itself.
  [[nodiscard]] Result<TableProviderPtr> table_provider(const CurrentTable& table) const;
  [[nodiscard]] Result<TableProviderPtr> masked_version_provider(
      const catalog::ResultTableRow& row, const VersionManifest& manifest) const;

  // The table's current state: its current version (which must be ready
  // and have its manifest) or the digest of its data.
  [[nodiscard]] Result<CurrentTable> load_current_manifest(
      const catalog::ResultTableRow& row) const;
  // VersionUnavailable when the version's row is missing or not ready, or
  // its manifest object is missing.
  [[nodiscard]] Result<ReadyVersion> resolve_ready_version(const catalog::ResultTableRow& row,
                                                           std::int64_t version) const;
  // The manifest at `url`, through the cache; none when the object does
  // not exist.
  [[nodiscard]] Result<std::shared_ptr<const VersionManifest>> load_version_manifest(
      std::string_view table_name, const storage::StorageUrl& url, std::int64_t version) const;
  // The deletion mask of the manifest's version, through the cache; an empty
  // set for a version without deletions.
  [[nodiscard]] Result<std::shared_ptr<const DeletionMaskSet>> load_version_masks(
      std::string_view table_name, const VersionManifest& manifest) const;

  // The segments of the table without versions (no `version`), or exactly
  // those the manifest of a ready version lists, in its order, with that
  // version's mask. VersionUnavailable when the version is not ready, its
  // manifest is missing, or it lists a segment the catalog does not.
  [[nodiscard]] Result<SegmentSelection> resolve_segments(
      std::string_view table_name, std::optional<std::int64_t> version) const;

  StoreCaches& caches() const { return *caches_; }
  // Whose turn it is to write a version of a table, among this store's
  // statements.
  TableWriteTurns& write_turns() const { return *write_turns_; }
  ResultTableSchemaProvider& result_tables() const { return *catalog_handles_.tables; }

  const std::string& root_text() const { return root_text_; }
  const storage::StorageUrl& root() const { return options_.root; }
  const std::string& writer_id() const { return writer_id_; }
  const catalog::TenantCatalog& catalog() const { return options_.catalog; }
  storage::StorageRegistry& registry() const { return *options_.registry; }
  const storage::ParquetContext& parquet() const { return parquet_; }
  const config::AnnIndexConfig& ann() const { return options_.ann; }
  const catalog::LeaseTiming& lease() const { return options_.lease; }
  const std::shared_ptr<catalog::LeaseKeeper>& keeper() const { return options_.keeper; }
  const SegmentIndexBuild& index_build() const { return options_.index_build; }
  const FragmentMergePolicy& fragment_merge() const { return options_.fragment_merge; }
  std::uint64_t table_fragment_rows() const { return options_.table_fragment_rows; }
  // Where segment bundles are fetched to for loading.
  storage::IndexCache& index_files() const { return *index_files_; }
  const std::shared_ptr<engine::Engine>& engine() const { return options_.engine; }

  // Installs the provider of statement environments; the first one stays.
  bool set_environment_provider(std::shared_ptr<const EnvironmentProvider> provider) const {
    return environment_->set(std::move(provider));
  }
  // The installed provider; none on a store that runs no models.
  std::shared_ptr<const EnvironmentProvider> environment_provider() const {
    return environment_->get();
  }

 private:
  explicit ResultStore(ResultStoreOptions options);
  std::vector<std::string> declared_sort_order(const catalog::ResultTableRow& row,
                                               const storage::StorageUrl& url) const;
  // Lends the store of a cloud URL's root to the engine, read-only.
  [[nodiscard]] Status register_object_store(const storage::StorageUrl& url) const;
  ResultStoreOptions options_;
  std::string root_text_;
  std::string writer_id_;
  storage::ParquetContext parquet_;
  std::shared_ptr<StoreCaches> caches_;
  std::shared_ptr<storage::IndexCache> index_files_;
  std::unique_ptr<TableWriteTurns> write_turns_ = std::make_unique<TableWriteTurns>();
  std::unique_ptr<EnvironmentSlot> environment_ = std::make_unique<EnvironmentSlot>();
  ResultCatalogHandles catalog_handles_;
};

// The table's materialization manifest sidecar; none when it has none.
[[nodiscard]] Result<std::optional<MaterializationManifest>> read_materialization_manifest(
    const ResultStore& store, const storage::StorageUrl& table_url);

}  // namespace tavro::store
