#pragma once

// The one place where a compute job's work starts: one cancellation check
// against the job's row, then exactly one kind step, whose table (and cache
// outcome) becomes the job's result. The executor records nothing in the
// jobs row; its caller does, under the lease it holds.
//
// The as-of join, the lexical index build and the graph pipelines (the
// neighbour graph, propagation, structure embeddings) run under the tenant
// current when the step starts, whatever the session's binding does
// meanwhile. An embedding job generates its table with the context's model
// cache; the infer kind runs in the caller's scope as it is.

#include <memory>

#include "ai/compute/inline_run.h"

namespace tavro::compute {

[[nodiscard]] Result<job::JobResult> execute_compute_spec(const ComputeContext& context,
                                                          const job::ComputeSpec& spec,
                                                          const JobContext& job);

}  // namespace tavro::compute
