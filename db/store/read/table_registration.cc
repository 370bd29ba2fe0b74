// Which provider a ready table gets, what it is built from, and its
// registration with the engine's result catalog.

#include <fmt/format.h>

#include "db/catalog/repo/result_repo.h"
#include "db/storage/storage_error.h"
#include "db/store/read/deletion_mask.h"
#include "db/store/result_store.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "tavro_db::store";

// The name the engine reads an object by: a local path for a file URL
// (the engine's file confinement speaks paths), the URL otherwise.
std::string engine_path(const storage::StorageUrl& url) {
  if (url.scheme() == storage::StorageScheme::File) return std::string(url.after_scheme());
  return url.text();
}

}  // namespace

Status ResultStore::register_object_store(const storage::StorageUrl& url) const {
  if (!storage::is_cloud(url.scheme())) return {};
  auto store = options_.registry->handle_for(url);
  if (!store) return fail(storage::to_tavro_error(std::move(store.error())));
  return options_.registry->register_with_query_engine(*catalog_handles_.stores, url,
                                                       std::move(*store));
}

// The columns a training set is sorted by, from its materialization
// manifest; none (with a warning) when that cannot be settled.
std::vector<std::string> ResultStore::declared_sort_order(const catalog::ResultTableRow& row,
                                                          const storage::StorageUrl& url) const {
  if (row.kind != catalog::ResultTableKind::TrainingSet) return {};
  auto manifest = read_materialization_manifest(*this, url);
  if (!manifest) {
    log::warn(kTarget,
              "training-set row's materialization manifest sidecar could not be read; "
              "registering without a declared sort order",
              {{"table", row.table_name}, {"error", manifest.error().display()}});
    return {};
  }
  if (!*manifest) {
    log::warn(kTarget,
              "training-set row carries no materialization manifest sidecar (a pre-migration-021 "
              "table); registering without a declared sort order",
              {{"table", row.table_name}});
    return {};
  }
  const auto& descriptor = (*manifest)->descriptor.value;
  if (const auto* set = std::get_if<ProducingDescriptor::TrainingSet>(&descriptor))
    return set->columns;
  if (std::holds_alternative<ProducingDescriptor::GraphTrainingSet>(descriptor))
    return {"_ordinal"};
  log::warn(
      kTarget,
      "training-set row carries a non-TrainingSet manifest descriptor; registering without "
      "a declared sort order",
      {{"table", row.table_name}, {"descriptor", std::string((*manifest)->descriptor.producer())}});
  return {};
}

Status ResultStore::register_table(const catalog::ResultTableRow& row) const {
  auto url = storage::StorageUrl::parse(row.parquet_path);
  if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
  // Nothing cached for an earlier table of this name may serve this one.
  caches_->forget_table(row.table_name);

  TableProviderPtr provider;
  if (row.current_version) {
    const std::int64_t version = *row.current_version;
    auto ready = resolve_ready_version(row, version);
    if (!ready) {
      if (!ready.error().is<TavroError::VersionUnavailable>())
        return fail(std::move(ready.error()));
      log::warn(kTarget,
                "current version manifest unresolvable; registering a placeholder provider",
                {{"table", row.table_name}, {"version", version}});
      // The placeholder keeps the table's columns: those of the embedding
      // schema of its width, or else those of the table's own object,
      // which every version of it shares.
      ScanSchemaPtr schema;
      if (row.dimensions && *row.dimensions > 0) {
        schema = embedding_scan_schema(*row.dimensions);
      } else {
        if (auto st = register_object_store(*url); !st) return st;
        auto inferred = infer_scan_schema(*options_.engine, engine_path(*url));
        if (!inferred) return fail(std::move(inferred.error()));
        schema = std::move(*inferred);
      }
      provider = std::make_shared<const TableProvider>(
          PlaceholderProvider{row.table_name, version, std::move(schema)});
    } else {
      auto masked = masked_version_provider(row, *ready->manifest);
      if (!masked) return fail(std::move(masked.error()));
      provider = std::move(*masked);
    }
  } else {
    if (auto st = register_object_store(*url); !st) return st;
    auto schema = infer_scan_schema(*options_.engine, engine_path(*url));
    if (!schema) return fail(std::move(schema.error()));
    provider = std::make_shared<const TableProvider>(ListingTableProvider{
        engine_path(*url), declared_sort_order(row, *url), std::move(*schema)});
  }
  return catalog_handles_.tables->insert_table(row, std::move(provider));
}

void ResultStore::unregister_table(std::string_view table_name) const {
  catalog_handles_.tables->remove_table(result_table_key(table_name));
  caches_->forget_table(table_name);
}

Result<TableProviderPtr> ResultStore::table_provider(const CurrentTable& table) const {
  if (const auto* versioned = std::get_if<CurrentTable::Versioned>(&table.state))
    return masked_version_provider(table.row, *versioned->manifest);
  auto url = storage::StorageUrl::parse(table.row.parquet_path);
  if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
  if (auto st = register_object_store(*url); !st) return fail(std::move(st.error()));
  auto schema = infer_scan_schema(*options_.engine, engine_path(*url));
  if (!schema) return fail(std::move(schema.error()));
  return std::make_shared<const TableProvider>(
      ListingTableProvider{engine_path(*url), {}, std::move(*schema)});
}

Result<TableProviderPtr> ResultStore::masked_version_provider(
    const catalog::ResultTableRow& row, const VersionManifest& manifest) const {
  auto mask = load_version_masks(row.table_name, manifest);
  if (!mask) return fail(std::move(mask.error()));
  const VersionCacheKey key{row.table_name, row.parquet_path, manifest.version};
  ScanSchemaPtr schema = caches_->scan_schema(key);
  const bool cached = schema != nullptr;
  std::vector<FragmentScan> fragments;
  for (const auto& fragment : manifest.fragments) {
    auto url = storage::StorageUrl::parse(fragment.url);
    if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
    if (auto st = register_object_store(*url); !st) return fail(std::move(st.error()));
    if (!schema) {
      auto inferred = infer_scan_schema(*options_.engine, engine_path(*url));
      if (!inferred) return fail(std::move(inferred.error()));
      schema = std::move(*inferred);
    }
    fragments.push_back(FragmentScan{engine_path(*url), fragment.version, fragment.rows,
                                     storage::is_cloud(url->scheme())});
  }
  if (fragments.empty())
    return fail(TavroError::catalog(fmt::format("result table '{}' version {} lists no fragments",
                                                row.table_name, manifest.version)));
  if (!cached) caches_->put_scan_schema(key, schema);
  return std::make_shared<const TableProvider>(
      MaskedTableProvider{row.table_name, std::move(fragments), std::move(*mask), schema});
}

}  // namespace tavro::store
