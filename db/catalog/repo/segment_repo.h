#pragma once

// The repository over index_segments: one row per vector-index segment of a
// result table (of its first build, or of one version). A segment is
// recorded only while its writer still holds the building table (or
// version), and the guarded row stays locked until the recording commits, so
// a writer whose row was taken over never records a segment after the
// takeover. Writers propose segment numbers; a taken number answers false.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/repo/guard_miss.h"
#include "db/catalog/tenant_catalog.h"

namespace tavro::catalog {

struct SegmentRow {
  std::int32_t segment_id = 0;
  std::string index_path;
  std::int32_t row_count = 0;
  std::optional<std::int64_t> version;

  [[nodiscard]] static BResult<SegmentRow> decode(const CatalogRow& row);
};

class SegmentRepo {
 public:
  // after_guard runs between the guard read and the insert of the guarded
  // inserts, on the inserting transaction's thread (tests widen the race
  // window with it); empty in production.
  explicit SegmentRepo(TenantCatalog catalog, std::function<void()> after_guard = {})
      : catalog_(std::move(catalog)), after_guard_(std::move(after_guard)) {}

  [[nodiscard]] Result<std::optional<std::int32_t>> next_segment_id(std::string_view table) const;

  // Records a segment of the first build under the building table's guard;
  // false when the table already has that segment number.
  [[nodiscard]] Result<bool> insert_segment(const BuildingRowRef& guard, std::int64_t segment_id,
                                            std::string_view index_path,
                                            std::int64_t row_count) const;
  // Records a segment of a building version of a ready table.
  [[nodiscard]] Result<bool> insert_segment_for_version(const VersionGuardKey& key,
                                                        std::int64_t segment_id,
                                                        std::string_view index_path,
                                                        std::int64_t row_count) const;

  [[nodiscard]] Result<std::vector<SegmentRow>> list_segments(std::string_view table) const;
  [[nodiscard]] Result<std::vector<SegmentRow>> list_unversioned_segments(
      std::string_view table) const;
  [[nodiscard]] Result<std::vector<SegmentRow>> list_segments_for_version(
      std::string_view table, std::int64_t version) const;

  // Every segment row of the table, only while the guard still owns it.
  [[nodiscard]] Result<std::uint64_t> delete_segments(const BuildingRowRef& guard) const;
  [[nodiscard]] Result<std::uint64_t> delete_version_segments(std::string_view table,
                                                              std::int64_t version) const;
  [[nodiscard]] Result<std::uint64_t> delete_segment(std::string_view table,
                                                     std::int64_t segment_id) const;

 private:
  [[nodiscard]] Result<std::vector<SegmentRow>> list(std::string_view sql, CatalogArgs args) const;
  TenantCatalog catalog_;
  std::function<void()> after_guard_;
};

}  // namespace tavro::catalog
