#include "db/store/recovery/reconcile.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "db/catalog/repo/segment_repo.h"
#include "db/storage/storage_error.h"
#include "db/store/artifact/artifact_reconcile.h"
#include "db/store/read/table_object.h"
#include "db/store/recovery/live_objects.h"
#include "db/store/recovery/startup_recovery.h"
#include "db/store/recovery/version_retention.h"
#include "db/store/write/delete_after_cas.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "tavro_db::store::reconcile";
using Clock = std::chrono::system_clock;

struct Entry {
  std::string key;
  std::string location;  // the object path: the root's path, "/" and the key
  std::uint64_t size = 0;
  Clock::time_point last_modified;
};

// The object path every key of the root follows: the root's path and "/"
// (nothing for a store's own root).
Result<std::string> root_key_prefix(const ResultStore& store) {
  auto root_path = store.root().object_path();
  if (!root_path) return fail(storage::to_tavro_error(std::move(root_path.error())));
  std::string prefix = *root_path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) prefix += '/';
  return prefix;
}

// The whole root, sorted by key, with the staging files that writers which
// died mid-upload left beside table objects (the model-artifact phase
// judges its directories by their objects alone).
Result<std::vector<Entry>> list_root(const ResultStore& store) {
  auto h = storage::ObjectStoreHandle::resolve(store.registry(), store.root());
  if (!h) return fail(storage::to_tavro_error(std::move(h.error())));
  auto root_prefix = root_key_prefix(store);
  if (!root_prefix) return fail(std::move(root_prefix.error()));
  const std::string& prefix = *root_prefix;
  objstore::ListOptions options;
  options.include_staging = true;
  auto listed = h->list(prefix, options);
  if (!listed) return fail(storage::to_tavro_error(std::move(listed.error())));
  std::vector<Entry> out;
  for (auto& meta : *listed) {
    if (!meta.location.starts_with(prefix)) continue;
    if (meta.location.substr(prefix.size()).starts_with("models/") &&
        objstore::staged_object_location(meta.location))
      continue;
    out.push_back(
        Entry{meta.location.substr(prefix.size()), meta.location, meta.size, meta.last_modified});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return out;
}

// Now minus the grace; the earliest instant when that is not representable.
Clock::time_point cutoff_of(Clock::time_point now, catalog::Duration grace) {
  using namespace std::chrono;
  const std::int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  const std::int64_t min_s =
      duration_cast<seconds>(Clock::time_point::min().time_since_epoch()).count();  // negative
  const std::uint64_t room = static_cast<std::uint64_t>(now_s - min_s) - 2;
  if (grace.secs >= room) return Clock::time_point::min();
  return now - duration_cast<Clock::duration>(seconds(static_cast<std::int64_t>(grace.secs)) +
                                              nanoseconds(grace.nanos));
}

std::string tenant_text(const catalog::ResultTableRow& row) {
  return row.tenant_id.value_or("_global");
}

enum class ReadyCheck : std::uint8_t { Intact, ParquetMissing, SidecarMissing };

// What a reader of the ready table needs: its Parquet object, its
// materialization sidecar (tables written under the contract) and, for a
// segment whose bundle was written, every file the table's precision calls
// for. Only failures other than an absent object are errors.
Result<ReadyCheck> check_ready_table_objects(const ResultStore& store,
                                             const catalog::ResultTableRow& row,
                                             std::string& missing) {
  auto object = head_table_object(store.registry(), row.parquet_path);
  if (!object) return fail(std::move(object.error()));
  if (!object->exists) {
    missing = object->url.text();
    return ReadyCheck::ParquetMissing;
  }
  if (row.definition_hash) {
    auto sidecar = object->url.object_path_with_extension(kMaterializationSidecar);
    if (!sidecar) return fail(storage::to_tavro_error(std::move(sidecar.error())));
    auto present = object->handle.head(*sidecar);
    if (!present) return fail(storage::to_tavro_error(std::move(present.error())));
    if (!*present) {
      missing = swap_url_extension_text(object->url.text(), kMaterializationSidecar).value_or("");
      return ReadyCheck::SidecarMissing;
    }
  }
  auto segments = catalog::SegmentRepo(store.catalog()).list_segments(row.table_name);
  if (!segments) return fail(std::move(segments.error()));
  std::vector<std::string_view> needed = {"usearch", "rowmap", "manifest.json"};
  switch (row.storage_precision.value_or(config::StoragePrecision::F32)) {
    case config::StoragePrecision::F16:
    case config::StoragePrecision::Int8: needed.push_back("rawf32"); break;
    case config::StoragePrecision::Binary: needed.push_back("threshold"); break;
    case config::StoragePrecision::F32: break;
  }
  for (const auto& seg : *segments) {
    if (seg.row_count == 0) continue;
    auto index_url = storage::StorageUrl::parse(seg.index_path);
    if (!index_url) return fail(storage::to_tavro_error(std::move(index_url.error())));
    auto sh = storage::ObjectStoreHandle::resolve(store.registry(), *index_url);
    if (!sh) return fail(storage::to_tavro_error(std::move(sh.error())));
    // A segment recorded without a bundle (no vector-index builder ran) has
    // nothing to lose; one whose bundle is partly there lost a file.
    std::optional<std::string> absent;
    bool any = false;
    for (std::string_view kind : needed) {
      auto file = segment_sidecar_url(*index_url, kind);
      if (!file) return fail(std::move(file.error()));
      auto file_path = file->object_path();
      if (!file_path) return fail(storage::to_tavro_error(std::move(file_path.error())));
      auto present = sh->head(*file_path);
      if (!present) return fail(storage::to_tavro_error(std::move(present.error())));
      any = any || *present;
      if (!*present && !absent) absent = file->text();
    }
    if (any && absent) {
      missing = *absent;
      return ReadyCheck::SidecarMissing;
    }
  }
  return ReadyCheck::Intact;
}

// Each as "upload:<key>": aborted (or, in a dry run, to be), or left.
struct UploadSweep {
  std::vector<std::string> aborted, deferred;
};

Result<UploadSweep> abort_stray_uploads(const ResultStore& store, const ReconcileRequestArgs& args,
                                        const std::vector<catalog::ResultTableRow>& ready,
                                        const std::vector<catalog::ResultTableRow>& held,
                                        Clock::time_point cutoff) {
  auto h = storage::ObjectStoreHandle::resolve(store.registry(), store.root());
  if (!h) return fail(storage::to_tavro_error(std::move(h.error())));
  auto root_prefix = root_key_prefix(store);
  if (!root_prefix) return fail(std::move(root_prefix.error()));
  const std::string& prefix = *root_prefix;
  auto open = h->store()->list_uploads(prefix);
  if (!open)
    return fail(storage::to_tavro_error(
        storage::storage_error_from_object_store(std::move(open.error()), prefix)));
  UploadSweep out;
  if (open->empty()) return out;

  std::vector<std::string> standing;
  for (const auto* rows : {&ready, &held}) {
    for (const auto& row : *rows) {
      auto url = storage::StorageUrl::parse(row.parquet_path);
      if (!url) continue;
      auto stem = table_object_stem(*url);
      if (!stem) continue;
      auto stem_url = storage::StorageUrl::parse(*stem);
      if (!stem_url) continue;
      if (auto path = stem_url->object_path()) standing.push_back(std::move(*path));
    }
  }
  for (const auto& upload : *open) {
    if (!upload.location.starts_with(prefix)) continue;
    const std::string key = upload.location.substr(prefix.size());
    if (key.starts_with("models/")) continue;
    if (args.segment && !key.starts_with(*args.segment + "/")) continue;
    const bool live = std::any_of(standing.begin(), standing.end(), [&](const std::string& s) {
      return upload.location.starts_with(s);
    });
    if (live) continue;
    if (upload.initiated > cutoff) {
      out.deferred.push_back("upload:" + key);
      continue;
    }
    if (!args.apply) {
      out.aborted.push_back("upload:" + key);
      continue;
    }
    if (auto st = h->store()->abort_upload(upload); !st) {
      log::warn(kTarget, "reconcile: stray upload not aborted; left for the next pass",
                {{"key", key}, {"error", st.error().display()}});
      out.deferred.push_back("upload:" + key);
      continue;
    }
    log::warn(kTarget, "reconcile: aborted an upload no live writer holds", {{"key", key}});
    out.aborted.push_back("upload:" + key);
  }
  return out;
}

}  // namespace

