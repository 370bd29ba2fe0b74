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
#include <vector>

#include "db/catalog/lease_keeper.h"
#include "db/catalog/result_repo.h"
#include "db/storage/parquet.h"
#include "db/store/building_table.h"
#include "db/store/building_version.h"
#include "db/store/embedding_batch.h"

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

// The producer's part of a finish.
struct FinishInputs {
  std::vector<InputAnchor> input_anchors;
  ProducingDescriptor descriptor;
  MaterializationEnv env;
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

  const std::string& root_text() const { return root_text_; }
  const storage::StorageUrl& root() const { return options_.root; }
  const std::string& writer_id() const { return writer_id_; }
  const catalog::TenantCatalog& catalog() const { return options_.catalog; }
  storage::StorageRegistry& registry() const { return *options_.registry; }
  const storage::ParquetContext& parquet() const { return parquet_; }
  const config::AnnIndexConfig& ann() const { return options_.ann; }
  const catalog::LeaseTiming& lease() const { return options_.lease; }
  const std::shared_ptr<catalog::LeaseKeeper>& keeper() const { return options_.keeper; }

 private:
  explicit ResultStore(ResultStoreOptions options);
  ResultStoreOptions options_;
  std::string root_text_;
  std::string writer_id_;
  storage::ParquetContext parquet_;
};

}  // namespace tavro::store
