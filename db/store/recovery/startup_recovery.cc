#include "db/store/recovery/startup_recovery.h"

#include <thread>

#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/version_repo.h"
#include "db/storage/storage_error.h"
#include "db/store/manifest/materialization_manifest.h"
#include "db/store/recovery/index_rebuild.h"
#include "db/store/recovery/live_objects.h"
#include "db/store/recovery/version_recovery.h"
#include "db/store/write/delete_after_cas.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "tavro_db::store";

bool is_not_found(const storage::StorageError& e) {
  return e.is<storage::StorageError::NotFound>();
}

StoreObjects objects_of(const ResultStore& store, const catalog::TenantCatalog& catalog) {
  return StoreObjects{store.root_text(), store.registry(), catalog};
}

// The nearest ancestor of the version that is still ready; none when the
// table's base object is all that is left.
Result<std::optional<std::int64_t>> ready_parent(const catalog::VersionRepo& versions,
                                                 std::string_view table, std::int64_t version) {
  auto row = versions.get_version(table, version);
  if (!row) return fail(std::move(row.error()));
  std::optional<std::int64_t> parent = *row ? (*row)->parent_version : std::nullopt;
  while (parent) {
    auto p = versions.get_version(table, *parent);
    if (!p) return fail(std::move(p.error()));
    if (*p && (*p)->status == "ready") break;
    parent = *p ? (*p)->parent_version : std::nullopt;
  }
  return parent;
}

// A current version whose manifest is gone cannot be read; the table goes
// back to the parent it was built on (and further while that one lost its
// manifest too), so it stays readable at its last whole version instead of
// pointing at a failed one. Nothing is deleted.
Status roll_back_lost_versions(const ResultStore& store, const catalog::ResultTableRow& row,
                               const storage::StorageUrl& url) {
  const catalog::VersionRepo versions(store.catalog());
  std::optional<std::int64_t> current = row.current_version;
  while (current) {
    auto manifest_url = version_manifest_url(url, *current);
    if (!manifest_url) return fail(std::move(manifest_url.error()));
    auto mh = storage::ObjectStoreHandle::resolve(store.registry(), *manifest_url);
    if (!mh) return fail(storage::to_tavro_error(std::move(mh.error())));
    auto path = manifest_url->object_path();
    if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
    auto exists = mh->head(*path);
    if (!exists) return fail(storage::to_tavro_error(std::move(exists.error())));
    if (*exists) return {};
    auto parent = ready_parent(versions, row.table_name, *current);
    if (!parent) return fail(std::move(parent.error()));
    log::warn(kTarget,
              "Recovery: current version manifest is absent; failing the version row and rolling "
              "the table back to its parent version",
              {{"table", row.table_name},
               {"version", std::to_string(*current)},
               {"parent", *parent ? std::to_string(**parent) : std::string("none")}});
    auto moved = versions.roll_back_to_parent(catalog::now_stamp(), row.table_name, *current,
                                              *parent, catalog::RowTenantScope::unscoped());
    if (!moved) return fail(std::move(moved.error()));
    if (!*moved) {
      log::warn(kTarget, "Recovery: ready row moved on; nothing rolled back",
                {{"table", row.table_name}});
      return {};
    }
    current = *parent;
  }
  return {};
}

// Whether any object of the table is left: anything under its stem, its
// staging files and open uploads included.
Result<bool> objects_left(const ResultStore& store, const storage::StorageUrl& url) {
  auto stem = table_object_stem(url);
  if (!stem) return fail(std::move(stem.error()));
  auto stem_url = storage::StorageUrl::parse(*stem);
  if (!stem_url) return fail(storage::to_tavro_error(std::move(stem_url.error())));
  auto h = storage::ObjectStoreHandle::resolve(store.registry(), *stem_url);
  if (!h) return fail(storage::to_tavro_error(std::move(h.error())));
  auto stem_path = stem_url->object_path();
  if (!stem_path) return fail(storage::to_tavro_error(std::move(stem_path.error())));
  const auto slash = stem_path->rfind('/');
  const std::string parent = slash == std::string::npos ? "" : stem_path->substr(0, slash);
  const std::string name = stem_path->substr(slash == std::string::npos ? 0 : slash + 1);
  objstore::ListOptions options;
  options.delimited = true;
  options.include_staging = true;
  auto listed = h->list(parent, options);
  if (!listed) return fail(storage::to_tavro_error(std::move(listed.error())));
  for (const auto& meta : *listed) {
    std::string_view leaf(meta.location);
    leaf.remove_prefix(std::min(leaf.size(), leaf.rfind('/') + 1));
    if (leaf.starts_with(name) || leaf.starts_with("." + name)) return true;
  }
  auto open = h->store()->list_uploads(*stem_path);
  if (!open)
    return fail(storage::to_tavro_error(
        storage::storage_error_from_object_store(std::move(open.error()), *stem_path)));
  return !open->empty();
}

