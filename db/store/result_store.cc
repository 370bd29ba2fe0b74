#include "db/store/result_store.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/uuid_text.h"
#include "db/store/manifest/digest.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

std::array<std::uint8_t, 16> random_v4() {
  std::array<std::uint8_t, 16> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

Status make_local_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(TavroError::io(ec.value(), dir.string()));
  return {};
}

}  // namespace

ResultStore::ResultStore(ResultStoreOptions options) : options_(std::move(options)) {
  std::string_view text = options_.root.text();
  while (text.ends_with('/')) text.remove_suffix(1);
  root_text_ = std::string(text);
  writer_id_ = "writer-" + uuid_text(random_v4());
  parquet_.engine = options_.engine;
  parquet_.staging_dir = options_.staging_dir;
  parquet_.on_upload_step = [] { failpoint(failpoints::kMidUpload); };
  caches_ = std::make_shared<StoreCaches>(options_.cache_capacity);
}

Result<std::shared_ptr<ResultStore>> ResultStore::open(ResultStoreOptions options) {
  if (!options.keeper && options.catalog.catalog().dialect() == catalog::SqlDialect::Postgres)
    return fail(TavroError::config(
        "result store: a catalog shared with other instances needs a lease keeper; without one "
        "no building lease is renewed and recovery elsewhere would take over tables still "
        "being written"));
  if (options.root.scheme() == storage::StorageScheme::File)
    if (auto made = make_local_directory(std::string(options.root.after_scheme())); !made)
      return fail(std::move(made.error()));
  const std::filesystem::path cache_dir =
      options.cache_dir.empty() ? std::filesystem::temp_directory_path() / "tavro-cache"
                                : options.cache_dir;
  auto index_files = storage::IndexCache::create(cache_dir / "index", options.registry);
  if (!index_files) return fail(std::move(index_files.error()));
  std::shared_ptr<ResultStore> store(new ResultStore(std::move(options)));
  store->index_files_ = std::move(*index_files);
  // The engine's result catalog: the tables this store registers, and the
  // lookups that keep them current with the catalog.
  if (store->options_.engine) {
    auto handles = attach_result_catalog(*store->options_.engine);
    if (!handles) return fail(std::move(handles.error()));
    store->catalog_handles_ = std::move(*handles);
  } else {
    store->catalog_handles_.tables = std::make_shared<ResultTableSchemaProvider>();
  }
  store->catalog_handles_.tables->bind(store);
  return store;
}

Result<std::unique_ptr<BuildingTable>> ResultStore::begin_table(const NewResultTable& q) const {
  // The name becomes part of object names: only identifiers, so no name can
  // reach outside its tenant's directory or put a '.' into the stem.
  if (auto ok = validate_identifier(q.table_name); !ok)
    return fail(
        TavroError::Schema{q.table_name, "<name>",
                           "a result table name of 1 to 63 lowercase ASCII letters, "
                           "digits and `_`",
                           fmt::format("'{}', which is refused: {}", q.table_name, ok.error())});
  const auto now = std::chrono::system_clock::now();
  const auto uuid = random_v4();
  const std::string suffix =
      hex_lower(std::string_view(reinterpret_cast<const char*>(uuid.data()), uuid.size()))
          .substr(0, 8);
  const std::string tag =
      q.model
          ? fmt::format("{}__{}", config::as_str(q.task.value_or(config::ModelTask::TextEmbedding)),
                        sanitize_name_segment(*q.model))
          : std::string(q.kind.name());
  const std::string stem = table_stem(q.table_name, tag, now, suffix);
  const std::optional<TenantId> tenant = options_.catalog.current_tenant();
  const std::string segment = tenant_path_segment(tenant);
  auto url = table_parquet_url(root_text_, segment, stem);
  if (!url) return fail(std::move(url.error()));
  if (options_.root.scheme() == storage::StorageScheme::File)
    if (auto made = make_local_directory(
            std::filesystem::path(std::string(root_text_.substr(root_text_.find("://") + 3))) /
            segment);
        !made)
      return fail(std::move(made.error()));

  const config::StoragePrecision precision = options_.ann.storage_precision;
  catalog::BuildingTableSpec spec;
  spec.table_name = q.table_name;
  spec.source_id = q.source_id;
  spec.model_id = q.model;
  spec.task = q.task;
  spec.kind = q.kind;
  spec.derived_from = q.derived_from;
  spec.parquet_path = url->text();
  spec.dimensions = q.dimensions;
  spec.key_column = q.key_column;
  spec.text_columns = q.text_columns;
  spec.storage_precision = precision;
  spec.oversample = static_cast<std::int64_t>(options_.ann.effective_oversample(precision));
  spec.created_at = catalog::now_stamp();
  spec.writer_id = writer_id_;
  spec.replaces = q.replaces;
  spec.lease = options_.lease.duration;
  spec.job = q.job;
  const auto leased_at = std::chrono::steady_clock::now();
  if (auto begun = catalog::ResultRepo(options_.catalog).begin_building(spec); !begun)
    return fail(std::move(begun.error()));
  failpoint(failpoints::kAfterBegin);

  WriterLease lease;
  if (options_.keeper)
    lease.hold = options_.keeper->hold(
        catalog::LeaseHold{catalog::LeaseHold::Table{q.table_name, writer_id_}}, leased_at);
  auto table = std::make_unique<BuildingTable>(
      options_.catalog, *options_.registry, q.table_name, std::move(*url), writer_id_, tenant,
      options_.lease.duration, std::move(lease), q.replaces);
  table->set_storage_precision(precision);
  table->set_store_root(root_text_);
  return table;
}

