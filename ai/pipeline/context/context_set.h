#pragma once

// One context-set request and what its assembly answers. A context set is
// the group of rows of a registered source chosen for one target row: its
// nearest rows in an embedding table of the source, the rows reached over
// declared edges from the target, or both. The request-side gather carries
// its hop cap; the form recorded with a materialised table does not, its
// hops being the effective count already (record_candidate_source).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/pipeline/graph/graph_neighbourhood.h"
#include "db/store/manifest/descriptor.h"
#include "platform/arrow/arrow.h"

namespace tavro::pipeline::context {

using SetAggregator = store::ContextAggregator;

struct ContextCandidateSource {
  // No member initialisers: the first alternative must be default
  // constructible while the enclosing record is still incomplete.
  struct Ann {
    std::uint64_t k;
  };
  struct Edges {
    graph::EdgeGather gather;
  };
  struct Hybrid {
    std::uint64_t ann_k = 0;
    graph::EdgeGather gather;
    store::CandidateMerge merge = store::CandidateMerge::Union;
  };
  std::variant<Ann, Edges, Hybrid> value;

  // "ann", "edges" or "hybrid".
  std::string_view label() const;
};

// The reserved column the split and hydration scans add: the source's key
// column as text.
inline constexpr std::string_view kContextKey = "_context_key";

// The fixed encoder id of a materialised context-set table.
inline constexpr std::string_view kContextSetEncoder = "tavro:context-set";

struct ContextSetRequest {
  ContextCandidateSource candidate_source;
  std::string source_id;
  // The target's embedding: the nearest-neighbour query (not read by Edges).
  std::vector<float> query;
  // Source columns to hydrate, in order; empty: no hydration.
  std::vector<std::string> value_columns;
  // None: the source's ready embedding table.
  std::optional<std::string> embedding_table;
  // The target's own row key; the anchor of an edge gather.
  std::optional<std::string> exclude_key;
  // One SQL boolean expression over the source's columns.
  std::optional<std::string> split;
  bool exclude_self = true;
  SetAggregator aggregator = SetAggregator::Mean;

  // The request a recorded context-set table was produced by, for its
  // materialisation again: no query and no target key (the materialisation
  // sets both per target).
  static ContextSetRequest from_descriptor(const store::ProducingDescriptor::ContextSet& recorded);
};

struct AssembledContext {
  // In pooled order after exclusion, split and truncation.
  std::vector<std::string> keys;
  // One row a batch, the value columns in request order, in key order.
  std::vector<arrow::RecordBatch> rows;
  // None without keys or when the aggregate is null.
  std::optional<std::vector<float>> vector;
  std::uint64_t key_count = 0;
  std::string source;  // "ann", "edges" or "hybrid"
};

// The engine aggregate of an aggregator: "vector_mean", "vector_sum",
// "vector_max".
std::string_view aggregate_function(SetAggregator aggregator);

// The gather as recorded with a materialised table: hops 1 for 0, else the
// smaller of hops and the cap (counted as at least 1); the cap itself is
// not recorded.
store::ContextEdgeGather record_edge_gather(const graph::EdgeGather& gather);
store::ContextCandidateSource record_candidate_source(const ContextCandidateSource& source);
// A recorded gather back in request form, walking exactly the recorded hops.
graph::EdgeGather gather_from_recorded(const store::ContextEdgeGather& recorded);
// A gather as the wire gives it, with the wire's hop cap of 3.
graph::EdgeGather gather_from_wire_record(const store::ContextEdgeGather& wire);

}  // namespace tavro::pipeline::context
