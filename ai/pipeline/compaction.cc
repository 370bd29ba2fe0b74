// Compaction: the live rows of the current version (each fragment read with
// the version's deletion mask, as the masked scan reads it) rewritten into
// one new fragment with new index segments, as a version of its own that
// lists nothing else and masks nothing. It is built on the exact version
// that was loaded, never on whatever the engine has registered, and
// published only if that version is still current.

#include <unordered_map>

#include <fmt/format.h>

#include "ai/pipeline/embedding_basis.h"
#include "ai/pipeline/embedding_upkeep.h"
#include "base/hex.h"
#include "db/catalog/repo/result_repo.h"
#include "db/storage/parquet.h"
#include "db/storage/storage_error.h"
#include "db/store/write/embedding_batch.h"
#include "db/store/write/object_names.h"
#include "db/store/write/version_stamps.h"
#include "platform/engine/engine.h"
#include "platform/telemetry/log.h"

namespace tavro::pipeline {
namespace {

struct ParentState {
  std::vector<store::FragmentRef> fragments;
  std::shared_ptr<const store::DeletionMaskSet> mask;
  std::optional<std::int64_t> version;
  std::string identity;
};

Result<ParentState> parent_state(const store::ResultStore& store, const RefreshableTable& t) {
  ParentState out;
  if (const auto* v = std::get_if<store::CurrentTable::Versioned>(&t.current.state)) {
    out.fragments = v->manifest->fragments;
    auto mask = store.load_version_masks(t.row.table_name, *v->manifest);
    if (!mask) return fail(std::move(mask.error()));
    out.mask = std::move(*mask);
    out.version = v->version;
    out.identity = v->identity.value_or(v->manifest->identity);
  } else {
    // The table's own object ranks before its first version.
    const auto& u = std::get<store::CurrentTable::Unversioned>(t.current.state);
    out.fragments.push_back(store::FragmentRef{t.row.parquet_path, -1, 0, u.digest});
    out.mask = std::make_shared<const store::DeletionMaskSet>();
    out.identity = u.digest;
  }
  return out;
}

TavroError storage_failure(storage::StorageError e) {
  return storage::to_tavro_error(std::move(e));
}

// The live rows of one fragment, conformed to the table's schema: written to
// the new object in runs, handed to the segment builder, and counted by key.
struct LiveRows {
  storage::StorageWriter& writer;
  store::SegmentBuilder& segments;
  // Every key once; a key met again is counted among the duplicates.
  std::unordered_set<std::string>& keys;
  std::unordered_map<std::string, std::uint64_t>& duplicates;

