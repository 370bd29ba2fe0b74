#pragma once

// The context-set request of PipelineService.AssembleContext and its reply.
// The request is checked in this order: "source_id is required", the
// aggregator (0 and 1 mean, 2 sum, 3 max, else "unknown set aggregator"),
// then the edge gather (edge_gather_from_wire's refusals). No edges: Ann
// with k; edges: Edges, or Hybrid with ann_k = k when `hybrid` is set. An
// unset exclude_self means true; the wire cannot name an embedding table.

#include "ai/pipeline/context/context_set.h"
#include "wire/convert/conversions.h"

#include "tavro/v1/pipeline.pb.h"

namespace tavro::wire {

WireResult<pipeline::context::ContextSetRequest> assemble_context_from_wire(
    v1::pipeline::AssembleContextRequest request);

// The keys, their count, the candidate source's label, the aggregate when
// there is one, and the rows as one Arrow IPC stream (absent without rows;
// Internal "batch encode: {}" when they cannot be written).
WireResult<v1::pipeline::AssembleContextResponse> context_set_reply_to_wire(
    pipeline::context::AssembledContext context);

}  // namespace tavro::wire
