#include "db/store/startup_recovery.h"

#include <openssl/rand.h>

#include <array>

#include "base/uuid_text.h"
#include "db/catalog/lease_time.h"
#include "db/catalog/version_repo.h"
#include "db/storage/storage_error.h"
#include "db/store/delete_after_cas.h"
#include "db/store/materialization_manifest.h"
#include "db/store/object_names.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "tavro_db::store";

enum class BuildingClass : std::uint8_t { Reap, Promote, ParquetMissing };

bool is_lost_row(const TavroError& e) {
  return e.as<TavroError::RowGone>() || e.as<TavroError::TenantMismatch>() ||
         e.as<TavroError::LeaseLost>() || e.as<TavroError::CasFailed>();
}

bool is_not_found(const storage::StorageError& e) {
  return e.is<storage::StorageError::NotFound>();
}

std::string fresh_claim_id(std::string_view writer) {
  std::array<std::uint8_t, 16> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format("{}/claim-{}", writer, uuid_text(b));
}

StoreObjects objects_of(const ResultStore& store, const catalog::TenantCatalog& catalog) {
  return StoreObjects{store.root_text(), store.registry(), catalog};
}

// The materialization sidecar, none when absent; a sidecar that exists but
// does not read or parse is an error.
Result<std::optional<MaterializationManifest>> read_sidecar(const storage::ObjectStoreHandle& h,
                                                            const storage::StorageUrl& url) {
  auto path = url.object_path_with_extension(kMaterializationSidecar);
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto body = h.get(*path);
  if (!body) {
    if (is_not_found(body.error())) return std::optional<MaterializationManifest>{};
    return fail(storage::to_tavro_error(std::move(body.error())));
  }
  auto manifest = MaterializationManifest::deserialize(*body);
  if (!manifest) return fail(manifest.error().to_tavro_error());
  return std::optional<MaterializationManifest>{std::move(*manifest)};
}

Result<BuildingClass> classify_building_table(const ResultStore& store,
                                              const catalog::ResultTableRow& row,
                                              const storage::StorageUrl& url) {
  // An unfinished replacement is never published: the table it would replace
  // is still live under that name.
  if (row.replaces) return BuildingClass::Reap;
  auto h = storage::ObjectStoreHandle::resolve(store.registry(), url);
  if (!h) return fail(storage::to_tavro_error(std::move(h.error())));
  auto path = url.object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto exists = h->head(*path);
  if (!exists) return fail(storage::to_tavro_error(std::move(exists.error())));
  if (!*exists) return BuildingClass::ParquetMissing;
  auto count = storage::probe_parquet_row_count(store.parquet(), *h);
  if (!count) return fail(storage::to_tavro_error(std::move(count.error())));
  if (!*count) return BuildingClass::Reap;
  auto sidecar = read_sidecar(*h, url);
  if (!sidecar) return fail(std::move(sidecar.error()));
  if (!*sidecar) return BuildingClass::Reap;
  return BuildingClass::Promote;
}