Result<std::unique_ptr<storage::StorageWriter>> ResultStore::open_parquet_writer(
    const storage::StorageUrl& url, arrow::SchemaPtr schema) const {
  auto handle = storage::ObjectStoreHandle::resolve(*options_.registry, url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto writer = storage::StorageWriter::open(parquet_, *handle, std::move(schema));
  if (!writer) return fail(storage::to_tavro_error(std::move(writer.error())));
  return std::move(*writer);
}

Result<catalog::ResultTableRow> ResultStore::write_table(NewResultTable q, std::int32_t width,
                                                         const std::vector<EmbeddingPair>& rows,
                                                         FinishInputs finish) const {
  q.kind = catalog::ResultTableKind::Model;
  q.task = config::ModelTask::TextEmbedding;
  q.dimensions = width;
  auto table = begin_table(q);
  if (!table) return fail(std::move(table.error()));
  const arrow::SchemaPtr schema = embedding_table_schema(width);
  auto batch = embedding_batch_from_vectors(schema, q.source_id, q.model, rows, width);
  if (!batch) return fail(std::move(batch.error()));
  auto writer = open_parquet_writer((*table)->object_url(), schema);
  if (!writer) return fail(std::move(writer.error()));
  if (auto w = (*writer)->write(*batch); !w)
    return fail(storage::to_tavro_error(std::move(w.error())));
  auto written = (*writer)->close();
  if (!written) return fail(storage::to_tavro_error(std::move(written.error())));
  failpoint(failpoints::kAfterParquetClose);
  if (!rows.empty()) {
    auto segment = [&]() -> Result<BuiltSegment> {
      SegmentRows segment_rows;
      for (const auto& [id, v] : rows) {
        segment_rows.row_ids.push_back(id);
        if (options_.index_build) segment_rows.vectors.push_back(v);
      }
      if (options_.index_build)
        return options_.index_build(std::move(segment_rows), static_cast<std::uint64_t>(width),
                                    options_.ann, (*table)->storage_precision());
      BuiltSegment plain;
      plain.precision = (*table)->storage_precision();
      plain.row_count = rows.size();
      plain.row_ids = std::move(segment_rows.row_ids);
      return plain;
    }();
    if (!segment) return fail(std::move(segment.error()));
    if (auto appended = (*table)->append_segment(*segment); !appended)
      return fail(std::move(appended.error()));
  }
  return finish_table(std::move(*table), std::move(finish), static_cast<std::int64_t>(*written));
}

Result<catalog::ResultTableRow> ResultStore::finish_table(std::unique_ptr<BuildingTable> table,
                                                          FinishInputs finish,
                                                          std::int64_t row_count) const {
  auto row =
      BuildingTable::finish(std::move(table), std::move(finish.input_anchors), finish.descriptor,
                            finish.env, row_count, std::move(finish.fragments));
  if (!row) return row;
  // The table is published whatever happens here: a registration that
  // fails is made again by the engine's next lookup of the name, which
  // reads the catalog row first.
  if (auto registered = register_table(*row); !registered)
    log::warn("tavro_db::store", "finished table not registered with the engine",
              {{"table", row->table_name}, {"error", registered.error().display()}});
  return row;
}

}  // namespace tavro::store

namespace tavro::store {

Result<std::unique_ptr<BuildingVersion>> ResultStore::begin_version(
    const catalog::ResultTableRow& row) const {
  auto table_url = storage::StorageUrl::parse(row.parquet_path);
  if (!table_url) return fail(storage::to_tavro_error(std::move(table_url.error())));
  const std::optional<TenantId> tenant = options_.catalog.current_tenant();
  const catalog::RowTenantScope scope = catalog::effective_tenant(tenant);
  std::optional<std::int64_t> expected;
  if (row.current_version) expected = *row.current_version;
  const auto leased_at = std::chrono::steady_clock::now();
  auto begun = catalog::VersionRepo(options_.catalog)
                   .begin_version(row.table_name, expected, writer_id_, catalog::now_stamp(),
                                  options_.lease.duration, scope);
  if (!begun) return fail(std::move(begun.error()));
  auto manifest_url = storage::StorageUrl::parse(begun->manifest_path);
  if (!manifest_url) return fail(storage::to_tavro_error(std::move(manifest_url.error())));
  std::optional<TenantId> row_tenant;
  if (row.tenant_id) {
    auto parsed = parse_tenant_id(*row.tenant_id);
    if (!parsed)
      return fail(TavroError::other(fmt::format("result table '{}': invalid tenant_id: {}",
                                                row.table_name, parsed.error().display())));
    row_tenant = *parsed;
  }
  BuildingVersion::Fields f{options_.catalog.for_tenant(row_tenant),
                            options_.registry.get(),
                            row.table_name,
                            std::move(*table_url),
                            begun->version,
                            begun->parent,
                            std::move(*manifest_url),
                            row_tenant,
                            writer_id_,
                            row.storage_precision.value_or(config::StoragePrecision::F32),
                            options_.lease.duration,
                            {}};
  if (options_.keeper)
    f.lease_state.hold = options_.keeper->hold(
        catalog::LeaseHold{catalog::LeaseHold::Version{row.table_name, writer_id_, begun->version}},
        leased_at);
  auto version = std::make_unique<BuildingVersion>(std::move(f));
  failpoint(failpoints::kAfterVersionBegin);
  return version;
}

}  // namespace tavro::store
