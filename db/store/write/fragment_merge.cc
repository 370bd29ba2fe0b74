#include "db/store/write/fragment_merge.h"

#include <memory>
#include <vector>

#include "db/storage/parquet.h"
#include "db/storage/storage_error.h"
#include "db/store/read/deletion_mask.h"
#include "db/store/result_store.h"
#include "db/store/write/building_version.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "db/store/write/version_publish.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "store/fragment_merge";
constexpr std::string_view kRowId = "_row_id";

// Writes the rows of `batch` the mask leaves visible in a fragment ranked
// `rank`, as runs of consecutive kept rows.
Status write_live_rows(storage::StorageWriter& writer, const arrow::SchemaPtr& schema,
                       const arrow::RecordBatch& batch, const DeletionMaskSet* mask,
                       std::int64_t rank, std::uint64_t& written) {
  // Fragments written by different roads (the table's own object and a
  // statement's version) may label the same types differently.
  auto same = batch.schema()->equals(*schema) ? Result<arrow::RecordBatch>(batch)
                                              : arrow::restamp_batch(batch, schema);
  if (!same) return fail(std::move(same.error()));
  const arrow::Array ids =
      mask && !mask->empty() ? same->column_by_name(std::string(kRowId)) : arrow::Array();
  const bool masked = ids && ids.type()->id() == arrow::TypeId::Utf8;
  auto put = [&](std::int64_t from, std::int64_t to) -> Status {
    if (to <= from) return {};
    auto w =
        writer.write(from == 0 && to == same->num_rows() ? *same : same->slice(from, to - from));
    if (!w) return fail(storage::to_tavro_error(std::move(w.error())));
    written += static_cast<std::uint64_t>(to - from);
    return {};
  };
  if (!masked) return put(0, same->num_rows());
  std::int64_t run = 0;
  for (std::int64_t i = 0; i < same->num_rows(); ++i) {
    if (ids.is_null(i) || !mask->hides(ids.bytes(i), rank)) continue;
    if (auto st = put(run, i); !st) return st;
    run = i + 1;
  }
  return put(run, same->num_rows());
}

}  // namespace

Result<std::optional<std::int64_t>> merge_small_fragments(const ResultStore& store,
                                                          const catalog::ResultTableRow& row,
                                                          const FragmentMergePolicy& policy) {
  auto current = store.load_current_manifest(row);
  if (!current) return fail(std::move(current.error()));
  const auto* versioned = std::get_if<CurrentTable::Versioned>(&current->state);
  if (!versioned) return std::nullopt;
  const VersionManifest& parent = *versioned->manifest;
  // A small table object is merged like any small fragment. The object
  // stays in the root as long as the table does, so its rows are then kept
  // twice, but they are fewer than a merged fragment's bound, and a scan
  // reads one object fewer for as long as the table lives.
  std::vector<const FragmentRef*> small;
  for (const auto& f : parent.fragments)
    if (f.rows < policy.target_rows) small.push_back(&f);
  if (small.size() <= policy.max_small) return std::nullopt;

  auto mask = store.load_version_masks(row.table_name, parent);
  if (!mask) return fail(std::move(mask.error()));
  auto begun = store.begin_version(row);
  if (!begun) {
    if (begun.error().kind() == TavroError::Kind::ParentMoved) return std::nullopt;
    return fail(std::move(begun.error()));
  }
  std::unique_ptr<BuildingVersion> version = std::move(*begun);
  const std::int64_t number = version->version();
  auto abandon = [&](TavroError error) -> Result<std::optional<std::int64_t>> {
    if (auto st = version->abort(); !st)
      log::warn(kTarget, "merge: the unpublished version was not aborted",
                {{"table", row.table_name}, {"error", st.error().display()}});
    if (error.kind() == TavroError::Kind::ParentMoved) return std::nullopt;
    return fail(std::move(error));
  };

  auto table_url = storage::StorageUrl::parse(row.parquet_path);
  if (!table_url) return abandon(storage::to_tavro_error(std::move(table_url.error())));
  auto url = version_parquet_url(*table_url, number);
  if (!url) return abandon(std::move(url.error()));
  std::unique_ptr<storage::StorageWriter> writer;
  arrow::SchemaPtr schema;
  std::uint64_t merged_rows = 0;
  for (const FragmentRef* f : small) {
    auto at = storage::StorageUrl::parse(f->url);
    if (!at) return abandon(storage::to_tavro_error(std::move(at.error())));
    auto handle = storage::ObjectStoreHandle::resolve(store.registry(), *at);
    if (!handle) return abandon(storage::to_tavro_error(std::move(handle.error())));
    auto batches = storage::read_parquet_table(store.parquet(), *handle);
    if (!batches) return abandon(storage::to_tavro_error(std::move(batches.error())));
    for (const auto& batch : *batches) {
      if (!writer) {
        schema = batch.schema();
        auto opened = store.open_parquet_writer(*url, schema);
        if (!opened) return abandon(std::move(opened.error()));
        writer = std::move(*opened);
      }
      if (auto st = write_live_rows(*writer, schema, batch, mask->get(), f->version, merged_rows);
          !st)
        return abandon(std::move(st.error()));
    }
  }
  std::vector<FragmentRef> fragments;
  for (const auto& f : parent.fragments)
    if (f.rows >= policy.target_rows) fragments.push_back(f);
  if (writer) {
    auto closed = writer->close();
    if (!closed) return abandon(storage::to_tavro_error(std::move(closed.error())));
    auto written = written_fragment(store, *url, number, *closed);
    if (!written) return abandon(std::move(written.error()));
    fragments.push_back(std::move(*written));
  }
  failpoint(failpoints::kAfterMergeWrite);

  // The mask is carried whole: its entries are dead through versions below
  // this one, so they hide nothing of the merged fragment, and still hide
  // what they hid in the fragments carried as they are.
  if (!(*mask)->empty()) {
    if (auto ref = write_version_deletes(*version, store.parquet(), **mask); !ref)
      return abandon(std::move(ref.error()));
  }
  // The same rows as the parent's: what produced them is unchanged.
  VersionContents contents{parent.delta,     std::move(fragments), parent.segments,
                           parent.live_rows, (*mask)->size(),      "fragment_merge"};
  if (auto st = publish_version(store, version, row, std::move(contents), kTarget); !st)
    return abandon(std::move(st.error()));
  log::info(kTarget, "merge: small fragments merged into one",
            {{"table", row.table_name},
             {"version", number},
             {"fragments", static_cast<std::int64_t>(small.size())},
             {"rows", static_cast<std::int64_t>(merged_rows)}});
  return number;
}

}  // namespace tavro::store
