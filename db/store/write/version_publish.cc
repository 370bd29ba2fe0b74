#include "db/store/write/version_publish.h"

#include "db/catalog/repo/result_repo.h"
#include "db/storage/storage_error.h"
#include "db/store/manifest/digest.h"
#include "db/store/result_store.h"
#include "db/store/write/building_version.h"
#include "db/store/write/version_stamps.h"
#include "platform/engine/engine.h"
#include "platform/telemetry/log.h"

namespace tavro::store {

Result<FragmentRef> written_fragment(const ResultStore& store, const storage::StorageUrl& url,
                                     std::int64_t version, std::uint64_t rows) {
  auto handle = storage::ObjectStoreHandle::resolve(store.registry(), url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto bytes = handle->get(*url.object_path());
  if (!bytes) return fail(storage::to_tavro_error(std::move(bytes.error())));
  return FragmentRef{url.text(), version, rows, sha256_hex(*bytes)};
}

Status publish_version(const ResultStore& store, std::unique_ptr<BuildingVersion>& version,
                       const catalog::ResultTableRow& row, VersionContents contents,
                       std::string_view log_target) {
  VersionManifest m;
  m.version_format = 1;
  m.table = row.table_name;
  m.version = version->version();
  m.parent = version->parent();
  m.definition_hash = row.definition_hash.value_or("");
  m.delta = std::move(contents.delta);
  m.fragments = std::move(contents.fragments);
  m.segments = std::move(contents.segments);
  m.live_rows = contents.live_rows;
  m.masked_rows = contents.masked_rows;
  m.identity = new_version_identity(row.table_name, m.version);
  m.produced_by = std::move(contents.produced_by);
  m.produced_at = version_produced_at();
  m.engine_version = engine::Engine::library_version();
  if (auto put = put_version_object(*version, m); !put) return fail(std::move(put.error()));
  if (auto published = version->publish(m.identity, "[]", m.live_rows, m.masked_rows); !published)
    return fail(std::move(published.error()));
  version.reset();

  auto after = catalog::ResultRepo(store.catalog()).find_table(row.table_name);
  if (after && *after) {
    if (auto registered = store.register_table(**after); !registered)
      log::warn(log_target, "the new version was not registered with the engine",
                {{"table", row.table_name}, {"error", registered.error().display()}});
  }
  return {};
}

}  // namespace tavro::store
