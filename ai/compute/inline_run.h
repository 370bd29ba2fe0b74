#pragma once

// A compute job run inside the calling process that leaves the same trace in
// the catalog as one a worker ran: a jobs row is submitted (execution
// "inline"), claimed at once under this instance's id, kept alive by the
// lease keeper while the executor works, and ended completed, failed or
// cancelled. Every terminal write is guarded by the claim (job id, claimer,
// status running, attempt count), so a row that a reader settled meanwhile
// is never overwritten.
//
// A completed run whose completion cannot be written is retried and, failing
// that, recorded as failed with the name of the table it produced: no row
// is left running behind a caller that already has its answer.
//
// The work runs under the caller's tenant scope (db::TenantScope, set by the
// layer that calls down); the row is that tenant's.

#include <memory>
#include <string_view>

#include "ai/compute/compute_context.h"
#include "ai/job/job_result.h"
#include "ai/job/job_spec.h"
#include "base/tavro_error.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/result_table_row.h"

namespace tavro::compute {

// The claimed job, as the executor is told of it.
struct JobContext {
  std::string job_id;
  std::string claimed_by;
  std::int32_t attempts = 0;
};

// JobCancelled when the row asks for cancellation; a read error as it is.
[[nodiscard]] Status ensure_not_cancelled(const catalog::Catalog& catalog, std::string_view job_id);

// Records a failed or cancelled attempt (cancelled when the error is
// JobCancelled); the attempt's own error is what its caller reports,
// whatever this write does.
void record_attempt_failure(const catalog::JobsRepo& jobs, const catalog::JobLease& lease,
                            const TavroError& error);

// The guarded completion, tried again after a failed write. A write that
// never succeeds ends the row failed, naming the table the run produced.
[[nodiscard]] Result<job::JobResult> finish_attempt(const catalog::JobsRepo& jobs,
                                                    const catalog::JobLease& lease,
                                                    job::JobResult result);

[[nodiscard]] Result<job::JobResult> run_now(const ComputeContext& context, job::ComputeSpec spec);

// run_now, insisting on a table result; `operation` prefixes its own errors.
[[nodiscard]] Result<job::TableResult> run_now_table(const ComputeContext& context,
                                                     std::string_view operation,
                                                     job::ComputeSpec spec);

struct ReadBackTable {
  catalog::ResultTableRow row;
  job::CacheOutcome cache_outcome;
};

// run_now_table, then the produced table's catalog row read back.
[[nodiscard]] Result<ReadBackTable> run_now_and_read_table(const ComputeContext& context,
                                                           std::string_view operation,
                                                           job::ComputeSpec spec);

}  // namespace tavro::compute
