#include "db/catalog/repo/version_row.h"

#include <algorithm>

#include "db/catalog/backend/row_reader.h"

namespace tavro::catalog {
namespace {

std::optional<std::uint64_t> count_of(std::optional<std::int32_t> stored) {
  if (!stored) return std::nullopt;
  return static_cast<std::uint64_t>(std::max(*stored, 0));
}

}  // namespace

BResult<VersionRow> VersionRow::decode(const CatalogRow& row) {
  VersionRow v;
  std::optional<std::int32_t> live, masked;
  RowReader in(row);
  in.text("table_name", v.table_name)
      .i64("version", v.version)
      .opt_i64("parent_version", v.parent_version)
      .text("status", v.status)
      .text("manifest_path", v.manifest_path)
      .opt_text("identity", v.identity)
      .opt_i32("live_rows", live)
      .opt_i32("masked_rows", masked)
      .opt_text("writer_id", v.writer_id)
      .opt_text("lease_expires_at", v.lease_expires_at)
      .opt_text("tenant_id", v.tenant_id)
      .text("created_at", v.created_at)
      .opt_text("completed_at", v.completed_at);
  if (!in.ok()) return bfail(in.status().error());
  v.live_rows = count_of(live);
  v.masked_rows = count_of(masked);
  return v;
}

BResult<VersionProbe> VersionProbe::decode(const CatalogRow& row) {
  VersionProbe p;
  RowReader in(row);
  in.opt_text("tenant_id", p.tenant_id).text("status", p.status).opt_text("writer_id", p.writer_id);
  if (!in.ok()) return bfail(in.status().error());
  return p;
}

}  // namespace tavro::catalog
