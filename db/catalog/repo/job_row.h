#pragma once

// One jobs row as every reader receives it. Only the tenant and the ranks
// are checked while the row is read; status, kind, execution and the JSON
// columns are handed on unchecked for their readers to refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/rows.h"

namespace tavro::catalog {

// The column list of every statement that returns whole job rows.
inline constexpr std::string_view kJobRowColumns =
    "job_id, kind, tenant_id, status, execution, spec, partial_result, result, error, "
    "progress_rows_done, progress_rows_total, progress_phase, cancel_requested, model_ref, "
    "output_model_id, model_source, claimed_by, ranks, attempts, releases, lease_expires_at, "
    "priority, claimable, acceleration_report, training_set_ref, training_set_location, "
    "created_at, updated_at";

struct JobRow {
  std::string job_id;
  std::string kind;
  std::optional<TenantId> tenant;
  std::string status;
  std::string execution;
  std::string spec;
  std::optional<std::string> partial_result;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<std::int64_t> progress_rows_done;
  std::optional<std::int64_t> progress_rows_total;
  std::optional<std::string> progress_phase;
  bool cancel_requested = false;
  std::optional<std::string> model_ref;
  std::optional<std::string> output_model_id;
  std::optional<std::string> model_source;
  std::optional<std::string> claimed_by;
  std::optional<std::vector<std::string>> ranks;
  std::int32_t attempts = 0;
  std::int32_t releases = 0;
  std::optional<std::string> lease_expires_at;
  std::int32_t priority = 0;
  bool claimable = false;
  std::optional<std::string> acceleration_report;
  std::optional<std::string> training_set_ref;
  std::optional<std::string> training_set_location;
  std::string created_at;
  std::string updated_at;

  [[nodiscard]] static BResult<JobRow> decode(const CatalogRow& row);
};

}  // namespace tavro::catalog
