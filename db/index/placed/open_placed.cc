// Opening a table version's index under placement: the segments placement
// keeps here are loaded (a failure ends the opening: a placed table is
// never searched partially), the others described with their owners.

#include <fmt/format.h>

#include "db/index/placed/placed_index.h"
#include "db/index/table_search.h"
#include "db/store/result_store.h"

namespace tavro::index {

Result<OpenedTableIndex> open_placed_table_index(const store::ResultStore& store,
                                                 const catalog::ResultTableRow& row,
                                                 std::optional<std::int64_t> version,
                                                 const SearchPlacement& placement) {
  auto local_only = [&]() -> Result<OpenedTableIndex> {
    auto index = open_table_index(store, row, version);
    if (!index) return fail(std::move(index.error()));
    return OpenedTableIndex{std::move(*index), nullptr};
  };
  if (!placement.placement) return local_only();
  auto selection = store.resolve_segments(row.table_name, version);
  if (!selection) return fail(std::move(selection.error()));
  if (selection->segments.empty()) return OpenedTableIndex{};
  std::vector<std::int64_t> ids;
  for (const auto& s : selection->segments) ids.push_back(s.segment_id);
  auto owners = placement.placement->plan(row.table_name, ids);
  if (!owners) return fail(std::move(owners.error()));
  if (owners->size() != ids.size())
    return fail(TavroError::other(
        fmt::format("placement returned {} owner lists for {} segments of table '{}' "
                    "(SegmentPlacement::plan must return exactly one entry per requested segment)",
                    owners->size(), ids.size(), row.table_name)));
  if (std::all_of(owners->begin(), owners->end(), [](const OwnerList& o) { return o.empty(); }))
    return local_only();
  const config::StoragePrecision precision =
      row.storage_precision.value_or(config::StoragePrecision::F32);
  std::vector<PlacedSegmentEntry> entries;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const store::SegmentLocation& seg = selection->segments[i];
    if (!(*owners)[i].empty()) {
      entries.push_back(PlacedSegmentEntry::of(
          RemoteSegment{(*owners)[i], seg.url.text(), seg.segment_id, seg.version, seg.row_count}));
      continue;
    }
    auto loaded = store.index_files().fetch_segment(
        seg.url, [&](const std::filesystem::path& base) -> Result<AnnSidecar> {
          return load_ann_sidecar(base, store.ann(), precision);
        });
    if (!loaded)
      return fail(TavroError::Unavailable{
          fmt::format("segment {}/{}", row.table_name, seg.segment_id),
          fmt::format("local load failed on a placed table: {}", loaded.error().display())});
    entries.push_back(PlacedSegmentEntry::of(LocalSegment{
        seg.segment_id, seg.version, std::make_shared<const AnnSidecar>(std::move(*loaded))}));
  }
  std::optional<std::uint64_t> width;
  if (row.dimensions && *row.dimensions > 0) width = static_cast<std::uint64_t>(*row.dimensions);
  auto placed = PlacedIndex::create(selection->version, std::move(entries), selection->mask,
                                    row.table_name, precision, width, placement.peers);
  if (!placed) return fail(std::move(placed.error()));
  return OpenedTableIndex{nullptr, std::move(*placed)};
}

}  // namespace tavro::index
