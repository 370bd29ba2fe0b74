#include "db/store/recovery/version_recovery.h"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "base/uuid_text.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/version_repo.h"
#include "db/storage/storage_error.h"
#include "db/store/write/delete_after_cas.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {
constexpr std::string_view kTarget = "tavro_db::store";
}  // namespace

std::string fresh_claim_id(std::string_view writer) {
  std::array<std::uint8_t, 16> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format("{}/claim-{}", writer, uuid_text(b));
}

Status recover_building_versions(const ResultStore& store) {
  const catalog::VersionRepo versions(store.catalog());
  auto rows = versions.list_reclaimable_building(false);
  if (!rows) return fail(std::move(rows.error()));
  for (const auto& v : *rows) {
    const std::string version_text = std::to_string(v.version);
    auto table = catalog::ResultRepo(store.catalog()).find_table(v.table_name);
    if (!table) return fail(std::move(table.error()));
    if (!*table) continue;

    const std::string claimer = fresh_claim_id(store.writer_id());
    auto claimed =
        versions.adopt_building(claimer, v.table_name, v.version, store.lease().duration,
                                catalog::effective_tenant(store.catalog().current_tenant()));
    if (!claimed) return fail(std::move(claimed.error()));
    if (!*claimed) continue;  // another instance took it, or it moved on
    failpoint(failpoints::kRecoveryAfterVersionClaim);

    std::optional<TenantId> tenant;
    if (const auto& text = (*table)->tenant_id) {
      auto t = parse_tenant_id(*text);
      if (!t)
        return fail(TavroError::other(fmt::format("result table '{}': invalid tenant_id: {}",
                                                  v.table_name, t.error().display())));
      tenant = *t;
    }
    const auto key =
        catalog::BuildingVersionRef::scoped_triple(v.table_name, v.version, claimer, tenant);
    if (auto failed = versions.mark_failed(key, catalog::now_stamp()); !failed) {
      if (!is_guard_miss(failed.error())) return fail(std::move(failed.error()));
      log::warn(kTarget, "Recovery: version row moved on; nothing deleted",
                {{"table", v.table_name},
                 {"version", version_text},
                 {"outcome", failed.error().display()}});
      continue;
    }
    failpoint(failpoints::kRecoveryAfterVersionFail);
    auto url = storage::StorageUrl::parse((*table)->parquet_path);
    if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
    // "<stem>__v<N>." and not "<stem>__v<N>": version 1 is no prefix of 10's.
    if (auto stem = version_object_stem(*url, v.version))
      abort_open_uploads(store.registry(), *stem + ".", v.table_name);
    auto reaped =
        reap_version_artifacts(StoreObjects{store.root_text(), store.registry(), store.catalog()},
                               v.table_name, *url, v.version);
    if (!reaped)
      log::warn(kTarget, "Recovery: version artifact reap did not complete; reconcile reaps it",
                {{"table", v.table_name},
                 {"version", version_text},
                 {"error", reaped.error().display()}});
  }
  return {};
}

}  // namespace tavro::store
