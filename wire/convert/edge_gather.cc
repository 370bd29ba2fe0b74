#include <bit>
#include <utility>

#include "wire/convert/conversions.h"

namespace tavro::wire {

WireResult<std::optional<store::ContextEdgeGather>> edge_gather_from_wire(
    std::optional<v1::EdgeGather> gather) {
  if (!gather) return std::nullopt;
  auto& g = *gather;
  if (g.edge_source().empty())
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "edge gather carries no edge_source"));
  store::EdgeDirection direction;
  switch (static_cast<int>(g.direction())) {
    case 0:
    case 1: direction = store::EdgeDirection::Out; break;
    case 2: direction = store::EdgeDirection::In; break;
    case 3: direction = store::EdgeDirection::Undirected; break;
    default:
      return std::unexpected(
          grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown edge direction"));
  }
  store::EdgeSourceBinding::Registered source;
  source.source_id = std::move(*g.mutable_edge_source());
  source.src_column = std::move(*g.mutable_src_column());
  source.dst_column = std::move(*g.mutable_dst_column());
  if (g.has_type_column()) source.type_column = std::move(*g.mutable_type_column());
  if (g.has_weight_column()) source.weight_column = std::move(*g.mutable_weight_column());
  store::ContextEdgeGather out;
  out.edge_source.value = std::move(source);
  out.hops = g.hops() == 0 ? 1 : g.hops();
  if (g.has_fanout()) out.fanout = g.fanout();
  out.direction = direction;
  if (g.edge_types_size() > 0) {
    std::vector<std::string> types;
    for (auto& t : *g.mutable_edge_types()) types.push_back(std::move(t));
    out.edge_types = std::move(types);
  }
  if (g.has_min_weight()) out.min_weight_bits = std::bit_cast<std::uint64_t>(g.min_weight());
  return out;
}

}  // namespace tavro::wire
