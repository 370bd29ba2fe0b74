#include "ai/pipeline/context/context_set.h"

#include <algorithm>
#include <bit>

#include "base/overloaded.h"

namespace tavro::pipeline::context {
namespace {

constexpr std::uint64_t kWireHopCap = 3;

graph::EdgeGather gather_of(const store::ContextEdgeGather& g, std::uint64_t hop_cap) {
  graph::EdgeGather out;
  out.edge_source = g.edge_source;
  out.hops = g.hops;
  out.hop_cap = hop_cap;
  out.fanout = g.fanout;
  out.direction = g.direction;
  out.edge_types = g.edge_types;
  if (g.min_weight_bits) out.min_weight = std::bit_cast<double>(*g.min_weight_bits);
  out.as_of = g.as_of;
  return out;
}

}  // namespace

std::string_view ContextCandidateSource::label() const {
  return std::visit(overloaded{[](const Ann&) { return std::string_view("ann"); },
                               [](const Edges&) { return std::string_view("edges"); },
                               [](const Hybrid&) { return std::string_view("hybrid"); }},
                    value);
}

std::string_view aggregate_function(SetAggregator aggregator) {
  switch (aggregator) {
    case SetAggregator::Sum: return "vector_sum";
    case SetAggregator::Max: return "vector_max";
    case SetAggregator::Mean: break;
  }
  return "vector_mean";
}

store::ContextEdgeGather record_edge_gather(const graph::EdgeGather& gather) {
  store::ContextEdgeGather out;
  out.edge_source = gather.edge_source;
  out.hops = graph::effective_hops(gather);
  out.fanout = gather.fanout;
  out.direction = gather.direction;
  out.edge_types = gather.edge_types;
  if (gather.min_weight) out.min_weight_bits = std::bit_cast<std::uint64_t>(*gather.min_weight);
  out.as_of = gather.as_of;
  return out;
}

store::ContextCandidateSource record_candidate_source(const ContextCandidateSource& source) {
  using R = store::ContextCandidateSource;
  return std::visit(overloaded{
                        [](const ContextCandidateSource::Ann& a) { return R{R::Ann{a.k}}; },
                        [](const ContextCandidateSource::Edges& e) {
                          return R{R::Edges{record_edge_gather(e.gather)}};
                        },
                        [](const ContextCandidateSource::Hybrid& h) {
                          return R{R::Hybrid{h.ann_k, record_edge_gather(h.gather), h.merge}};
                        },
                    },
                    source.value);
}

graph::EdgeGather gather_from_recorded(const store::ContextEdgeGather& recorded) {
  return gather_of(recorded, std::max<std::uint64_t>(recorded.hops, 1));
}

graph::EdgeGather gather_from_wire_record(const store::ContextEdgeGather& wire) {
  return gather_of(wire, kWireHopCap);
}

ContextSetRequest ContextSetRequest::from_descriptor(
    const store::ProducingDescriptor::ContextSet& recorded) {
  using S = ContextCandidateSource;
  ContextSetRequest out;
  out.candidate_source =
      std::visit(overloaded{
                     [](const store::ContextCandidateSource::Ann& a) { return S{S::Ann{a.k}}; },
                     [](const store::ContextCandidateSource::Edges& e) {
                       return S{S::Edges{gather_from_recorded(e.gather)}};
                     },
                     [](const store::ContextCandidateSource::Hybrid& h) {
                       return S{S::Hybrid{h.ann_k, gather_from_recorded(h.gather), h.merge}};
                     },
                 },
                 recorded.candidate_source.value);
  out.source_id = recorded.source_id;
  out.value_columns = recorded.value_columns;
  out.embedding_table = recorded.embedding_table;
  out.split = recorded.split;
  out.exclude_self = recorded.exclude_self;
  out.aggregator = recorded.aggregator;
  return out;
}

}  // namespace tavro::pipeline::context