// Ends the claim guard's lease without touching the row.
void release(std::unique_ptr<BuildingTable>& guard, const WriterLease& lease) {
  lease.ended->store(true);
  guard.reset();
}

}  // namespace

Result<BuildingRecoveryOutcome> recover_building_table(const ResultStore& store,
                                                       catalog::ResultTableRow row) {
  using Outcome = BuildingRecoveryOutcome;
  std::optional<TenantId> tenant;
  if (row.tenant_id) {
    auto t = parse_tenant_id(*row.tenant_id);
    if (!t)
      return fail(TavroError::other(fmt::format("result table '{}': invalid tenant_id: {}",
                                                row.table_name, t.error().display())));
    tenant = *t;
  }
  const catalog::TenantCatalog catalog = store.catalog().for_tenant(tenant);
  const auto key = catalog::BuildingRowRef::scoped_name(row.table_name, tenant);
  auto url = storage::StorageUrl::parse(row.parquet_path);
  if (!url) return fail(storage::to_tavro_error(std::move(url.error())));

  auto cls = classify_building_table(store, row);
  if (!cls) return fail(std::move(cls.error()));
  const catalog::ResultRepo repo(catalog);

  // A job's table goes the whole way: its row is failed and its objects and
  // uploads are taken, so that its row can go too (remove_failed_job_tables).
  auto by_job = repo.written_by_job(row.table_name);
  if (!by_job) return fail(std::move(by_job.error()));

  if (cls->kind == BuildingClass::Kind::ParquetMissing && !*by_job) {
    log::warn(kTarget, "Recovery: Parquet missing, marking failed", {{"table", row.table_name}});
    if (auto marked = repo.mark_failed(key); !marked) {
      if (!is_guard_miss(marked.error())) return fail(std::move(marked.error()));
      log::warn(kTarget, "Recovery: row moved on; skipped",
                {{"table", row.table_name}, {"outcome", marked.error().display()}});
    } else if (auto stem = table_object_stem(*url)) {
      // A writer killed while uploading its Parquet object leaves exactly
      // this: no object, and the upload still open.
      abort_open_uploads(store.registry(), *stem, row.table_name);
    }
    return Outcome{Outcome::Nothing{}};
  }

  auto reap = [&]() -> Result<Outcome> {
    auto keys = fail_and_delete_objects(objects_of(store, catalog), key, *url);
    if (!keys) return fail(std::move(keys.error()));
    if (row.replaces) {
      // The failed replacement row goes; its segment and version objects
      // stay for reconcile.
      if (auto removed = repo.remove_table(row.table_name); !removed) {
        if (!is_guard_miss(removed.error())) return fail(std::move(removed.error()));
        log::warn(kTarget, "Recovery: replacement row moved on; not removed",
                  {{"table", row.table_name}, {"outcome", removed.error().display()}});
      }
    }
    return Outcome{Outcome::Deleted{std::move(*keys)}};
  };

  if (cls->kind == BuildingClass::Kind::ParquetMissing) {
    log::warn(kTarget, "Recovery: a job's table lost its writer before its Parquet; reaping it",
              {{"table", row.table_name}});
    return reap();
  }
  if (cls->kind == BuildingClass::Kind::Reap) {
    log::warn(kTarget, "Recovery: torn or invalid building row, marking failed and deleting",
              {{"table", row.table_name}});
    return reap();
  }

  // Promote. The sidecar is read again: it may have gone since classifying.
  auto h = storage::ObjectStoreHandle::resolve(store.registry(), *url);
  if (!h) return fail(storage::to_tavro_error(std::move(h.error())));
  auto manifest = read_materialization_sidecar(*h, *url);
  if (!manifest) return fail(std::move(manifest.error()));
  if (!*manifest) {
    log::warn(kTarget,
              "Recovery: classified Promote but its manifest sidecar vanished before perform; "
              "re-classifying as Reap",
              {{"table", row.table_name}});
    return reap();
  }

  // The claim: a fresh id of our own, never the store's writer id, so a
  // writer of this process that only stalled fails every later guard.
  const std::string claimer = fresh_claim_id(store.writer_id());
  {
    catalog::CatalogArgs a;
    a.push(catalog::CatalogValue::text(claimer));
    const std::string expiry =
        catalog::lease_expiry_value(store.catalog().catalog().dialect(), store.lease().duration, a);
    auto claimed = repo.transition_building(
        key, fmt::format("writer_id = $1, lease_expires_at = {}", expiry), std::move(a));
    if (!claimed) {
      if (!is_guard_miss(claimed.error())) return fail(std::move(claimed.error()));
      log::warn(kTarget, "Recovery: claim lost; skipped", {{"table", row.table_name}});
      return Outcome{Outcome::Nothing{}};
    }
  }
  failpoint(failpoints::kRecoveryAfterTableClaim);
  WriterLease lease;
  const WriterLease lease_view{lease.ended, nullptr};
  if (store.keeper())
    lease.hold = store.keeper()->hold(
        catalog::LeaseHold{catalog::LeaseHold::Table{row.table_name, claimer}});
  // Dropped on an error while held, it fails the row.
  auto guard = std::make_unique<BuildingTable>(store.catalog(), store.registry(), row.table_name,
                                               *url, claimer, tenant, store.lease().duration,
                                               std::move(lease), std::nullopt);
  guard->set_storage_precision(row.storage_precision.value_or(config::StoragePrecision::F32));
  guard->set_store_root(store.root_text());
  const auto held = guard->row_ref();

  auto count = storage::read_parquet_row_count(store.parquet(), *h);
  if (!count) {
    if (is_not_found(count.error())) {
      log::warn(kTarget,
                "Recovery: classified Promote but its Parquet vanished after claim, before the "
                "post-claim row-count read; re-classifying as Reap",
                {{"table", row.table_name}});
      auto keys = fail_and_delete_objects(objects_of(store, catalog), held, *url);
      release(guard, lease_view);
      if (!keys) return fail(std::move(keys.error()));
      return Outcome{Outcome::Deleted{std::move(*keys)}};
    }
    return fail(storage::to_tavro_error(std::move(count.error())));
  }

  KeySet excluded;
  const bool embedding = row.task && (*row.task == config::ModelTask::TextEmbedding ||
                                      *row.task == config::ModelTask::ImageEmbedding ||
                                      *row.task == config::ModelTask::AudioEmbedding);
  if (embedding) {
    if (auto hb = repo.heartbeat(held, store.lease().duration); !hb) {
      if (!is_guard_miss(hb.error())) return fail(std::move(hb.error()));
      log::warn(kTarget, "Recovery: claim lost before rebuild; skipped",
                {{"table", row.table_name}, {"outcome", hb.error().display()}});
      release(guard, lease_view);
      return Outcome{Outcome::Nothing{}};
    }
    if (row.dimensions && *row.dimensions >= 1) {
      // The dead writer's segments may be half written: they go, and the
      // index is rebuilt from the Parquet object as one segment.
      auto purged = purge_segments(objects_of(store, catalog), held);
      Status rebuilt = purged ? Status{} : Status(fail(std::move(purged.error())));
      if (purged) {
        excluded = std::move(purged->deleted);
        rebuilt = rebuild_index(static_cast<std::uint64_t>(*row.dimensions), store.ann(), *guard,
                                store.parquet(), *h, row, store.index_build());
      }
      if (!rebuilt) {
        if (is_guard_miss(rebuilt.error())) {
          log::warn(kTarget, "Recovery: claim lost during rebuild; skipped",
                    {{"table", row.table_name}, {"outcome", rebuilt.error().display()}});
          release(guard, lease_view);
          return Outcome{Outcome::Nothing{}};
        }
        log::warn(kTarget,
                  "Recovery: failed to rebuild index, proceeding without; the segments its purge "
                  "already deleted are excluded from this pass, not credited",
                  {{"table", row.table_name}, {"error", rebuilt.error().display()}});
      }
    }
  }

  const std::string anchors = InputAnchor::list_to_json((*manifest)->input_anchors);
  auto promoted = repo.finish_replacement((*manifest)->definition_hash, anchors,
                                          static_cast<std::int64_t>(*count), held);
  release(guard, lease_view);
  if (!promoted) {
    if (!is_guard_miss(promoted.error())) return fail(std::move(promoted.error()));
    log::warn(kTarget, "Recovery: promote superseded; skipped",
              {{"table", row.table_name}, {"outcome", promoted.error().display()}});
  }
  return Outcome{Outcome::Excluded{std::move(excluded)}};
}

