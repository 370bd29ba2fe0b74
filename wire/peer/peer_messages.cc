#include "wire/peer/peer_messages.h"

#include "tavro/v1/peer.pb.h"

namespace tavro::wire {

namespace pb = v1::peer;

namespace {

void hits_to_wire(const std::vector<index::SegmentHit>& in,
                  google::protobuf::RepeatedPtrField<pb::Hit>& out) {
  out.Reserve(static_cast<int>(in.size()));
  for (const auto& h : in) {
    pb::Hit* hit = out.Add();
    hit->set_row_id(h.row_id);
    hit->set_distance(h.distance);
  }
}

std::vector<index::SegmentHit> hits_from_wire(
    const google::protobuf::RepeatedPtrField<pb::Hit>& in) {
  std::vector<index::SegmentHit> out;
  out.reserve(static_cast<std::size_t>(in.size()));
  for (const auto& h : in) out.push_back(index::SegmentHit{h.row_id(), h.distance()});
  return out;
}

}  // namespace

void to_wire(const index::SegmentSearchRequest& in, pb::SegmentSearchRequest& out) {
  out.set_table_name(in.table_name);
  for (std::int64_t id : in.segment_ids) out.add_segment_ids(static_cast<std::uint64_t>(id));
  out.set_storage_precision(
      static_cast<pb::StoragePrecision>(index::wire_precision(in.storage_precision)));
  out.mutable_query()->Add(in.query.begin(), in.query.end());
  out.set_width(in.width);
  out.set_phase(static_cast<pb::SegmentSearchPhase>(in.phase));
  if (in.version) out.set_version(static_cast<std::uint64_t>(*in.version));
  if (in.admitted) {
    auto* admitted = out.mutable_admitted();
    admitted->mutable_row_ids()->Reserve(static_cast<int>(in.admitted->size()));
    for (const auto& id : *in.admitted) admitted->add_row_ids(id);
  }
}

void to_wire(const index::ExactRescoreRequest& in, pb::ExactRescoreRequest& out) {
  out.set_table_name(in.table_name);
  out.set_storage_precision(
      static_cast<pb::StoragePrecision>(index::wire_precision(in.storage_precision)));
  out.mutable_query()->Add(in.query.begin(), in.query.end());
  for (const auto& entry : in.row_ids_by_segment) {
    pb::SegmentRowIds* e = out.add_row_ids_by_segment();
    e->set_segment_id(static_cast<std::uint64_t>(entry.segment_id));
    for (const auto& id : entry.row_ids) e->add_row_ids(id);
  }
  if (in.version) out.set_version(static_cast<std::uint64_t>(*in.version));
}

void to_wire(const index::SegmentSearchResponse& in, pb::SegmentSearchResponse& out) {
  for (const auto& unit : in.units) {
    pb::SegmentUnit* u = out.add_units();
    u->set_segment_id(static_cast<std::uint64_t>(unit.segment_id));
    hits_to_wire(unit.hits, *u->mutable_hits());
  }
}

void to_wire(const index::ExactRescoreResponse& in, pb::ExactRescoreResponse& out) {
  hits_to_wire(in.hits, *out.mutable_hits());
}

index::SegmentSearchResponse from_wire(const pb::SegmentSearchResponse& in) {
  index::SegmentSearchResponse out;
  out.units.reserve(static_cast<std::size_t>(in.units_size()));
  for (const auto& u : in.units())
    out.units.push_back(
        index::SegmentUnit{static_cast<std::int64_t>(u.segment_id()), hits_from_wire(u.hits())});
  return out;
}

index::ExactRescoreResponse from_wire(const pb::ExactRescoreResponse& in) {
  return index::ExactRescoreResponse{hits_from_wire(in.hits())};
}

}  // namespace tavro::wire
