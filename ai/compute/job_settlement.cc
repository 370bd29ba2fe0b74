#include "ai/compute/job_settlement.h"

#include "db/catalog/lease.h"

namespace tavro::compute {

Result<std::optional<catalog::JobRow>> settle_job(const ComputeContext& context,
                                                  const catalog::JobRow& job) {
  auto timing = catalog::lease_timing_from_config(context.config->lease);
  if (!timing) return fail(std::move(timing.error()));
  if (job.status != catalog::job_status_text(catalog::JobStatus::Running)) return std::nullopt;
  const catalog::JobsRepo jobs(context.catalog);
  auto settled = jobs.settle_job(job.job_id, timing->duration);
  if (!settled) return fail(std::move(settled.error()));
  if (settled->empty()) return std::nullopt;
  // The settle statements return the columns they decide on; the reader
  // reports the whole row, read back as the catalog now holds it, under the
  // tenancy it read the job with.
  auto row = jobs.get_job(job.job_id);
  if (!row) return fail(std::move(row.error()));
  return std::move(*row);
}

}  // namespace tavro::compute