Status recover_ready_tables(const ResultStore& store) {
  const catalog::ResultRepo repo(store.catalog());
  auto rows = repo.list_by_status("ready");
  if (!rows) return fail(std::move(rows.error()));
  for (const auto& row : *rows) {
    if (!row.definition_hash) continue;
    auto url = storage::StorageUrl::parse(row.parquet_path);
    if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
    auto h = storage::ObjectStoreHandle::resolve(store.registry(), *url);
    if (!h) return fail(storage::to_tavro_error(std::move(h.error())));
    if (auto rolled = roll_back_lost_versions(store, row, *url); !rolled) return rolled;
    auto sidecar = url->object_path_with_extension(kMaterializationSidecar);
    if (!sidecar) return fail(storage::to_tavro_error(std::move(sidecar.error())));
    auto exists = h->head(*sidecar);
    if (!exists) return fail(storage::to_tavro_error(std::move(exists.error())));
    if (*exists) continue;
    // The table's data is whole and its row says what it was made from; the
    // lost sidecar is reported, and the table is neither failed nor deleted.
    log::warn(kTarget,
              "Recovery: post-contract ready table is missing its materialization manifest "
              "sidecar; keeping the table readable, left for reconcile to report",
              {{"table", row.table_name}});
  }
  return {};
}