Result<ReconcileReport> reconcile_pass(const ResultStore& store, const ReconcileRequestArgs& args) {
  // 1. The listing, before anything of the catalog is read.
  auto entries = list_root(store);
  if (!entries) return fail(std::move(entries.error()));
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& e : *entries) sizes.emplace(e.key, e.size);
  ReconcileAccumulator acc;
  KeySet recovery_excluded, classified_excluded;
  const catalog::ResultRepo repo(store.catalog());

  // 2. Building tables whose writer is gone: the exact tenant's only.
  auto abandoned = repo.list_building_by_lease(false, false);
  if (!abandoned) return fail(std::move(abandoned.error()));
  for (auto& row : *abandoned) {
    if (args.apply) {
      auto outcome = recover_building_table(store, row);
      if (!outcome) return fail(std::move(outcome.error()));
      if (auto* d = std::get_if<BuildingRecoveryOutcome::Deleted>(&outcome->value))
        acc.credit_reclaimed(d->keys, sizes);
      else if (auto* x = std::get_if<BuildingRecoveryOutcome::Excluded>(&outcome->value))
        recovery_excluded.merge(x->keys);
      continue;
    }
    auto cls = classify_building_table(store, row);
    if (!cls) return fail(std::move(cls.error()));
    if (cls->kind == BuildingClass::Kind::Promote) {
      classified_excluded.merge(cls->keys);
    } else if (cls->kind == BuildingClass::Kind::Reap) {
      if (!storage::StorageUrl::parse(row.parquet_path))
        return fail(TavroError::other(
            fmt::format("result table '{}': unparseable parquet_path", row.table_name)));
      KeySet keys = table_object_keys(store.root_text(), row.parquet_path);
      auto segs = catalog::SegmentRepo(store.catalog()).list_segments(row.table_name);
      if (!segs) return fail(std::move(segs.error()));
      for (auto& k : segment_sidecar_keys(store.root_text(), *segs)) keys.insert(std::move(k));
      acc.credit_reclaimed(keys, sizes);
    }
  }

  // 3. The tables that stay: ready rows first, then building rows under a
  // held lease, so a table finishing in between is in one of the two.
  auto ready = repo.list_by_status("ready");
  if (!ready) return fail(std::move(ready.error()));
  if (args.segment)
    std::erase_if(*ready, [&](const auto& row) { return tenant_text(row) != *args.segment; });
  auto held = repo.list_building_by_lease(true, true);
  if (!held) return fail(std::move(held.error()));

  // 4. Ready-table objects.
  std::vector<catalog::ResultTableRow> retained;
  for (auto& row : *ready) {
    std::string missing;
    auto check = check_ready_table_objects(store, row, missing);
    if (!check) return fail(std::move(check.error()));
    if (*check == ReadyCheck::Intact) {
      retained.push_back(std::move(row));
      continue;
    }
    if (*check == ReadyCheck::SidecarMissing) {
      // Reported and kept whole: the data a reader needs is there.
      log::warn(kTarget,
                "reconcile: ready table lost a sidecar; reported, kept readable with every object",
                {{"table", row.table_name}, {"object", missing}});
      acc.push_capped(ReportList::DamagedTables, row.table_name);
      retained.push_back(std::move(row));
      continue;
    }
    if (!args.apply) {
      acc.push_capped(ReportList::DamagedTables, row.table_name);
      continue;
    }
    auto changed = repo.fail_ready_table(row.table_name);
    if (!changed) return fail(std::move(changed.error()));
    if (*changed == 1) {
      acc.push_capped(ReportList::DamagedTables, row.table_name);
    } else {
      retained.push_back(std::move(row));  // moved on: treated as intact
    }
  }

  // 4b. Versions no reader needs any more leave the catalog first, so the
  // objects only they listed are not live below. The grace that guards the
  // sweep guards them too: a version superseded within it stays.
  const Clock::time_point retire_before = cutoff_of(Clock::now(), args.grace);
  for (const auto& row : retained) {
    auto retired = retire_expired_versions(store, row, retire_before, args.apply);
    if (!retired) return fail(std::move(retired.error()));
  }

  // 5. Live objects.
  auto live = table_live_objects(store, retained, *held);
  if (!live) return fail(std::move(live.error()));
  failpoint(failpoints::kReconcileAfterLiveSet);

  // 6. Model artifacts, judged over the listing taken in step 1 (before any
  // catalog read). The cutoff is taken once the catalog has been read; the
  // artifact phase's stray directories and the sweep judge by it alike.
  const Clock::time_point cutoff = cutoff_of(Clock::now(), args.grace);
  std::vector<ArtifactListingEntry> models;
  for (const auto& e : *entries)
    if (e.key.starts_with("models/"))
      models.push_back(ArtifactListingEntry{e.key, e.location, e.size, e.last_modified});
  auto artifacts =
      reconcile_artifacts(store.catalog(), store.registry(),
                          ArtifactReconcileOptions{store.root_text(), store.lease().duration,
                                                   args.grace, args.apply, cutoff, args.segment},
                          models);
  if (!artifacts) return fail(std::move(artifacts.error()));
  acc.credit_reclaimed(artifacts->reclaimed, sizes);
  for (auto& k : artifacts->deferred) acc.push_capped(ReportList::Deferred, std::move(k));
  for (auto& k : artifacts->damaged_artifacts)
    acc.push_capped(ReportList::DamagedArtifacts, std::move(k));
  for (auto& k : artifacts->set_aside_artifacts)
    acc.push_capped(ReportList::SetAsideArtifacts, std::move(k));

  // 7. The sweep. Objects under a model artifact's directory are the
  // artifact phase's, whatever it decided; it took up the stray ones too.
  for (const auto& e : *entries) {
    if (acc.credited(e.key) || recovery_excluded.contains(e.key) ||
        classified_excluded.contains(e.key))
      continue;
    if (artifacts->artifact_prefixes.contains(key_parent(e.key))) continue;
    const ObjectClass cls = classify_object_key(e.key);
    if (args.segment) {
      if (cls.kind == ObjectClass::Kind::TableData && !e.key.starts_with(*args.segment + "/"))
        continue;
      if (cls.kind == ObjectClass::Kind::ModelArtifact && cls.segment != *args.segment) continue;
      if (cls.kind == ObjectClass::Kind::Unrecognized) continue;
    }
    if (cls.kind == ObjectClass::Kind::Unrecognized) {
      acc.push_capped(ReportList::Unrecognized, e.key);
      continue;
    }
    if (cls.kind == ObjectClass::Kind::ModelArtifact) continue;  // a stray: the phase's
    if (live->contains(e.key)) continue;
    // A staging file is as live as the object it is being written to.
    if (auto staged = objstore::staged_object_location(e.key); staged && live->contains(*staged))
      continue;
    if (e.last_modified > cutoff) {
      acc.push_capped(ReportList::Deferred, e.key);
      continue;
    }
    if (!args.apply) {
      acc.credit_reclaimed({e.key}, sizes);
      continue;
    }
    failpoint(failpoints::kReconcileMidSweep);
    auto gone = delete_root_object(store, e.key);
    if (!gone) {
      log::warn(kTarget, "reconcile: orphan delete failed; left for the next pass",
                {{"key", e.key}, {"error", gone.error().display()}});
      acc.push_capped(ReportList::Deferred, e.key);
    } else if (*gone) {
      log::warn(kTarget,
                "reconcile: orphan vanished before delete; nothing reclaimed, not credited",
                {{"key", e.key}});
    } else {
      acc.credit_reclaimed({e.key}, sizes);
    }
  }

  // 8. Open uploads. A writer killed mid-upload can neither complete nor
  // abort its upload, and the store keeps (and bills) its parts until
  // someone does. An upload under the objects of a table that stands
  // (ready, or building under a held lease) may be a live writer's; any
  // other begun before the cutoff is aborted.
  auto uploads = abort_stray_uploads(store, args, retained, *held, cutoff);
  if (!uploads) return fail(std::move(uploads.error()));
  for (auto& k : uploads->aborted) acc.push_capped(ReportList::Reclaimed, std::move(k));
  for (auto& k : uploads->deferred) acc.push_capped(ReportList::Deferred, std::move(k));
  if (args.apply) {
    if (auto jobs = remove_failed_job_tables(store); !jobs) return fail(std::move(jobs.error()));
  }

  return std::move(acc).finish(args.scope, args.apply);
}

Result<ReconcileReport> ResultStore::reconcile(catalog::Duration grace, bool apply) const {
  if (auto ok = check_reconcile_grace(lease().duration, grace, apply); !ok)
    return fail(std::move(ok.error()));
  const std::optional<TenantId> tenant = catalog().current_tenant();
  const std::string segment = tenant ? tenant->to_string() : std::string("_global");
  ReconcileRequestArgs args{tenant ? "tenant:" + segment : segment, segment, grace, apply};
  return reconcile_pass(*this, args);
}

Result<ReconcileReport> ResultStore::reconcile_all_tenants(catalog::Duration grace,
                                                           bool apply) const {
  if (auto ok = check_reconcile_grace(lease().duration, grace, apply); !ok)
    return fail(std::move(ok.error()));
  return db::run_unscoped([&] {
    return reconcile_pass(*this, ReconcileRequestArgs{"all", std::nullopt, grace, apply});
  });
}

}  // namespace tavro::store
