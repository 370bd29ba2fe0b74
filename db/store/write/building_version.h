#pragma once

// The guard of one version under construction of a ready result table. A
// version's objects get names of their own ("<stem>__v<N>.*"), so a writer
// never touches what readers of the published version see; the version
// becomes current only by publish, one catalog transaction that re-checks
// the writer's guard, renews its lease and moves the table's current
// version from the parent the writer built on (so of two versions built on
// one parent only the first to publish wins). Every mutating step first asks
// lease_held and refuses without the lease.
//
// Dropping an unfinished guard while its lease is still held marks the row
// failed and deletes nothing; recovery and reconcile reap what is left.

#include <cstdint>
#include <optional>
#include <string>

#include "db/catalog/repo/version_repo.h"
#include "db/storage/storage.h"
#include "db/store/manifest/version_manifest.h"
#include "db/store/write/built_segment.h"
#include "db/store/write/writer_lease.h"

namespace tavro::store {

class BuildingVersion {
 public:
  struct Fields {
    catalog::TenantCatalog catalog;
    storage::StorageRegistry* registry = nullptr;  // the store's; outlives the guard
    std::string table_name;
    storage::StorageUrl table_url;
    std::int64_t version = 0;
    std::optional<std::int64_t> parent;
    storage::StorageUrl manifest_url;
    std::optional<TenantId> tenant;
    std::string writer_id;
    config::StoragePrecision precision = config::StoragePrecision::F32;
    catalog::Duration lease{};
    WriterLease lease_state;
  };

  explicit BuildingVersion(Fields fields) : f_(std::move(fields)) {}
  ~BuildingVersion();
  BuildingVersion(const BuildingVersion&) = delete;
  BuildingVersion& operator=(const BuildingVersion&) = delete;

  bool lease_held() const { return lease_still_held(f_.lease_state); }
  // Ok while the guard holds its lease and the version's catalog row is
  // still this writer's building row; what the miss is otherwise. Writers
  // of the version's objects ask it before each write: a version failed by
  // recovery no longer owns its names.
  [[nodiscard]] Status check_still_building() const;

  // Marks the version ready and current. On success the guard is finished;
  // after a failure it is still live, for the caller to abort.
  [[nodiscard]] Status publish(std::string_view identity, std::string_view input_anchors_json,
                               std::uint64_t live_rows, std::uint64_t masked_rows);
  // Marks the row failed, and only then deletes the version's objects, its
  // segments' sidecars and its segment rows. The guard is finished whatever
  // the outcome.
  [[nodiscard]] Status abort();

  catalog::VersionGuardKey guard() const;
  const std::string& table_name() const { return f_.table_name; }
  const storage::StorageUrl& table_url() const { return f_.table_url; }
  std::int64_t version() const { return f_.version; }
  std::optional<std::int64_t> parent() const { return f_.parent; }
  const storage::StorageUrl& manifest_url() const { return f_.manifest_url; }
  config::StoragePrecision storage_precision() const { return f_.precision; }
  const catalog::TenantCatalog& catalog() const { return f_.catalog; }
  storage::StorageRegistry& registry() const { return *f_.registry; }
  // The version's deletion mask, once write_version_deletes wrote it;
  // put_version_object carries it into the manifest.
  const std::optional<DeletesRef>& deletes() const { return deletes_; }
  void carry_deletes(DeletesRef ref) { deletes_ = std::move(ref); }

 private:
  void finish_lease();
  Fields f_;
  std::optional<DeletesRef> deletes_;
};

// Records one built segment of the version (under the next segment number
// of the table) and writes its sidecar bundle; returns the segment id.
[[nodiscard]] Result<std::int64_t> append_segment_for_version(const BuildingVersion& version,
                                                              const BuiltSegment& segment);

// Writes the version's manifest object, create-only, and returns its URL.
// Only the writer of a building version that still holds its lease may
// write it, and never over an existing object: a published version's
// manifest is never replaced. A mask written through the guard goes into
// the manifest's `deletes`; a manifest naming another mask is refused.
[[nodiscard]] Result<storage::StorageUrl> put_version_object(const BuildingVersion& version,
                                                             const VersionManifest& manifest);

}  // namespace tavro::store
