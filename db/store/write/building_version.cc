#include "db/store/write/building_version.h"

#include <fmt/format.h>

#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/segment_repo.h"
#include "db/store/write/delete_after_cas.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "db/store/write/sidecar_bundle.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {
constexpr std::string_view kDropTarget = "tavro_db::store::building_version";

}  // namespace

catalog::VersionGuardKey BuildingVersion::guard() const {
  auto key = catalog::BuildingVersionRef::scoped_triple(f_.table_name, f_.version, f_.writer_id,
                                                        f_.tenant);
  key.scope = catalog::effective_tenant(f_.tenant);
  return key;
}

void BuildingVersion::finish_lease() {
  f_.lease_state.ended->store(true);
  f_.lease_state.hold.reset();
}

BuildingVersion::~BuildingVersion() {
  // Judged before the registration goes: dropping it marks the hold lost.
  const bool abandon = !f_.lease_state.ended->load() && lease_still_held(f_.lease_state);
  f_.lease_state.hold.reset();
  if (!abandon) return;
  auto r = catalog::VersionRepo(f_.catalog).mark_failed(guard(), catalog::now_stamp());
  if (!r)
    log::warn(kDropTarget,
              "BuildingVersion dropped without publish/abort: mark-failed CAS did not apply",
              {{"table", f_.table_name},
               {"version", std::to_string(f_.version)},
               {"error", r.error().display()}});
}

Status BuildingVersion::publish(std::string_view identity, std::string_view input_anchors_json,
                                std::uint64_t live_rows, std::uint64_t masked_rows) {
  if (!lease_held()) return fail(TavroError::LeaseLost{f_.table_name});
  if (f_.parent && *f_.parent >= f_.version)
    return fail(TavroError::Catalog{fmt::format(
        "result table '{}': publish parent version {} is not strictly less than the version "
        "being published ({}) — a catalog invariant violation (current_version must only "
        "increase)",
        f_.table_name, *f_.parent, f_.version)});
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (live_rows > kMax || masked_rows > kMax)
    return fail(TavroError::other(
        fmt::format("result table '{}': row counts past the catalog's range", f_.table_name)));
  failpoint(failpoints::kBeforeVersionPublishCommit);
  auto done =
      catalog::VersionRepo(f_.catalog)
          .publish_version(guard(), f_.parent, identity, static_cast<std::int64_t>(live_rows),
                           static_cast<std::int64_t>(masked_rows), catalog::now_stamp(),
                           input_anchors_json, f_.lease);
  failpoint(failpoints::kAfterVersionPublishCommit);
  if (!done) return done;
  finish_lease();
  return {};
}

Status BuildingVersion::abort() {
  finish_lease();
  if (auto marked = catalog::VersionRepo(f_.catalog).mark_failed(guard(), catalog::now_stamp());
      !marked)
    return marked;

  // Keys relative to no root: every object keeps its whole URL.
  auto reaped = reap_version_artifacts(StoreObjects{"", *f_.registry, f_.catalog}, f_.table_name,
                                       f_.table_url, f_.version);
  if (!reaped) return fail(std::move(reaped.error()));
  const KeySet& failed = reaped->failed;
  if (!failed.empty()) {
    std::string keys;
    for (const auto& k : failed) keys += (keys.empty() ? "" : ", ") + k;
    return fail(
        TavroError::other(fmt::format("abort: {} object delete(s) failed for '{}' version {}: {}",
                                      failed.size(), f_.table_name, f_.version, keys)));
  }
  return {};
}

Status BuildingVersion::check_still_building() const {
  if (!lease_held()) return fail(TavroError::LeaseLost{f_.table_name});
  auto probe = catalog::VersionRepo(f_.catalog).fetch_version_guard(f_.table_name, f_.version);
  if (!probe) return fail(std::move(probe.error()));
  const auto key = guard();
  if (!*probe || (*probe)->status != "building" || (*probe)->writer_id != key.writer_id ||
      catalog::tenant_differs(key.scope, (*probe)->tenant_id))
    return fail(catalog::classify_version_miss(key, *probe));
  return {};
}

Result<std::int64_t> append_segment_for_version(const BuildingVersion& v,
                                                const BuiltSegment& segment) {
  if (!v.lease_held()) return fail(TavroError::LeaseLost{v.table_name()});
  if (segment.precision != v.storage_precision())
    return fail(TavroError::other(fmt::format(
        "append_segment_for_version: index built at {} but table '{}' is persisted at {} — a "
        "segment must match its table's precision",
        config::as_str(segment.precision), v.table_name(), config::as_str(v.storage_precision()))));
  const catalog::SegmentRepo segments(v.catalog());
  const auto key = v.guard();
  for (;;) {
    auto max = segments.next_segment_id(v.table_name());
    if (!max) return fail(std::move(max.error()));
    const std::int64_t id = *max ? static_cast<std::int64_t>(**max) + 1 : 0;
    auto index_url = segment_index_url(v.table_url(), id);
    if (!index_url) return fail(std::move(index_url.error()));
    auto inserted = segments.insert_segment_for_version(
        key, id, index_url->text(), static_cast<std::int64_t>(segment.row_count));
    if (!inserted) return fail(std::move(inserted.error()));
    if (!*inserted) continue;  // a concurrent writer took the number; the maximum moved
    failpoint(failpoints::kBetweenVersionSegmentRowAndSidecars);
    if (auto w = write_segment_sidecars(v.registry(), *index_url, segment); !w)
      return fail(std::move(w.error()));
    return id;
  }
}

Result<storage::StorageUrl> put_version_object(const BuildingVersion& v,
                                               const VersionManifest& manifest) {
  // The manifest names the version it describes; only the guard's own
  // version may be written through the guard.
  if (manifest.version != v.version() || manifest.table != v.table_name())
    return fail(TavroError::other(fmt::format(
        "put_version_object: manifest of '{}' version {} does not belong to '{}' version {}",
        manifest.table, manifest.version, v.table_name(), v.version())));
  if (v.deletes() && manifest.deletes && *manifest.deletes != *v.deletes())
    return fail(TavroError::other(fmt::format(
        "put_version_object: manifest of '{}' version {} names the mask '{}', but the version "
        "wrote '{}'",
        manifest.table, manifest.version, manifest.deletes->url, v.deletes()->url)));
  if (auto held = v.check_still_building(); !held) return fail(std::move(held.error()));
  auto url = version_manifest_url(v.table_url(), manifest.version);
  if (!url) return fail(std::move(url.error()));
  auto handle = storage::ObjectStoreHandle::resolve(v.registry(), *url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = url->object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  VersionManifest carried = manifest;
  if (v.deletes()) carried.deletes = v.deletes();
  const std::string bytes = carried.to_json();
  auto put =
      handle->store()->put(*path, bytes, objstore::PutOptions{objstore::PutMode::Create, {}});
  if (!put)
    return fail(storage::to_tavro_error(
        storage::storage_error_from_object_store(std::move(put.error()), *path)));
  failpoint(failpoints::kAfterVersionManifestWrite);
  return std::move(*url);
}

}  // namespace tavro::store
