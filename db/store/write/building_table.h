#pragma once

// The guard of a building result table and the one step through which every
// writer makes the table it built visible. finish checks the lease locally,
// renews it once more, attests the Parquet object (manifest sidecar beside
// it), promotes the catalog row in one guarded transaction (under the name
// of the table it replaces, if any) and reads the promoted row back. A row
// that is ready therefore always has its object and its sidecar in place.
//
// A guard dropped without finish, while its lease is still held, moves the
// row to failed.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/catalog/repo/result_repo.h"
#include "db/storage/storage.h"
#include "db/store/manifest/attestation.h"
#include "db/store/manifest/manifest_records.h"
#include "db/store/write/built_segment.h"
#include "db/store/write/writer_lease.h"

namespace tavro::store {

class BuildingTable {
 public:
  BuildingTable(catalog::TenantCatalog catalog, storage::StorageRegistry& registry,
                std::string table_name, storage::StorageUrl object_url, std::string writer_id,
                std::optional<TenantId> tenant, catalog::Duration lease, WriterLease lease_state,
                std::optional<std::string> replaces = std::nullopt);
  ~BuildingTable();
  BuildingTable(const BuildingTable&) = delete;
  BuildingTable& operator=(const BuildingTable&) = delete;

  // Returns the promoted row as read back. A row that another finisher
  // (start-up recovery) promoted first is returned as that finisher left it,
  // under its final name.
  // With more than one of `fragments` (the table's own object first), the
  // rows were written as several objects: the table is promoted with a
  // first version listing them, its manifest written before the commit.
  [[nodiscard]] static Result<catalog::ResultTableRow> finish(
      std::unique_ptr<BuildingTable> table, std::vector<InputAnchor> input_anchors,
      const ProducingDescriptor& descriptor, const MaterializationEnv& env, std::int64_t row_count,
      std::vector<FragmentRef> fragments = {});

  // Records one built segment under the next number of the table's segment
  // counter, then writes its sidecar bundle. LeaseLost without a lease; a
  // segment of another precision is refused before anything is written.
  [[nodiscard]] Result<std::int64_t> append_segment(const BuiltSegment& segment);
  // Marks the row failed, and only then deletes, best effort, everything
  // the table wrote; a row this writer no longer owns is not its to reap.
  [[nodiscard]] Status abort();
  bool lease_held() const { return lease_still_held(lease_state_); }

  // The name the table is published under: the replaced table's, if any.
  const std::string& final_name() const { return replaces_ ? *replaces_ : table_name_; }
  // Set by the store that began the table.
  void set_storage_precision(config::StoragePrecision p) { precision_ = p; }
  config::StoragePrecision storage_precision() const { return precision_; }
  void set_store_root(std::string root) { root_ = std::move(root); }
  const storage::StorageUrl& object_url() const { return object_url_; }
  storage::StorageRegistry& registry() const { return *registry_; }
  const catalog::TenantCatalog& catalog() const { return catalog_; }

  catalog::BuildingRowRef row_ref() const;
  const std::string& table_name() const { return table_name_; }
  const WriterLease& lease_state() const { return lease_state_; }

 private:
  catalog::TenantCatalog catalog_;
  storage::StorageRegistry* registry_;  // the store's; outlives every building table
  std::string table_name_;
  storage::StorageUrl object_url_;
  std::string writer_id_;
  std::optional<TenantId> tenant_;
  catalog::Duration lease_;
  WriterLease lease_state_;
  std::optional<std::string> replaces_;
  config::StoragePrecision precision_ = config::StoragePrecision::F32;
  std::string root_;  // the result root's text, for object keys
};

}  // namespace tavro::store