Status remove_failed_job_tables(const ResultStore& store) {
  const catalog::ResultRepo repo(store.catalog());
  auto rows = repo.list_by_status("failed");
  if (!rows) return fail(std::move(rows.error()));
  for (const auto& row : *rows) {
    auto by_job = repo.written_by_job(row.table_name);
    if (!by_job) return fail(std::move(by_job.error()));
    if (!*by_job) continue;
    auto url = storage::StorageUrl::parse(row.parquet_path);
    if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
    auto left = objects_left(store, *url);
    if (!left) return fail(std::move(left.error()));
    if (*left) {
      log::warn(kTarget, "Recovery: a job's failed table keeps its row until its objects are gone",
                {{"table", row.table_name}});
      continue;
    }
    if (auto removed = repo.remove_table(row.table_name); !removed) {
      if (!is_guard_miss(removed.error()) && removed.error().kind() != TavroError::Kind::RowGone)
        return fail(std::move(removed.error()));
      continue;
    }
    log::info(kTarget,
              "Recovery: removed the failed row of a job's table, none of whose objects "
              "is left",
              {{"table", row.table_name}});
  }
  return {};
}

bool is_transient(const TavroError& e) {
  if (const auto* b = e.as<TavroError::BackendDriver>())
    return b->error.as<BackendError::Unavailable>() || b->error.as<BackendError::Retry>();
  if (const auto* st = e.as<TavroError::Storage>()) {
    const auto* cause = dynamic_cast<const storage::StorageError*>(st->error.get());
    return cause && storage::is_network_failure(*cause);
  }
  return false;
}

Status retry_startup_step(const std::function<Status()>& step, const StartupRetry& policy) {
  auto delay = policy.first_delay;
  for (int attempt = 1;; ++attempt) {
    auto r = step();
    if (r || !is_transient(r.error())) return r;
    if (attempt >= policy.attempts) {
      // Everything recovery leaves is still there for the next start and
      // for reconcile; a catalog or store that is briefly away must not
      // keep the server from opening.
      log::warn(kTarget,
                "Recovery: start-up recovery kept meeting a transient error; opening without it, "
                "what it did not reach is left for the next start or reconcile",
                {{"attempts", std::to_string(attempt)}, {"error", r.error().display()}});
      return {};
    }
    log::warn(kTarget, "Recovery: transient error at start-up; retrying",
              {{"attempt", std::to_string(attempt)}, {"error", r.error().display()}});
    std::this_thread::sleep_for(delay);
    delay *= 2;
  }
}

Status recover_at_startup(const ResultStore& store, const StartupRetry& retry) {
  return retry_startup_step(
      [&] {
        return db::run_unscoped([&]() -> Status {
          auto rows = catalog::ResultRepo(store.catalog()).list_building_by_lease(false, true);
          if (!rows) return fail(std::move(rows.error()));
          std::sort(rows->begin(), rows->end(),
                    [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
          for (auto& row : *rows) {
            auto outcome = recover_building_table(store, std::move(row));
            if (!outcome) return fail(std::move(outcome.error()));
          }
          if (auto jobs = remove_failed_job_tables(store); !jobs) return jobs;
          if (auto versions = recover_building_versions(store); !versions) return versions;
          return recover_ready_tables(store);
        });
      },
      retry);
}

}  // namespace tavro::store
