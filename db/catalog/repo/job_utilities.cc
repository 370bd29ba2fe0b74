#include "db/catalog/repo/job_utilities.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/catalog/lease/job_status.h"

namespace tavro::catalog {

std::optional<TavroError> job_outcome_error(const JobRow& job) {
  auto status = parse_job_status(job.status);
  if (status == JobStatus::Failed) return TavroError::FineTune{job.error.value_or("job failed")};
  if (status == JobStatus::Cancelled) return TavroError::JobCancelled{job.job_id};
  return std::nullopt;
}

std::optional<std::uint32_t> spec_world_size(std::string_view spec) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(spec);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return 1;
  const nlohmann::json* value = nullptr;
  if (auto it = j.find("world_size"); it != j.end()) {
    value = &*it;
  } else if (auto common = j.find("common"); common != j.end() && common->is_object()) {
    if (auto inner = common->find("world_size"); inner != common->end()) value = &*inner;
  }
  if (!value) return 1;
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value->get<std::uint64_t>());
}

std::uint64_t assembly_backoff_secs(std::uint32_t failures) {
  return failures < 8 ? std::uint64_t{2} << failures : 300;
}

std::string acceleration_report_cas_clause(std::size_t a, std::size_t b) {
  return fmt::format(
      "acceleration_report = CASE WHEN acceleration_report = ${} THEN ${} ELSE acceleration_report "
      "END",
      a, b);
}

}  // namespace tavro::catalog
