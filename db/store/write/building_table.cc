#include "db/store/write/building_table.h"

#include "db/storage/storage_error.h"
#include "db/store/manifest/version_manifest.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "db/store/write/version_stamps.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/engine/engine.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {
constexpr std::string_view kTarget = "tavro_db::store::building";

// Writes, create-only, the manifest of the first version of a table whose
// rows are `fragments`. It takes the number of the last piece's data name,
// so every later version numbers past the names the pieces took.
Result<catalog::FirstVersion> put_first_version(const BuildingTable& t,
                                                std::vector<FragmentRef> fragments,
                                                VersionDelta delta, std::string definition_hash,
                                                std::int64_t row_count) {
  VersionManifest m;
  m.version_format = 1;
  m.table = t.final_name();
  m.version = static_cast<std::int64_t>(fragments.size()) - 1;
  m.definition_hash = std::move(definition_hash);
  m.delta = std::move(delta);
  m.fragments = std::move(fragments);
  m.live_rows = static_cast<std::uint64_t>(row_count);
  m.identity = new_version_identity(m.table, m.version);
  m.produced_by = "table_finish";
  m.produced_at = version_produced_at();
  m.engine_version = engine::Engine::library_version();
  auto url = version_manifest_url(t.object_url(), m.version);
  if (!url) return fail(std::move(url.error()));
  auto handle = storage::ObjectStoreHandle::resolve(t.registry(), *url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = url->object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto put =
      handle->store()->put(*path, m.to_json(), objstore::PutOptions{objstore::PutMode::Create, {}});
  if (!put)
    return fail(storage::to_tavro_error(
        storage::storage_error_from_object_store(std::move(put.error()), *path)));
  return catalog::FirstVersion{m.version, url->text(), m.identity};
}

}  // namespace

BuildingTable::BuildingTable(catalog::TenantCatalog catalog, storage::StorageRegistry& registry,
                             std::string table_name, storage::StorageUrl object_url,
                             std::string writer_id, std::optional<TenantId> tenant,
                             catalog::Duration lease, WriterLease lease_state,
                             std::optional<std::string> replaces)
    : catalog_(catalog.for_tenant(tenant)),
      registry_(&registry),
      table_name_(std::move(table_name)),
      object_url_(std::move(object_url)),
      writer_id_(std::move(writer_id)),
      tenant_(tenant),
      lease_(lease),
      lease_state_(std::move(lease_state)),
      replaces_(std::move(replaces)) {}

catalog::BuildingRowRef BuildingTable::row_ref() const {
  return catalog::BuildingRowRef::scoped_pair(table_name_, writer_id_, tenant_);
}

BuildingTable::~BuildingTable() {
  // Judged before the registration goes: dropping it marks the hold lost.
  const bool abandon = !lease_state_.ended->load() && lease_still_held(lease_state_);
  lease_state_.hold.reset();
  if (!abandon) return;
  auto r = catalog::ResultRepo(catalog_).mark_failed(row_ref());
  if (!r)
    log::warn(kTarget, "building table dropped unfinished; marking it failed did not apply",
              {{"table", table_name_}, {"error", r.error().display()}});
}

Result<catalog::ResultTableRow> BuildingTable::finish(std::unique_ptr<BuildingTable> table,
                                                      std::vector<InputAnchor> input_anchors,
                                                      const ProducingDescriptor& descriptor,
                                                      const MaterializationEnv& env,
                                                      std::int64_t row_count,
                                                      std::vector<FragmentRef> fragments) {
  BuildingTable& t = *table;
  const catalog::ResultRepo repo(t.catalog_);
  // A count the row cannot record is refused before anything is published;
  // the guard's drop fails the row.
  if (auto ok = catalog::ResultRepo::check_row_count(t.table_name_, row_count); !ok)
    return fail(std::move(ok.error()));
  if (!lease_still_held(t.lease_state_)) {
    t.lease_state_.ended->store(true);
    return fail(TavroError::LeaseLost{t.table_name_});
  }
  if (auto hb = repo.heartbeat(t.row_ref(), t.lease_); !hb) {
    t.lease_state_.ended->store(true);
    return fail(std::move(hb.error()));
  }
  failpoint(failpoints::kAfterFinishHeartbeat);
  std::optional<VersionDelta> delta;
  if (fragments.size() > 1) delta = VersionDelta{descriptor, input_anchors};
  Result<Attestation> attested = [&] {
    log::Span span("table.attest");
    return attest_table(*t.registry_, t.object_url_, std::move(input_anchors), descriptor, env);
  }();
  if (!attested) return fail(std::move(attested.error()));
  failpoint(failpoints::kAfterManifestWrite);
  std::optional<catalog::FirstVersion> first_version;
  if (delta) {
    auto put = put_first_version(t, std::move(fragments), std::move(*delta),
                                 attested->manifest.definition_hash, row_count);
    if (!put) return fail(std::move(put.error()));
    first_version = std::move(*put);
  }

  std::optional<catalog::BegunAs> begun;
  if (t.replaces_) begun = catalog::BegunAs{*t.replaces_, t.object_url_.text()};
  failpoint(failpoints::kBeforePromotionCommit);
  auto finished =
      repo.finish_replacement(attested->manifest.definition_hash, attested->input_anchors_json,
                              row_count, t.row_ref(), begun, first_version);
  failpoint(failpoints::kAfterPromotionCommit);
  t.lease_state_.ended->store(true);
  t.lease_state_.hold.reset();
  std::string final_name;
  if (finished) {
    final_name = finished->table_name;
  } else if (const auto* cas = finished.error().as<TavroError::CasFailed>();
             cas && cas->status == "ready") {
    log::warn(kTarget, "finish: the row was already promoted by recovery; registering it as is",
              {{"table", t.table_name_}});
    // Under the name the promotion gave it: the replaced table's, when the
    // row was built to replace one.
    final_name = cas->table;
  } else {
    return fail(std::move(finished.error()));
  }
  auto row = db::run_unscoped([&] { return repo.find_table(final_name); });
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(TavroError::RowGone{final_name});
  // A replaced table's objects are not deleted here: other instances may
  // still be scanning them under the old row. Nothing names them any more,
  // so the reconcile pass reaps them once they are past its grace period.
  return std::move(**row);
}

}  // namespace tavro::store
