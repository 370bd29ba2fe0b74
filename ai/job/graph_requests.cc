#include "ai/job/nested_records.h"

namespace tavro::job::detail {

namespace {

constexpr VariantShape kEdgeSourceRefShapes[] = {{"NeighborGraph", "struct variant"},
                                                 {"Registered", "struct variant"}};
constexpr VariantShape kPropagationOutputShapes[] = {
    {"Final"}, {"JumpingKnowledge"}, {"WeightedSum", "struct variant"}};
constexpr VariantShape kAsofToleranceShapes[] = {{"Duration", "newtype variant"},
                                                 {"Steps", "newtype variant"}};
constexpr VariantShape kAsofTieBreakShapes[] = {{"ByColumnDesc", "newtype variant"}, {"Error"}};

Read<EdgeSourceRef> read_edge_source(SpecReader& r, const Value& v) {
  auto got = r.variant(v, kEdgeSourceRefShapes);
  if (!got) return refuse(got.error());
  if (got->index == 0) {
    NeighborGraphEdges out;
    const Field fields[] = {r.required("table_name", out.table_name, text)};
    auto d = r.inside("NeighborGraph", [&] {
      return r.record(*got->content, fields, "struct variant EdgeSourceRef::NeighborGraph",
                      "struct variant EdgeSourceRef::NeighborGraph with 1 element");
    });
    if (!d) return refuse(d.error());
    return EdgeSourceRef{out};
  }
  RegisteredEdges out;
  const Field fields[] = {
      r.required("source_id", out.source_id, text),
      r.required("src_column", out.src_column, text),
      r.required("dst_column", out.dst_column, text),
      r.optional("type_column", out.type_column, text),
      r.optional("weight_column", out.weight_column, text),
      r.optional("as_of_column", out.as_of_column, text),
  };
  auto d = r.inside("Registered", [&] {
    return r.record(*got->content, fields, "struct variant EdgeSourceRef::Registered",
                    "struct variant EdgeSourceRef::Registered with 6 elements");
  });
  if (!d) return refuse(d.error());
  return EdgeSourceRef{out};
}

Read<PropagationOutput> read_propagation_output(SpecReader& r, const Value& v) {
  auto got = r.variant(v, kPropagationOutputShapes);
  if (!got) return refuse(got.error());
  PropagationOutput out{static_cast<PropagationOutput::Kind>(got->index), {}};
  if (out.kind != PropagationOutput::Kind::WeightedSum) return out;
  const Field fields[] = {
      r.required("weights", out.weights, [&r](const Value& x) { return f64_list(r, x); })};
  auto d = r.inside("WeightedSum", [&] {
    return r.record(*got->content, fields, "struct variant PropagationOutput::WeightedSum",
                    "struct variant PropagationOutput::WeightedSum with 1 element");
  });
  if (!d) return refuse(d.error());
  return out;
}

Read<AsofKey> read_asof_key(SpecReader& r, const Value& v) {
  AsofKey out;
  const Field fields[] = {
      r.required("by", out.by, [&r](const Value& x) { return text_list(r, x); }),
      r.required("time", out.time, text)};
  if (auto d = r.record(v, fields, "struct AsofKey", "struct AsofKey with 2 elements"); !d)
    return refuse(d.error());
  return out;
}

Read<AsofTolerance> read_asof_tolerance(SpecReader& r, const Value& v) {
  auto got = r.variant(v, kAsofToleranceShapes);
  if (!got) return refuse(got.error());
  auto n = r.inside(kAsofToleranceNames[got->index], [&] { return i64(*got->content); });
  if (!n) return refuse(n.error());
  return AsofTolerance{static_cast<AsofTolerance::Kind>(got->index), *n};
}

Read<AsofTieBreak> read_asof_tie_break(SpecReader& r, const Value& v) {
  auto got = r.variant(v, kAsofTieBreakShapes);
  if (!got) return refuse(got.error());
  if (got->index == 1) return AsofTieBreak{AsofTieBreak::Kind::Error, {}};
  auto column = r.inside("ByColumnDesc", [&] { return text(*got->content); });
  if (!column) return refuse(column.error());
  return AsofTieBreak{AsofTieBreak::Kind::ByColumnDesc, *column};
}

void write_edge_source(store::JsonWriter& w, const EdgeSourceRef& e) {
  begin_variant(w, kEdgeSourceRefNames[e.value.index()]);
  w.begin_object();
  if (const auto* g = std::get_if<NeighborGraphEdges>(&e.value)) {
    w.member_string("table_name", g->table_name);
  } else {
    const auto& s = std::get<RegisteredEdges>(e.value);
    w.member_string("source_id", s.source_id);
    w.member_string("src_column", s.src_column);
    w.member_string("dst_column", s.dst_column);
    w.member_optional_string("type_column", s.type_column);
    w.member_optional_string("weight_column", s.weight_column);
    w.member_optional_string("as_of_column", s.as_of_column);
  }
  w.end_object();
  end_variant(w);
}

void write_propagation_output(store::JsonWriter& w, const PropagationOutput& o) {
  auto name = value_name(o.kind, kPropagationOutputNames);
  if (o.kind != PropagationOutput::Kind::WeightedSum) return w.string(name);
  begin_variant(w, name);
  w.begin_object();
  w.member_f64_list("weights", o.weights);
  w.end_object();
  end_variant(w);
}

void write_asof_key(store::JsonWriter& w, const AsofKey& k) {
  w.begin_object();
  w.member_string_list("by", k.by);
  w.member_string("time", k.time);
  w.end_object();
}

}  // namespace

Read<PropagateRequest> read_propagate_request(SpecReader& r, const Value& v) {
  PropagateRequest q;
  const Field fields[] = {
      r.required("source_id", q.source_id, text),
      r.optional("embedding_table", q.embedding_table, text),
      r.required("edge_source", q.edge_source,
                 [&r](const Value& x) { return read_edge_source(r, x); }),
      r.required("direction", q.direction, r.unit_of<EdgeDirection>(kEdgeDirectionNames)),
      r.required("hops", q.hops, u64),
      r.required("hop_cap", q.hop_cap, u64),
      r.required("weighting", q.weighting, r.unit_of<EdgeWeighting>(kEdgeWeightingNames)),
      r.required("alpha", q.alpha, f64),
      r.required("output", q.output,
                 [&r](const Value& x) { return read_propagation_output(r, x); }),
  };
  if (auto d =
          r.record(v, fields, "struct PropagateRequest", "struct PropagateRequest with 9 elements");
      !d)
    return refuse(d.error());
  return q;
}

Read<StructureRequest> read_structure_request(SpecReader& r, const Value& v) {
  StructureRequest q;
  const Field fields[] = {
      r.required("source_id", q.source_id, text),
      r.optional("key_column", q.key_column, text),
      r.required("edge_source", q.edge_source,
                 [&r](const Value& x) { return read_edge_source(r, x); }),
      r.required("direction", q.direction, r.unit_of<EdgeDirection>(kEdgeDirectionNames)),
      r.required("weighting", q.weighting, r.unit_of<EdgeWeighting>(kEdgeWeightingNames)),
      r.required("dimensions", q.dimensions, u64),
      r.required("weights", q.weights, [&r](const Value& x) { return f64_list(r, x); }),
      r.required("beta", q.beta, f64),
      r.required("sparsity", q.sparsity, f64),
      r.required("seed", q.seed, u64),
      r.required("hop_cap", q.hop_cap, u64),
  };
  if (auto d = r.record(v, fields, "struct StructureRequest",
                        "struct StructureRequest with 11 elements");
      !d)
    return refuse(d.error());
  return q;
}

Read<AsofJoinSpec> read_asof_join_spec(SpecReader& r, const Value& v) {
  AsofJoinSpec s;
  auto key = [&r](const Value& x) { return read_asof_key(r, x); };
  const Field fields[] = {
      r.required("left", s.left, key),
      r.required("right", s.right, key),
      r.required("direction", s.direction, r.unit_of<AsofDirection>(kAsofDirectionNames)),
      r.required("boundary", s.boundary, r.unit_of<AsofBoundary>(kAsofBoundaryNames)),
      r.optional("tolerance", s.tolerance,
                 [&r](const Value& x) { return read_asof_tolerance(r, x); }),
      r.required("tie_break", s.tie_break,
                 [&r](const Value& x) { return read_asof_tie_break(r, x); }),
      r.required("project", s.project, [&r](const Value& x) { return text_list(r, x); }),
  };
  if (auto d = r.record(v, fields, "struct AsofJoinSpec", "struct AsofJoinSpec with 7 elements");
      !d)
    return refuse(d.error());
  return s;
}

void write_propagate_request(store::JsonWriter& w, const PropagateRequest& q) {
  w.begin_object();
  w.member_string("source_id", q.source_id);
  w.member_optional_string("embedding_table", q.embedding_table);
  w.key("edge_source");
  write_edge_source(w, q.edge_source);
  w.member_string("direction", value_name(q.direction, kEdgeDirectionNames));
  w.member_u64("hops", q.hops);
  w.member_u64("hop_cap", q.hop_cap);
  w.member_string("weighting", value_name(q.weighting, kEdgeWeightingNames));
  w.member_f64("alpha", q.alpha);
  w.key("output");
  write_propagation_output(w, q.output);
  w.end_object();
}

void write_structure_request(store::JsonWriter& w, const StructureRequest& q) {
  w.begin_object();
  w.member_string("source_id", q.source_id);
  w.member_optional_string("key_column", q.key_column);
  w.key("edge_source");
  write_edge_source(w, q.edge_source);
  w.member_string("direction", value_name(q.direction, kEdgeDirectionNames));
  w.member_string("weighting", value_name(q.weighting, kEdgeWeightingNames));
  w.member_u64("dimensions", q.dimensions);
  w.member_f64_list("weights", q.weights);
  w.member_f64("beta", q.beta);
  w.member_f64("sparsity", q.sparsity);
  w.member_u64("seed", q.seed);
  w.member_u64("hop_cap", q.hop_cap);
  w.end_object();
}

void write_asof_join_spec(store::JsonWriter& w, const AsofJoinSpec& s) {
  w.begin_object();
  w.key("left");
  write_asof_key(w, s.left);
  w.key("right");
  write_asof_key(w, s.right);
  w.member_string("direction", value_name(s.direction, kAsofDirectionNames));
  w.member_string("boundary", value_name(s.boundary, kAsofBoundaryNames));
  w.key("tolerance");
  if (s.tolerance) {
    begin_variant(w, value_name(s.tolerance->kind, kAsofToleranceNames));
    w.i64(s.tolerance->value);
    end_variant(w);
  } else {
    w.null();
  }
  w.key("tie_break");
  if (s.tie_break.kind == AsofTieBreak::Kind::Error) {
    w.string(value_name(s.tie_break.kind, kAsofTieBreakNames));
  } else {
    begin_variant(w, value_name(s.tie_break.kind, kAsofTieBreakNames));
    w.string(s.tie_break.column);
    end_variant(w);
  }
  w.member_string_list("project", s.project);
  w.end_object();
}

}  // namespace tavro::job::detail
