#include "ai/pipeline/embedding/embedding_refresh.h"

#include <unordered_set>

#include <fmt/format.h>

#include "ai/pipeline/embedding/embedding_pass.h"
#include "ai/pipeline/embedding/source_keys.h"
#include "ai/pipeline/embedding_basis.h"
#include "ai/pipeline/embedding_width.h"
#include "base/hex.h"
#include "base/quoting.h"
#include "db/catalog/repo/version_repo.h"
#include "db/storage/parquet.h"
#include "db/storage/storage_error.h"
#include "db/store/read/deletion_mask.h"
#include "db/store/write/embedding_batch.h"
#include "db/store/write/object_names.h"
#include "db/store/write/version_stamps.h"
#include "platform/telemetry/log.h"

namespace tavro::pipeline::embedding {
namespace {

constexpr std::string_view kTarget = "tavro_ai::embedding";

// What the join says of a key.
enum Change : std::int8_t { kUnchanged = 0, kNew = 1, kChanged = 2, kGone = 3 };

struct Parent {
  std::vector<store::FragmentRef> fragments;
  std::vector<store::SegmentRef> segments;
  std::shared_ptr<const store::DeletionMaskSet> mask;
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> recorded_parent;
  std::string identity;
  std::uint64_t live_rows = 0;
  std::uint64_t masked_rows = 0;
};

Result<Parent> parent_of(const store::ResultStore& store, const RefreshableTable& t) {
  Parent out;
  if (const auto* v = std::get_if<store::CurrentTable::Versioned>(&t.current.state)) {
    out.fragments = v->manifest->fragments;
    out.segments = v->manifest->segments;
    auto mask = store.load_version_masks(t.row.table_name, *v->manifest);
    if (!mask) return fail(std::move(mask.error()));
    out.mask = std::move(*mask);
    out.version = v->version;
    out.recorded_parent = v->manifest->parent;
    out.identity = v->identity.value_or(v->manifest->identity);
    out.live_rows = v->manifest->live_rows;
    out.masked_rows = v->manifest->masked_rows;
    return out;
  }
  // The table's own object and its segments rank -1, before every version.
  const auto& u = std::get<store::CurrentTable::Unversioned>(t.current.state);
  const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(t.row.row_count, 0));
  out.fragments.push_back(store::FragmentRef{t.row.parquet_path, -1, rows, u.digest});
  auto own = store.resolve_segments(t.row.table_name, std::nullopt);
  if (!own) return fail(std::move(own.error()));
  for (const auto& s : own->segments) out.segments.push_back(store::SegmentRef{s.segment_id, -1});
  out.mask = std::make_shared<const store::DeletionMaskSet>();
  out.identity = u.digest;
  out.live_rows = rows;
  return out;
}

TavroError storage_failure(storage::StorageError e) {
  return storage::to_tavro_error(std::move(e));
}

std::string diff_sql(std::string_view source, std::string_view table, const EmbeddingBasis& b) {
  std::string carried;
  for (const auto& c : b.columns) carried += ", s." + quote_ident(c);
  return fmt::format(
      "WITH s AS (SELECT {} FROM {}), "
      "t AS (SELECT _row_id, _content_hash FROM tavro.{}) "
      "SELECT COALESCE(s._key, t._row_id) AS _key{}, s._content_hash AS _content_hash, "
      "CAST(CASE WHEN t._row_id IS NULL THEN {} WHEN s._key IS NULL THEN {} "
      "WHEN s._content_hash IS DISTINCT FROM t._content_hash THEN {} ELSE {} END AS TINYINT) "
      "AS _change "
      "FROM s FULL OUTER JOIN t ON s._key = t._row_id ORDER BY 1",
      source_projection(b.key_column, b.columns), source, quote_ident(table), carried,
      static_cast<int>(kNew), static_cast<int>(kGone), static_cast<int>(kChanged),
      static_cast<int>(kUnchanged));
}

// The version being built, begun at the first key that changes anything.
struct Building {
  std::unique_ptr<store::BuildingVersion> version;
  std::optional<storage::StorageUrl> url;
  std::unique_ptr<storage::StorageWriter> writer;
  std::optional<store::SegmentBuilder> segments;
};

}  // namespace

