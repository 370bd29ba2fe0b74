#pragma once

// One row of result_table_versions as every reader receives it, and the
// three columns a missed guarded version write re-reads to explain itself.
// Statuses, stamps and tenant texts are carried as stored.

#include <cstdint>
#include <optional>
#include <string>

#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/rows.h"

namespace tavro::catalog {

struct VersionRow {
  std::string table_name;
  std::int64_t version = 0;
  std::optional<std::int64_t> parent_version;  // none for a table's first version
  std::string status;
  std::string manifest_path;
  std::optional<std::string> identity;
  // A negative stored count reads as 0.
  std::optional<std::uint64_t> live_rows;
  std::optional<std::uint64_t> masked_rows;
  std::optional<std::string> writer_id;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> tenant_id;
  std::string created_at;
  std::optional<std::string> completed_at;

  [[nodiscard]] static BResult<VersionRow> decode(const CatalogRow& row);
};

struct VersionProbe {
  std::optional<std::string> tenant_id;
  std::string status;
  std::optional<std::string> writer_id;

  [[nodiscard]] static BResult<VersionProbe> decode(const CatalogRow& row);
};

}  // namespace tavro::catalog
