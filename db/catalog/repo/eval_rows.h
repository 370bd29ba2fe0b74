#pragma once

// The rows of evaluation runs: the run record as bound by its insert, and
// one per-query row of a run. JSON texts are carried as stored.

#include <cstdint>
#include <optional>
#include <string>

#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/rows.h"

namespace tavro::catalog {

struct EvalRunRow {
  std::string run_id;
  std::string eval_type;
  std::optional<std::string> model_id;
  std::string source_id;
  std::string golden_source;
  std::optional<std::int32_t> k;
  std::string metrics;  // JSON
  std::string status = "completed";
  std::string created_at;  // catalog stamp
};

struct EvalPerQueryRow {
  std::string eval_run_id;
  std::string query_id;
  std::string cohorts = "{}";  // JSON object
  std::string metrics;         // JSON
  [[nodiscard]] static BResult<EvalPerQueryRow> decode(const CatalogRow& row);
  bool operator==(const EvalPerQueryRow&) const = default;
};

}  // namespace tavro::catalog
