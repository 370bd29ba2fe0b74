#pragma once

// What a reader of one job runs before it reports the job: a running job
// whose holder vanished (a worker whose lease ran out, an inline run whose
// instance stopped heartbeating) is moved on as due, back to the queue or
// to failed, and the reader reports the settled row instead of its stale
// copy. Any number of readers may settle one job at once; the guarded
// updates let exactly one of them change it.

#include <optional>

#include "ai/compute/compute_context.h"
#include "db/catalog/repo/job_row.h"

namespace tavro::compute {

// The row as settled, or none when nothing was due (the caller keeps its
// own). A row that is not running costs no catalog access.
[[nodiscard]] Result<std::optional<catalog::JobRow>> settle_job(const ComputeContext& context,
                                                                const catalog::JobRow& job);

}  // namespace tavro::compute
