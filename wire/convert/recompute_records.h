#pragma once

// The recompute request and its reply. The request conversion checks
// "table is required", then the cascade: 0 (unset) and 1 recompute the
// table alone, 2 also every table derived from it, anything else is
// "unknown cascade". The reply keeps the report's order; an entry whose
// replay reported no cache outcome carries none.

#include <string>

#include "ai/pipeline/recompute/recompute.h"
#include "tavro/v1/pipeline.pb.h"
#include "wire/convert/conversions.h"

namespace tavro::wire {

struct RecomputeArgs {
  std::string table;
  bool cascade = false;
};

WireResult<RecomputeArgs> recompute_from_wire(v1::pipeline::RecomputeRequest request);
v1::pipeline::RecomputeResponse recompute_reply_to_wire(
    const pipeline::recompute::RecomputeReport& report);

}  // namespace tavro::wire