Result<RefreshReport> refresh_embedding_table(const EmbeddingEnv& env, std::string_view table_name,
                                              DeletePolicy deletes) {
  const store::ResultStore& store = *env.store;
  auto loaded = load_refreshable_table(store, table_name);
  if (!loaded) return fail(std::move(loaded.error()));
  const catalog::ResultTableRow& row = loaded->row;
  auto table_url = storage::StorageUrl::parse(row.parquet_path);
  if (!table_url) return fail(storage_failure(std::move(table_url.error())));
  auto basis = recorded_embedding_basis(store, row);
  if (!basis) return fail(std::move(basis.error()));

  // The model the table recorded, as its files are now: a drifted
  // definition stops the refresh before anything is embedded.
  auto encoder = RowEncoder::load(env, basis->model_id, basis->task);
  if (!encoder) return fail(std::move(encoder.error()));
  if (auto st = check_definition_drift(*basis, row, encoder->environment()); !st)
    return fail(std::move(st.error()));
  auto width = resolve_served_width(row.table_name, encoder->full_width(), basis->dimensions);
  if (!width) return fail(std::move(width.error()));
  const auto served = static_cast<std::int32_t>(*width);

  auto parent = parent_of(store, *loaded);
  if (!parent) return fail(std::move(parent.error()));
  auto source = source_table_reference(env, basis->source_id);
  if (!source) return fail(std::move(source.error()));
  // The engine's registration is the exact version loaded: the join reads
  // what the new version is built on.
  if (auto st = store.register_table(row); !st) return fail(std::move(st.error()));

  auto conn = connect_current(env);
  if (!conn) return fail(std::move(conn.error()));
  if (auto st = check_source_columns(**conn, basis->source_id, *source, basis->key_column,
                                     basis->columns);
      !st)
    return fail(std::move(st.error()));
  auto stream = (*conn)->query_arrow(diff_sql(*source, row.table_name, *basis));
  if (!stream) return fail(std::move(stream.error()));
  ArrowArrayStream raw = stream->release();
  auto rows = arrow::StreamImporter::open(&raw);
  if (!rows) return fail(std::move(rows.error()));

  RefreshReport report;
  report.table = row.table_name;
  Building b;
  auto abandon = [&](TavroError error) -> Result<RefreshReport> {
    if (b.version)
      if (auto st = b.version->abort(); !st)
        log::warn(kTarget, "refresh: the unpublished version was not aborted",
                  {{"table", row.table_name}, {"error", st.error().display()}});
    return fail(std::move(error));
  };
  auto begin = [&]() -> Status {
    if (b.version) return {};
    if (!parent->version) {
      // A mask over the table's own object needs a version numbered 1 or more.
      const catalog::RowTenantScope scope =
          catalog::effective_tenant(store.catalog().current_tenant());
      if (auto st = catalog::VersionRepo(store.catalog()).pass_version_zero(row.table_name, scope);
          !st)
        return st;
    }
    auto begun = store.begin_version(row);
    if (!begun) return fail(std::move(begun.error()));
    b.version = std::move(*begun);
    return {};
  };

  SourceKeys keys(row.table_name);
  std::vector<std::string> masked;  // changed and, under tombstone, gone keys
  std::unordered_set<std::string> realized;
  for (;;) {
    if (env.ensure_not_stopped)
      if (auto st = env.ensure_not_stopped(); !st) return abandon(std::move(st.error()));
    auto next = rows->next();
    if (!next) return abandon(std::move(next.error()));
    if (!*next) break;
    const arrow::RecordBatch& batch = **next;
    const arrow::Array key = batch.column_by_name("_key");
    const arrow::Array hash = batch.column_by_name("_content_hash");
    const arrow::Array change = batch.column_by_name("_change");
    if (!key || key.type()->id() != arrow::TypeId::Utf8)
      return abandon(TavroError::Inference{"key column did not render to Utf8"});
    if (!hash) return abandon(TavroError::Inference{"_content_hash missing from the source scan"});
    if (hash.type()->id() != arrow::TypeId::Utf8)
      return abandon(TavroError::Inference{"_content_hash did not render to Utf8"});
    const auto* classes = change.values<std::int8_t>();
    std::vector<std::optional<bool>> embed(static_cast<std::size_t>(batch.num_rows()), false);
    bool any = false;
    for (std::int64_t i = 0; i < batch.num_rows(); ++i) {
      if (key.is_null(i))
        return abandon(TavroError::Inference{fmt::format(
            "result table `{}`: the source has a row whose key is null", row.table_name)});
      const std::string_view k = key.bytes(i);
      keys.note(k);
      const auto c = static_cast<Change>(classes[i]);
      // The source's pairs in key order, as generation digests them.
      if (c != kGone) keys.digest_pair(k, hash.is_null(i) ? std::string_view() : hash.bytes(i));
      switch (c) {
        case kUnchanged: ++report.unchanged; break;
        case kNew: ++report.added; break;
        case kChanged:
          ++report.changed;
          masked.emplace_back(k);
          break;
        case kGone:
          ++report.removed;
          if (deletes == DeletePolicy::Tombstone) masked.emplace_back(k);
          break;
      }
      if (c == kNew || c == kChanged) {
        embed[static_cast<std::size_t>(i)] = true;
        realized.emplace(k);
        any = true;
      }
    }
    if (report.added + report.changed + report.removed > 0 && !b.version)
      if (auto st = begin(); !st) return abandon(std::move(st.error()));
    if (!any || keys.has_duplicates()) continue;
    auto mask = arrow::make_bool_array(embed);
    if (!mask) return abandon(std::move(mask.error()));
    auto picked = arrow::filter_batch(batch, *mask);
    if (!picked) return abandon(std::move(picked.error()));
    std::vector<arrow::Array> content;
    for (const auto& c : basis->columns) content.push_back(picked->column_by_name(c));
    const arrow::Array picked_keys = picked->column_by_name("_key");
    auto vectors = encoder->encode(content, picked_keys, *width);
    if (!vectors) return abandon(std::move(vectors.error()));
    auto out = embedding_table_batch(basis->source_id, basis->model_id, picked_keys, *vectors,
                                     picked->column_by_name("_content_hash"), served);
    if (!out) return abandon(std::move(out.error()));
    if (!b.writer) {
      auto url = store::version_parquet_url(*table_url, b.version->version());
      if (!url) return abandon(std::move(url.error()));
      b.url = std::move(*url);
      auto writer = store.open_parquet_writer(*b.url, store::embedding_table_schema(served));
      if (!writer) return abandon(std::move(writer.error()));
      b.writer = std::move(*writer);
      b.segments.emplace(*width, store.ann(), b.version->storage_precision(),
                         std::max<std::uint64_t>(1, env.config->embedding.index_segment_rows),
                         store.index_build());
    }
    if (auto w = b.writer->write(*out); !w) return abandon(storage_failure(std::move(w.error())));
    std::vector<std::string> ids;
    ids.reserve(picked_keys.length());
    for (std::int64_t i = 0; i < picked_keys.length(); ++i) ids.emplace_back(picked_keys.bytes(i));
    if (auto st = b.segments->push(std::move(ids), std::move(*vectors)); !st)
      return abandon(std::move(st.error()));
  }
  if (auto st = keys.finish(); !st) return abandon(std::move(st.error()));
  report.embedded = report.added + report.changed;
  report.realized = report.embedded;

  if (!b.version) {
    report.version = parent->version;
    report.parent_version = parent->recorded_parent;
    report.live_rows = parent->live_rows;
    report.masked_rows = parent->masked_rows;
    report.outcome = RefreshOutcome::Unchanged;
    return report;
  }
  const std::int64_t number = b.version->version();
  std::vector<store::FragmentRef> fragments = parent->fragments;
  std::vector<store::SegmentRef> segments = parent->segments;
  if (b.writer) {
    auto written = b.writer->close();
    if (!written) return abandon(storage_failure(std::move(written.error())));
    auto built = b.segments->finish();
    if (!built) return abandon(std::move(built.error()));
    for (const auto& segment : built->segments) {
      auto id = store::append_segment_for_version(*b.version, segment);
      if (!id) return abandon(std::move(id.error()));
      segments.push_back(store::SegmentRef{*id, number});
    }
    auto handle = storage::ObjectStoreHandle::resolve(store.registry(), *b.url);
    if (!handle) return abandon(storage_failure(std::move(handle.error())));
    auto path = b.url->object_path();
    if (!path) return abandon(storage_failure(std::move(path.error())));
    auto bytes = handle->get(*path);
    if (!bytes) return abandon(storage_failure(std::move(bytes.error())));
    fragments.push_back(store::FragmentRef{b.url->text(), number, *written, sha256_hex(*bytes)});
  }
  if (auto st = check_parent_mask_horizon(*parent->mask, row.table_name, number, realized); !st)
    return abandon(std::move(st.error()));
  // Complete, as every mask is: the parent's entries and this version's.
  store::DeletionMaskSet mask;
  for (const auto& [id, through] : *parent->mask) mask.record(id, through);
  for (const auto& k : masked) mask.record(k, number - 1);
  if (!mask.empty())
    if (auto ref = store::write_version_deletes(*b.version, store.parquet(), mask); !ref)
      return abandon(std::move(ref.error()));

  const std::uint64_t gone_rows = deletes == DeletePolicy::Tombstone ? report.removed : 0;
  store::VersionManifest m;
  m.version_format = 1;
  m.table = row.table_name;
  m.version = number;
  m.parent = b.version->parent();
  m.definition_hash = row.definition_hash.value_or("");
  m.delta = store::VersionDelta{
      store::ProducingDescriptor{store::ProducingDescriptor::EmbeddingDelta{
          basis->model_id, basis->task, basis->source_id, basis->columns, basis->key_column,
          basis->dimensions, parent->version.value_or(-1), parent->identity,
          deletes == DeletePolicy::Tombstone ? store::RefreshDeletes::Tombstone
                                             : store::RefreshDeletes::Retain}},
      {}};
  m.fragments = std::move(fragments);
  m.segments = std::move(segments);
  m.live_rows = parent->live_rows + report.added >= gone_rows
                    ? parent->live_rows + report.added - gone_rows
                    : 0;
  m.masked_rows = mask.size();
  m.identity = store::new_version_identity(row.table_name, number);
  m.produced_by = "embedding_delta";
  m.produced_at = store::version_produced_at();
  m.engine_version = engine::Engine::library_version();
  if (auto put = store::put_version_object(*b.version, m); !put)
    return abandon(std::move(put.error()));
  const std::string anchors = store::InputAnchor::list_to_json(
      {store::InputAnchor{basis->source_id, keys.digest(), store::AnchorKind::SourceVersion}});
  if (auto published = b.version->publish(m.identity, anchors, m.live_rows, m.masked_rows);
      !published)
    return abandon(std::move(published.error()));
  b.version.reset();

  auto after = catalog::ResultRepo(store.catalog()).find_table(row.table_name);
  if (after && *after)
    if (auto registered = store.register_table(**after); !registered)
      log::warn(kTarget, "refresh: the new version was not registered",
                {{"table", row.table_name}, {"error", registered.error().display()}});
  log::info(kTarget, "embedding table refreshed",
            {{"table", row.table_name},
             {"version", number},
             {"embedded", report.embedded},
             {"gone", report.removed}});
  report.version = number;
  report.parent_version = m.parent;
  report.live_rows = m.live_rows;
  report.masked_rows = m.masked_rows;
  report.outcome = RefreshOutcome::Published;
  return report;
}

}  // namespace tavro::pipeline::embedding
