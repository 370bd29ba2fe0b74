#include "db/catalog/repo/job_row.h"

#include <nlohmann/json.hpp>

#include "db/catalog/backend/row_reader.h"

namespace tavro::catalog {

BResult<JobRow> JobRow::decode(const CatalogRow& row) {
  JobRow j;
  std::optional<std::string> tenant, ranks;
  RowReader in(row);
  in.opt_text("tenant_id", tenant)
      .then([&]() -> BResult<void> {
        if (!tenant) return {};
        auto t = parse_tenant_id(*tenant);
        if (!t) return bfail(BackendError::TypeConversion{"tenant_id", t.error().display()});
        j.tenant = *t;
        return {};
      })
      .opt_text("ranks", ranks)
      .then([&]() -> BResult<void> {
        if (!ranks) return {};
        try {
          j.ranks = nlohmann::json::parse(*ranks).get<std::vector<std::string>>();
        } catch (const nlohmann::json::exception& e) {
          return bfail(BackendError::TypeConversion{"ranks", e.what()});
        }
        return {};
      })
      .text("job_id", j.job_id)
      .text("kind", j.kind)
      .text("status", j.status)
      .text("execution", j.execution)
      .text("spec", j.spec)
      .opt_text("partial_result", j.partial_result)
      .opt_text("result", j.result)
      .opt_text("error", j.error)
      .opt_i64("progress_rows_done", j.progress_rows_done)
      .opt_i64("progress_rows_total", j.progress_rows_total)
      .opt_text("progress_phase", j.progress_phase)
      .boolean("cancel_requested", j.cancel_requested)
      .opt_text("model_ref", j.model_ref)
      .opt_text("output_model_id", j.output_model_id)
      .opt_text("model_source", j.model_source)
      .opt_text("claimed_by", j.claimed_by)
      .i32("attempts", j.attempts)
      .i32("releases", j.releases)
      .opt_text("lease_expires_at", j.lease_expires_at)
      .i32("priority", j.priority)
      .boolean("claimable", j.claimable)
      .opt_text("acceleration_report", j.acceleration_report)
      .opt_text("training_set_ref", j.training_set_ref)
      .opt_text("training_set_location", j.training_set_location)
      .text("created_at", j.created_at)
      .text("updated_at", j.updated_at);
  if (!in.ok()) return bfail(in.status().error());
  return j;
}

}  // namespace tavro::catalog
