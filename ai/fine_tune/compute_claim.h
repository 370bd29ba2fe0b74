#pragma once

// A claimed compute job, run so that its table is never produced twice: a
// table an earlier attempt finished is adopted as the result, one an
// earlier attempt still builds under a live lease makes this attempt back
// off (the claim lapses and the job is reclaimed later), and a dead
// attempt's building table is taken over under a writer id of its own and
// failed. A failed leftover is then dropped: the rerun writes its table
// under the same name.

#include <optional>
#include <string>
#include <variant>

#include "ai/compute/compute_context.h"
#include "ai/fine_tune/worker_control.h"
#include "ai/job/job_result.h"
#include "db/catalog/repo/job_row.h"

namespace tavro::worker {

struct PartialResultDecision {
  struct Adopt {
    job::JobResult result;
  };
  struct MaterializeAnew {
    // The writer id under which a dead attempt's table was taken over.
    std::optional<std::string> took_over_as;
  };
  struct BackOff {};
  std::variant<Adopt, MaterializeAnew, BackOff> value;
};

// "{worker}/reclaim-{uuid}": the writer that takes a dead attempt's table over.
std::string reclaim_writer_id(std::string_view worker_id);

[[nodiscard]] Result<PartialResultDecision> dispatch_partial_result(
    const compute::ComputeContext& context, const catalog::JobRow& row, std::string_view worker_id);

// Runs in the caller's tenant scope (the row's); every outcome is recorded
// in the catalog or left for reclaim.
void run_compute_claim(const compute::ComputeContext& context, const ClaimLoopShared& shared,
                       std::string_view worker_id, const catalog::JobRow& row);

}  // namespace tavro::worker