  Status add(const arrow::RecordBatch& batch, const store::DeletionMaskSet& mask,
             std::int64_t fragment_version) {
    const arrow::Array ids = batch.column_by_name("_row_id");
    const arrow::Array vectors = batch.column_by_name("vector");
    const arrow::Array items = vectors.child(0);
    const float* values = items.values<float>();
    std::vector<std::string> row_ids;
    std::vector<std::vector<float>> row_vectors;
    std::int64_t run = -1;
    auto flush = [&](std::int64_t end) -> Status {
      if (run < 0) return {};
      if (auto w = writer.write(batch.slice(run, end - run)); !w)
        return fail(storage_failure(std::move(w.error())));
      run = -1;
      return {};
    };
    for (std::int64_t i = 0; i < batch.num_rows(); ++i) {
      const bool null_id = ids.is_null(i);
      if (!null_id && mask.hides(ids.bytes(i), fragment_version)) {
        if (auto st = flush(i); !st) return st;
        continue;
      }
      if (run < 0) run = i;
      if (null_id || vectors.is_null(i)) continue;
      auto [b, e] = vectors.list_range(i);
      std::string id(ids.bytes(i));
      if (!keys.insert(id).second) {
        auto [at, first] = duplicates.emplace(id, 1);
        ++at->second;
      }
      row_ids.push_back(std::move(id));
      row_vectors.emplace_back(values + b, values + e);
    }
    if (auto st = flush(batch.num_rows()); !st) return st;
    if (row_ids.empty()) return {};
    return segments.push(std::move(row_ids), std::move(row_vectors));
  }
};

}  // namespace

Result<RefreshReport> compact_embedding_table(const store::ResultStore& store,
                                              std::string_view table_name,
                                              const CompactionOptions& options) {
  auto loaded = load_refreshable_table(store, table_name);
  if (!loaded) return fail(std::move(loaded.error()));
  const catalog::ResultTableRow& row = loaded->row;
  auto table_url = storage::StorageUrl::parse(row.parquet_path);
  if (!table_url) return fail(storage_failure(std::move(table_url.error())));
  auto basis = recorded_embedding_basis(store, row);
  if (!basis) return fail(std::move(basis.error()));
  auto parent = parent_state(store, *loaded);
  if (!parent) return fail(std::move(parent.error()));

  const std::int32_t width = *row.dimensions;
  auto begun = store.begin_version(row);
  if (!begun) return fail(std::move(begun.error()));
  std::unique_ptr<store::BuildingVersion> version = std::move(*begun);
  const std::int64_t number = version->version();
  auto abandon = [&](TavroError error) -> Result<RefreshReport> {
    if (auto st = version->abort(); !st)
      log::warn("pipeline/compaction", "compaction: the unpublished version was not aborted",
                {{"table", row.table_name}, {"error", st.error().display()}});
    return fail(std::move(error));
  };

  const arrow::SchemaPtr schema = store::embedding_table_schema(width);
  auto url = store::version_parquet_url(*table_url, number);
  if (!url) return abandon(std::move(url.error()));
  auto writer = store.open_parquet_writer(*url, schema);
  if (!writer) return abandon(std::move(writer.error()));
  store::SegmentBuilder segments(static_cast<std::uint64_t>(width), store.ann(),
                                 version->storage_precision(), options.segment_rows,
                                 store.index_build());
  std::unordered_set<std::string> realized;
  std::unordered_map<std::string, std::uint64_t> duplicates;
  LiveRows live{**writer, segments, realized, duplicates};
  for (const auto& fragment : parent->fragments) {
    auto at = storage::StorageUrl::parse(fragment.url);
    if (!at) return abandon(storage_failure(std::move(at.error())));
    auto handle = storage::ObjectStoreHandle::resolve(store.registry(), *at);
    if (!handle) return abandon(storage_failure(std::move(handle.error())));
    auto batches = storage::read_parquet_table(store.parquet(), *handle);
    if (!batches) return abandon(storage_failure(std::move(batches.error())));
    for (const auto& batch : *batches) {
      auto conformed = conform_compaction_batch(batch, schema);
      if (!conformed) return abandon(std::move(conformed.error()));
      if (auto st = live.add(*conformed, *parent->mask, fragment.version); !st)
        return abandon(std::move(st.error()));
    }
  }
  if (!duplicates.empty())
    return abandon(non_unique_key_error(row.table_name, KeyScan::Parent, duplicates));
  if (auto st = check_parent_mask_horizon(*parent->mask, row.table_name, number, realized); !st)
    return abandon(std::move(st.error()));

  auto written = (*writer)->close();
  if (!written) return abandon(storage_failure(std::move(written.error())));
  auto built = segments.finish();
  if (!built) return abandon(std::move(built.error()));
  std::vector<store::SegmentRef> segment_refs;
  for (const auto& segment : built->segments) {
    auto id = store::append_segment_for_version(*version, segment);
    if (!id) return abandon(std::move(id.error()));
    segment_refs.push_back(store::SegmentRef{*id, number});
  }
  auto handle = storage::ObjectStoreHandle::resolve(store.registry(), *url);
  if (!handle) return abandon(storage_failure(std::move(handle.error())));
  auto path = url->object_path();
  if (!path) return abandon(storage_failure(std::move(path.error())));
  auto bytes = handle->get(*path);
  if (!bytes) return abandon(storage_failure(std::move(bytes.error())));

  const std::uint64_t rows = *written;
  store::VersionManifest m;
  m.version_format = 1;
  m.table = row.table_name;
  m.version = number;
  m.parent = version->parent();
  m.definition_hash = row.definition_hash.value_or("");
  m.delta = store::VersionDelta{
      store::ProducingDescriptor{store::ProducingDescriptor::EmbeddingCompaction{
          basis->model_id, basis->task, basis->source_id, basis->columns, basis->key_column,
          basis->dimensions, parent->version.value_or(-1), parent->identity}},
      {}};
  m.fragments = {store::FragmentRef{url->text(), number, rows, sha256_hex(*bytes)}};
  m.segments = std::move(segment_refs);
  m.live_rows = rows;
  m.masked_rows = 0;
  m.identity = store::new_version_identity(row.table_name, number);
  m.produced_by = "embedding_compaction";
  m.produced_at = store::version_produced_at();
  m.engine_version = engine::Engine::library_version();
  if (auto put = store::put_version_object(*version, m); !put)
    return abandon(std::move(put.error()));
  if (auto published = version->publish(m.identity, row.input_anchors_json.value_or("[]"), rows, 0);
      !published)
    return abandon(std::move(published.error()));
  version.reset();

  auto after = catalog::ResultRepo(store.catalog()).find_table(row.table_name);
  if (after && *after) {
    if (auto registered = store.register_table(**after); !registered)
      log::warn("pipeline/compaction", "compaction: the new version was not registered",
                {{"table", row.table_name}, {"error", registered.error().display()}});
  }
  RefreshReport report;
  report.table = row.table_name;
  report.version = number;
  report.parent_version = m.parent;
  report.unchanged = rows;
  report.live_rows = rows;
  report.masked_rows = 0;
  report.outcome = RefreshOutcome::Published;
  return report;
}

}  // namespace tavro::pipeline