// Fails the row through the guard, and only when that applied reaps its
// objects; a reap that does not complete is left for reconcile.
Result<KeySet> fail_and_delete_objects(const ResultStore& store,
                                       const catalog::TenantCatalog& catalog,
                                       const catalog::BuildingRowRef& key,
                                       const storage::StorageUrl& url) {
  if (auto marked = catalog::ResultRepo(catalog).mark_failed(key); !marked) {
    if (!is_lost_row(marked.error())) return fail(std::move(marked.error()));
    log::warn(kTarget, "Recovery: row moved on; nothing deleted",
              {{"table", key.table_name}, {"outcome", marked.error().display()}});
    return KeySet{};
  }
  auto deleted = delete_objects_after_cas(objects_of(store, catalog), url, key);
  if (!deleted) {
    log::warn(kTarget,
              "Recovery: object delete after the fail CAS did not complete; reconcile reaps it",
              {{"table", key.table_name}, {"error", deleted.error().display()}});
    return KeySet{};
  }
  return std::move(deleted->deleted);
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

  auto cls = classify_building_table(store, row, *url);
  if (!cls) return fail(std::move(cls.error()));
  const catalog::ResultRepo repo(catalog);

  if (*cls == BuildingClass::ParquetMissing) {
    log::warn(kTarget, "Recovery: Parquet missing, marking failed", {{"table", row.table_name}});
    if (auto marked = repo.mark_failed(key); !marked) {
      if (!is_lost_row(marked.error())) return fail(std::move(marked.error()));
      log::warn(kTarget, "Recovery: row moved on; skipped",
                {{"table", row.table_name}, {"outcome", marked.error().display()}});
    }
    return Outcome{Outcome::Nothing{}};
  }

  auto reap = [&]() -> Result<Outcome> {
    auto keys = fail_and_delete_objects(store, catalog, key, *url);
    if (!keys) return fail(std::move(keys.error()));
    if (row.replaces) {
      // The failed replacement row goes; its segment and version objects
      // stay for reconcile.
      if (auto removed = repo.remove_table(row.table_name); !removed) {
        if (!is_lost_row(removed.error())) return fail(std::move(removed.error()));
        log::warn(kTarget, "Recovery: replacement row moved on; not removed",
                  {{"table", row.table_name}, {"outcome", removed.error().display()}});
      }
    }
    return Outcome{Outcome::Deleted{std::move(*keys)}};
  };

  if (*cls == BuildingClass::Reap) {
    log::warn(kTarget, "Recovery: torn or invalid building row, marking failed and deleting",
              {{"table", row.table_name}});
    return reap();
  }

  // Promote. The sidecar is read again: it may have gone since classifying.
  auto h = storage::ObjectStoreHandle::resolve(store.registry(), *url);
  if (!h) return fail(storage::to_tavro_error(std::move(h.error())));
  auto manifest = read_sidecar(*h, *url);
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
      if (!is_lost_row(claimed.error())) return fail(std::move(claimed.error()));
      log::warn(kTarget, "Recovery: claim lost; skipped", {{"table", row.table_name}});
      return Outcome{Outcome::Nothing{}};
    }
  }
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
      auto keys = fail_and_delete_objects(store, catalog, held, *url);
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
      if (!is_lost_row(hb.error())) return fail(std::move(hb.error()));
      log::warn(kTarget, "Recovery: claim lost before rebuild; skipped",
                {{"table", row.table_name}, {"outcome", hb.error().display()}});
      release(guard, lease_view);
      return Outcome{Outcome::Nothing{}};
    }
    if (row.dimensions && *row.dimensions >= 1) {
      // The dead writer's segments may be half written: they go. The index
      // is not rebuilt here; the table is published without one.
      auto purged = purge_segments(objects_of(store, catalog), held);
      if (!purged) {
        if (is_lost_row(purged.error())) {
          log::warn(kTarget, "Recovery: claim lost during rebuild; skipped",
                    {{"table", row.table_name}, {"outcome", purged.error().display()}});
          release(guard, lease_view);
          return Outcome{Outcome::Nothing{}};
        }
        log::warn(kTarget,
                  "Recovery: failed to rebuild index, proceeding without; the segments its purge "
                  "already deleted are excluded from this pass, not credited",
                  {{"table", row.table_name}, {"error", purged.error().display()}});
      } else {
        excluded = std::move(purged->deleted);
      }
    }
  }

  const std::string anchors = InputAnchor::list_to_json((*manifest)->input_anchors);
  auto promoted = repo.finish_replacement((*manifest)->definition_hash, anchors,
                                          static_cast<std::int64_t>(*count), held);
  release(guard, lease_view);
  if (!promoted) {
    if (!is_lost_row(promoted.error())) return fail(std::move(promoted.error()));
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
    if (row.current_version) {
      auto manifest_url = version_manifest_url(*url, *row.current_version);
      if (!manifest_url) return fail(std::move(manifest_url.error()));
      auto mh = storage::ObjectStoreHandle::resolve(store.registry(), *manifest_url);
      if (!mh) return fail(storage::to_tavro_error(std::move(mh.error())));
      auto path = manifest_url->object_path();
      if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
      auto exists = mh->head(*path);
      if (!exists) return fail(storage::to_tavro_error(std::move(exists.error())));
      if (!*exists) {
        log::warn(kTarget, "Recovery: current version manifest is absent; failing the version row",
                  {{"table", row.table_name}, {"version", std::to_string(*row.current_version)}});
        auto failed =
            catalog::VersionRepo(store.catalog())
                .fail_ready_version(catalog::now_stamp(), row.table_name, *row.current_version,
                                    catalog::RowTenantScope::unscoped());
        if (!failed) return fail(std::move(failed.error()));
      }
    }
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

Status recover_at_startup(const ResultStore& store) {
  return db::run_unscoped([&]() -> Status {
    auto rows = catalog::ResultRepo(store.catalog()).list_building_by_lease(false, true);
    if (!rows) return fail(std::move(rows.error()));
    std::sort(rows->begin(), rows->end(),
              [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
    for (auto& row : *rows) {
      auto outcome = recover_building_table(store, std::move(row));
      if (!outcome) return fail(std::move(outcome.error()));
    }
    return recover_ready_tables(store);
  });
}

}  // namespace tavro::store
