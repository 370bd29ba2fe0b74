#include "db/store/manifest/descriptor.h"

#include "base/error_cause.h"

#include <array>

#include <fmt/format.h>

namespace tavro::store {

using json::Body;
using json::Context;
using json::Done;
using json::Field;
using json::Read;
using json::refuse;
using json::unit_reader;
using json::Value;

namespace {

constexpr std::array<std::string_view, 2> kLexical = {"english", "raw"};
constexpr std::array<std::string_view, 3> kAsofDirection = {"backward", "forward", "nearest"};
constexpr std::array<std::string_view, 2> kBoundary = {"inclusive", "exclusive"};
constexpr std::array<std::string_view, 2> kDeletes = {"tombstone", "retain"};
constexpr std::array<std::string_view, 3> kEdgeDirection = {"out", "in", "undirected"};
constexpr std::array<std::string_view, 3> kWeighting = {"uniform", "degree_normalized",
                                                        "edge_similarity"};
constexpr std::array<std::string_view, 3> kAggregator = {"mean", "sum", "max"};
constexpr std::array<std::string_view, 1> kMerge = {"union"};
constexpr std::array<std::string_view, 4> kPrecision = {"f32", "f16", "int8", "binary"};
constexpr std::array<std::string_view, 10> kQuantization = {"q4_0", "q4_1", "q5_0", "q5_1", "q8_0",
                                                            "q2k",  "q3k",  "q4k",  "q5k",  "q6k"};
constexpr std::array<std::string_view, 6> kTasks = {
    "text_embedding", "image_embedding", "audio_embedding", "classification", "ner", "regression"};
constexpr std::array<std::string_view, 3> kOutput = {"final", "jumping_knowledge", "weighted_sum"};
constexpr std::array<std::string_view, 2> kTolerance = {"duration", "steps"};
constexpr std::array<std::string_view, 2> kBinding = {"neighbor_graph", "registered"};
constexpr std::array<std::string_view, 3> kCandidate = {"ann", "edges", "hybrid"};
constexpr std::array<std::string_view, 15> kProducers = {
    "statement",      "lexical_index",     "inference",           "embedding",
    "neighbor_graph", "graph_propagation", "graph_structure",     "context_set",
    "asof_join",      "training_set",      "graph_training_set",  "fine_tune",
    "external",       "embedding_delta",   "embedding_compaction"};

auto task_reader() {
  return [](const Value& v) -> Read<ModelTask> {
    auto text = json::read_text(v);
    if (!text) return refuse(std::move(text.error()));
    return parse_model_task_name(*text);
  };
}

std::string variant_text(std::string_view variant, std::size_t fields) {
  return fmt::format("struct variant ProducingDescriptor::{} with {} element{}", variant, fields,
                     fields == 1 ? "" : "s");
}

// Replaces invalid UTF-8 sequences by U+FFFD, for names shown in refusals.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

template <std::size_t N>
Read<std::size_t> exact_name(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return refuse(json::unknown_variant(lossy_utf8(name), names));
}

}  // namespace

std::string_view as_str(LexicalAnalyzer v) {
  return kLexical[static_cast<std::size_t>(v)];
}
std::string_view as_str(AsofDirection v) {
  return kAsofDirection[static_cast<std::size_t>(v)];
}
std::string_view as_str(AsofBoundary v) {
  return kBoundary[static_cast<std::size_t>(v)];
}
std::string_view as_str(RefreshDeletes v) {
  return kDeletes[static_cast<std::size_t>(v)];
}
std::string_view as_str(EdgeDirection v) {
  return kEdgeDirection[static_cast<std::size_t>(v)];
}
std::string_view as_str(EdgeWeighting v) {
  return kWeighting[static_cast<std::size_t>(v)];
}
std::string_view as_str(ContextAggregator v) {
  return kAggregator[static_cast<std::size_t>(v)];
}
std::string_view as_str(CandidateMerge v) {
  return kMerge[static_cast<std::size_t>(v)];
}
std::string_view as_str(QuantizationKind v) {
  return kQuantization[static_cast<std::size_t>(v)];
}
std::string_view model_task_name(ModelTask v) {
  return kTasks[static_cast<std::size_t>(v)];
}
std::string_view storage_precision_name(StoragePrecision v) {
  return kPrecision[static_cast<std::size_t>(v)];
}

Read<LexicalAnalyzer> parse_lexical_analyzer(std::string_view name) {
  auto at = exact_name(name, kLexical);
  if (!at) return refuse(std::move(at.error()));
  return static_cast<LexicalAnalyzer>(*at);
}

Read<StoragePrecision> parse_storage_precision_name(std::string_view name) {
  auto at = exact_name(name, kPrecision);
  if (!at) return refuse(std::move(at.error()));
  return static_cast<StoragePrecision>(*at);
}

Read<ModelTask> parse_model_task_name(std::string_view name) {
  for (std::size_t i = 0; i < kTasks.size(); ++i) {
    if (kTasks[i] == name) return static_cast<ModelTask>(i);
  }
  return refuse(
      fmt::format("unknown model task '{}'; expected one of: text_embedding, image_embedding, "
                  "audio_embedding, classification, ner, regression",
                  name));
}

// --- readers of parsed content ------------------------------------------

namespace {

// A data-less enumeration given by name, one-member object or position.
template <std::size_t N>
Read<std::size_t> read_positional_name(const Value& value,
                                       const std::array<std::string_view, N>& names) {
  if (value.kind == Value::Kind::Unsigned) {
    if (value.unsigned_value < N) return static_cast<std::size_t>(value.unsigned_value);
    return refuse(
        json::invalid_value(json::describe(value), fmt::format("variant index 0 <= i < {}", N)));
  }
  return json::read_unit_name(value, names, Context::Buffered);
}

}  // namespace

Read<QuantizationKind> read_quantization_kind(const Value& value) {
  auto at = read_positional_name(value, kQuantization);
  if (!at) return refuse(std::move(at.error()));
  return static_cast<QuantizationKind>(*at);
}

Read<StoragePrecision> read_storage_precision(const Value& value) {
  auto at = read_positional_name(value, kPrecision);
  if (!at) return refuse(std::move(at.error()));
  return static_cast<StoragePrecision>(*at);
}

Read<AsofTolerance> read_asof_tolerance(const Value& value) {
  if (value.kind == Value::Kind::String) {
    auto at = exact_name(value.text, kTolerance);
    if (!at) return refuse(std::move(at.error()));
    return refuse(json::invalid_type("unit variant", "newtype variant"));
  }
  if (value.kind != Value::Kind::Object)
    return refuse(json::invalid_type(json::describe(value), "string or map"));
  if (value.members.size() != 1) return refuse(json::invalid_value("map", "map with a single key"));
  auto at = exact_name(value.members[0].key, kTolerance);
  if (!at) return refuse(std::move(at.error()));
  auto n = json::read_i64(value.members[0].value);
  if (!n) return refuse(std::move(n.error()));
  return AsofTolerance{static_cast<AsofTolerance::Kind>(*at), *n};
}

Read<EdgeDirection> read_edge_direction(const Value& value) {
  return unit_reader<EdgeDirection>(kEdgeDirection)(value);
}

namespace {

Read<PropagationOutput> read_propagation_output(const Value& value) {
  if (value.kind == Value::Kind::String) {
    auto at = exact_name(value.text, kOutput);
    if (!at) return refuse(std::move(at.error()));
    if (*at == 2) return refuse(json::invalid_type("unit variant", "struct variant"));
    if (*at == 0) return PropagationOutput{PropagationOutput::Final{}};
    return PropagationOutput{PropagationOutput::JumpingKnowledge{}};
  }
  if (value.kind != Value::Kind::Object)
    return refuse(json::invalid_type(json::describe(value), "string or map"));
  if (value.members.size() != 1) return refuse(json::invalid_value("map", "map with a single key"));
  auto at = exact_name(value.members[0].key, kOutput);
  if (!at) return refuse(std::move(at.error()));
  const Value& inner = value.members[0].value;
  if (*at != 2) {
    bool empty_object = inner.kind == Value::Kind::Object && inner.members.empty();
    if (!inner.is_null() && !empty_object)
      return refuse(json::invalid_type(json::describe(inner), "unit"));
    if (*at == 0) return PropagationOutput{PropagationOutput::Final{}};
    return PropagationOutput{PropagationOutput::JumpingKnowledge{}};
  }
  PropagationOutput::WeightedSum sum;
  Field fields[] = {json::field("weight_bits", sum.weight_bits, json::read_u64_list)};
  if (inner.kind != Value::Kind::Object && inner.kind != Value::Kind::Array) {
    return refuse(json::invalid_type(json::describe(inner), "struct variant"));
  }
  auto done = json::read_record(inner, fields, "struct variant",
                                "struct variant PropagationOutput::WeightedSum with 1 element",
                                Context::Buffered);
  if (!done) return refuse(std::move(done.error()));
  return PropagationOutput{std::move(sum)};
}

}  // namespace

Read<EdgeSourceBinding> read_edge_source_binding(const Value& value) {
  static constexpr json::TaggedShape kShape{
      "edge_source", "internally tagged enum EdgeSourceBinding", kBinding, true};
  auto tagged = json::read_tagged(value, kShape);
  if (!tagged) return refuse(std::move(tagged.error()));
  if (tagged->variant == 0) {
    EdgeSourceBinding::NeighborGraph g;
    Field fields[] = {json::field("table_name", g.table_name, json::read_text)};
    auto done = json::read_fields(tagged->body(), fields,
                                  "struct variant EdgeSourceBinding::NeighborGraph with 1 element",
                                  Context::Buffered);
    if (!done) return refuse(std::move(done.error()));
    return EdgeSourceBinding{std::move(g)};
  }
  EdgeSourceBinding::Registered r;
  Field fields[] = {
      json::field("source_id", r.source_id, json::read_text),
      json::field("src_column", r.src_column, json::read_text),
      json::field("dst_column", r.dst_column, json::read_text),
      json::optional_field("type_column", r.type_column, json::read_text),
      json::optional_field("weight_column", r.weight_column, json::read_text),
      json::optional_field("as_of_column", r.as_of_column, json::read_text),
  };
  auto done = json::read_fields(tagged->body(), fields,
                                "struct variant EdgeSourceBinding::Registered with 6 elements",
                                Context::Buffered);
  if (!done) return refuse(std::move(done.error()));
  return EdgeSourceBinding{std::move(r)};
}

namespace {

Read<ContextEdgeGather> read_context_edge_gather(const Value& value) {
  ContextEdgeGather g;
  Field fields[] = {
      json::field("edge_source", g.edge_source, read_edge_source_binding),
      json::field("hops", g.hops, json::read_count),
      json::optional_field("fanout", g.fanout, json::read_count),
      json::field("direction", g.direction, read_edge_direction),
      json::optional_field("edge_types", g.edge_types, json::read_text_list),
      json::optional_field("min_weight_bits", g.min_weight_bits, json::read_u64),
      json::optional_field("as_of", g.as_of, json::read_text),
  };
  auto done = json::read_record(value, fields, "struct ContextEdgeGather",
                                "struct ContextEdgeGather with 7 elements", Context::Buffered);
  if (!done) return refuse(std::move(done.error()));
  return g;
}

Read<ContextCandidateSource> read_candidate_source(const Value& value) {
  static constexpr json::TaggedShape kShape{
      "candidate", "internally tagged enum ContextCandidateSource", kCandidate, true};
  auto tagged = json::read_tagged(value, kShape);
  if (!tagged) return refuse(std::move(tagged.error()));
  switch (tagged->variant) {
    case 0: {
      ContextCandidateSource::Ann a;
      Field fields[] = {json::field("k", a.k, json::read_count)};
      auto done = json::read_fields(tagged->body(), fields,
                                    "struct variant ContextCandidateSource::Ann with 1 element",
                                    Context::Buffered);
      if (!done) return refuse(std::move(done.error()));
      return ContextCandidateSource{a};
    }
    case 1: {
      ContextCandidateSource::Edges e;
      Field fields[] = {json::field("gather", e.gather, read_context_edge_gather)};
      auto done = json::read_fields(tagged->body(), fields,
                                    "struct variant ContextCandidateSource::Edges with 1 element",
                                    Context::Buffered);
      if (!done) return refuse(std::move(done.error()));
      return ContextCandidateSource{std::move(e)};
    }
    default: {
      ContextCandidateSource::Hybrid h;
      Field fields[] = {
          json::field("ann_k", h.ann_k, json::read_count),
          json::field("gather", h.gather, read_context_edge_gather),
          json::field("merge", h.merge, unit_reader<CandidateMerge>(kMerge)),
      };
      auto done = json::read_fields(tagged->body(), fields,
                                    "struct variant ContextCandidateSource::Hybrid with 3 elements",
                                    Context::Buffered);
      if (!done) return refuse(std::move(done.error()));
      return ContextCandidateSource{std::move(h)};
    }
  }
}

Read<GraphTrainingSources> read_graph_training_sources(const Value& value) {
  GraphTrainingSources s;
  Field fields[] = {
      json::field("node_source", s.node_source, json::read_text),
      json::field("id_column", s.id_column, json::read_text),
      json::field("text_column", s.text_column, json::read_text),
      json::field("edges", s.edges, read_edge_source_binding),
  };
  auto done = json::read_record(value, fields, "struct GraphTrainingSources",
                                "struct GraphTrainingSources with 4 elements", Context::Buffered);
  if (!done) return refuse(std::move(done.error()));
  return s;
}

Read<GraphSampleFields> read_graph_sample_fields(const Value& value) {
  GraphSampleFields s;
  Field fields[] = {
      json::field("seed", s.seed, json::read_u64),
      json::field("walk_length", s.walk_length, json::read_u64),
      json::field("walks_per_node", s.walks_per_node, json::read_u64),
      json::field("return_p_bits", s.return_p_bits, json::read_u64),
      json::field("in_out_q_bits", s.in_out_q_bits, json::read_u64),
      json::field("hard_negatives", s.hard_negatives, json::read_u64),
      json::field("exclude_hops", s.exclude_hops, json::read_u64),
  };
  auto done = json::read_record(value, fields, "struct GraphSampleFields",
                                "struct GraphSampleFields with 7 elements", Context::Buffered);
  if (!done) return refuse(std::move(done.error()));
  return s;
}

Done body_fields(const Body& body, std::string_view name, std::span<const Field> fields) {
  return json::read_fields(body, fields, variant_text(name, fields.size()), Context::Buffered);
}

// The leading fields of the embedding records, as write_embedding_head
// writes them.
template <typename R>
std::vector<Field> embedding_head_fields(R& r) {
  return {
      json::field("model_id", r.model_id, json::read_text),
      json::field("task", r.task, task_reader()),
      json::field("source_id", r.source_id, json::read_text),
      json::field("columns", r.columns, json::read_text_list),
      json::field("key_column", r.key_column, json::read_text),
      json::field("dimensions", r.dimensions, json::read_count),
  };
}

Read<ProducingDescriptor> read_descriptor_body(std::size_t variant, const Body& body) {
  using PD = ProducingDescriptor;
  auto finish = [](Done done, auto record) -> Read<PD> {
    if (!done) return refuse(std::move(done.error()));
    return PD{std::move(record)};
  };
  switch (variant) {
    case 0: {
      PD::Statement r;
      Field f[] = {json::field("query", r.query, json::read_text)};
      {
        Done done = body_fields(body, "Statement", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 1: {
      PD::LexicalIndex r;
      Field f[] = {
          json::field("source_id", r.source_id, json::read_text),
          json::field("key_column", r.key_column, json::read_text),
          json::field("text_columns", r.text_columns, json::read_text_list),
          json::field("analyzer", r.analyzer, unit_reader<LexicalAnalyzer>(kLexical)),
      };
      {
        Done done = body_fields(body, "LexicalIndex", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 2: {
      PD::Inference r;
      Field f[] = {
          json::field("model_id", r.model_id, json::read_text),
          json::field("task", r.task, task_reader()),
          json::field("source_id", r.source_id, json::read_text),
          json::field("content_columns", r.content_columns, json::read_text_list),
          json::field("key_column", r.key_column, json::read_text),
      };
      {
        Done done = body_fields(body, "Inference", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 3: {
      PD::Embedding r;
      std::vector<Field> f = embedding_head_fields(r);
      {
        Done done = body_fields(body, "Embedding", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 4: {
      PD::NeighborGraph r;
      Field f[] = {
          json::field("source_table", r.source_table, json::read_text),
          json::field("k", r.k, json::read_count),
          json::optional_field("min_similarity_bits", r.min_similarity_bits, json::read_u32),
          json::field("mutual", r.mutual, json::read_bool),
          json::field("self_exclude", r.self_exclude, json::read_bool),
          json::field("exact", r.exact, json::read_bool),
          json::field("exact_max_rows", r.exact_max_rows, json::read_count),
          json::optional_field("index_storage_precision", r.index_storage_precision,
                               read_storage_precision),
      };
      {
        Done done = body_fields(body, "NeighborGraph", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 5: {
      PD::GraphPropagation r;
      Field f[] = {
          json::field("source_table", r.source_table, json::read_text),
          json::field("edge_source", r.edge_source, read_edge_source_binding),
          json::field("kernel_id", r.kernel_id, json::read_text),
          json::field("direction", r.direction, read_edge_direction),
          json::field("hops", r.hops, json::read_count),
          json::field("alpha_bits", r.alpha_bits, json::read_u64),
          json::field("weighting", r.weighting, unit_reader<EdgeWeighting>(kWeighting)),
          json::field("output", r.output, read_propagation_output),
          json::field("dimensions", r.dimensions, json::read_count),
      };
      {
        Done done = body_fields(body, "GraphPropagation", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 6: {
      PD::GraphStructure r;
      Field f[] = {
          json::field("edge_source", r.edge_source, read_edge_source_binding),
          json::field("kernel_id", r.kernel_id, json::read_text),
          json::field("direction", r.direction, read_edge_direction),
          json::field("weighting", r.weighting, unit_reader<EdgeWeighting>(kWeighting)),
          json::field("seed", r.seed, json::read_u64),
          json::field("dimensions", r.dimensions, json::read_count),
          json::field("sparsity_bits", r.sparsity_bits, json::read_u64),
          json::field("beta_bits", r.beta_bits, json::read_u64),
          json::field("weight_bits", r.weight_bits, json::read_u64_list),
      };
      {
        Done done = body_fields(body, "GraphStructure", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 7: {
      PD::ContextSet r;
      Field f[] = {
          json::field("encoder_id", r.encoder_id, json::read_text),
          json::field("source_id", r.source_id, json::read_text),
          json::optional_field("embedding_table", r.embedding_table, json::read_text),
          json::field("candidate_source", r.candidate_source, read_candidate_source),
          json::field("value_columns", r.value_columns, json::read_text_list),
          json::field("aggregator", r.aggregator, unit_reader<ContextAggregator>(kAggregator)),
          json::field("exclude_self", r.exclude_self, json::read_bool),
          json::optional_field("split", r.split, json::read_text),
          json::field("dimensions", r.dimensions, json::read_count),
      };
      {
        Done done = body_fields(body, "ContextSet", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 8: {
      PD::AsofJoin r;
      Field f[] = {
          json::field("spine", r.spine, json::read_text),
          json::field("facts", r.facts, json::read_text),
          json::field("spine_by", r.spine_by, json::read_text_list),
          json::field("facts_by", r.facts_by, json::read_text_list),
          json::field("spine_time", r.spine_time, json::read_text),
          json::field("facts_time", r.facts_time, json::read_text),
          json::field("direction", r.direction, unit_reader<AsofDirection>(kAsofDirection)),
          json::field("boundary", r.boundary, unit_reader<AsofBoundary>(kBoundary)),
          json::optional_field("tolerance", r.tolerance, read_asof_tolerance),
          json::optional_field("tie_break_column", r.tie_break_column, json::read_text),
          json::field("project", r.project, json::read_text_list),
      };
      {
        Done done = body_fields(body, "AsofJoin", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 9: {
      PD::TrainingSet r;
      Field f[] = {
          json::field("source", r.source, json::read_text),
          json::field("columns", r.columns, json::read_text_list),
          json::field("task", r.task, task_reader()),
          json::field("format", r.format, json::read_text),
          json::field("order_rule", r.order_rule, json::read_text),
      };
      {
        Done done = body_fields(body, "TrainingSet", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 10: {
      PD::GraphTrainingSet r;
      Field f[] = {
          json::field("sources", r.sources, read_graph_training_sources),
          json::field("task", r.task, task_reader()),
          json::field("format", r.format, json::read_text),
          json::field("sample", r.sample, read_graph_sample_fields),
          json::field("read_order_rule", r.read_order_rule, json::read_text),
      };
      {
        Done done = body_fields(body, "GraphTrainingSet", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 11: {
      PD::FineTune r;
      Field f[] = {
          json::field("training_set_definition_hash", r.training_set_definition_hash,
                      json::read_text),
          json::field("training_set_artifact_digest", r.training_set_artifact_digest,
                      json::read_text),
          json::field("training_set_row_count", r.training_set_row_count, json::read_u64),
          json::field("spec_canonical", r.spec_canonical, json::read_text),
          json::field("spec_schema_version", r.spec_schema_version, json::read_u32),
          json::field("base_model_id", r.base_model_id, json::read_text),
          json::field("world_size", r.world_size, json::read_u32),
          json::field("collective", r.collective, json::read_text),
          json::field("local_ranks", r.local_ranks, json::read_u32),
      };
      {
        Done done = body_fields(body, "FineTune", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 12: {
      PD::External r;
      Field f[] = {
          json::field("producer_id", r.producer_id, json::read_text),
          json::field("params", r.params, json::read_text_map),
      };
      {
        Done done = body_fields(body, "External", f);
        return finish(std::move(done), std::move(r));
      }
    }
    case 13: {
      PD::EmbeddingDelta r;
      std::vector<Field> f = embedding_head_fields(r);
      f.push_back(json::field("parent_version", r.parent_version, json::read_i64));
      f.push_back(json::field("parent_identity", r.parent_identity, json::read_text));
      f.push_back(json::field("deletes", r.deletes, unit_reader<RefreshDeletes>(kDeletes)));
      {
        Done done = body_fields(body, "EmbeddingDelta", f);
        return finish(std::move(done), std::move(r));
      }
    }
    default: {
      PD::EmbeddingCompaction r;
      std::vector<Field> f = embedding_head_fields(r);
      f.push_back(json::field("parent_version", r.parent_version, json::read_i64));
      f.push_back(json::field("parent_identity", r.parent_identity, json::read_text));
      {
        Done done = body_fields(body, "EmbeddingCompaction", f);
        return finish(std::move(done), std::move(r));
      }
    }
  }
}

}  // namespace

Read<ProducingDescriptor> ProducingDescriptor::read_json(const Value& value) {
  static constexpr json::TaggedShape kShape{
      "producer", "internally tagged enum ProducingDescriptor", kProducers, false};
  auto tagged = json::read_tagged(value, kShape);
  if (!tagged) return refuse(std::move(tagged.error()));
  return read_descriptor_body(tagged->variant, tagged->body());
}

Read<ProducingDescriptor> ProducingDescriptor::read_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return refuse(std::move(value.error()));
  return read_json(*value);
}

std::string_view ProducingDescriptor::producer() const {
  return kProducers[value.index()];
}

// --- writing ------------------------------------------------------------

namespace {

void write_binding(JsonWriter& w, std::string_view key, const EdgeSourceBinding& b) {
  w.key(key);
  w.begin_object();
  if (const auto* g = std::get_if<EdgeSourceBinding::NeighborGraph>(&b.value)) {
    w.member_string("edge_source", "neighbor_graph");
    w.member_string("table_name", g->table_name);
  } else {
    const auto& r = std::get<EdgeSourceBinding::Registered>(b.value);
    w.member_string("edge_source", "registered");
    w.member_string("source_id", r.source_id);
    w.member_string("src_column", r.src_column);
    w.member_string("dst_column", r.dst_column);
    w.member_optional_string("type_column", r.type_column);
    w.member_optional_string("weight_column", r.weight_column);
    w.member_optional_string("as_of_column", r.as_of_column);
  }
  w.end_object();
}

void write_gather(JsonWriter& w, const ContextEdgeGather& g) {
  w.key("gather");
  w.begin_object();
  write_binding(w, "edge_source", g.edge_source);
  w.member_u64("hops", g.hops);
  w.member_optional_u64("fanout", g.fanout);
  w.member_string("direction", as_str(g.direction));
  w.member_optional_string_list("edge_types", g.edge_types);
  w.member_optional_u64("min_weight_bits", g.min_weight_bits);
  w.member_optional_string("as_of", g.as_of);
  w.end_object();
}

void write_output(JsonWriter& w, const PropagationOutput& o) {
  w.key("output");
  if (std::holds_alternative<PropagationOutput::Final>(o.value)) {
    w.string("final");
  } else if (std::holds_alternative<PropagationOutput::JumpingKnowledge>(o.value)) {
    w.string("jumping_knowledge");
  } else {
    w.begin_object();
    w.key("weighted_sum");
    w.begin_object();
    w.member_u64_list("weight_bits", std::get<PropagationOutput::WeightedSum>(o.value).weight_bits);
    w.end_object();
    w.end_object();
  }
}

void write_embedding_head(JsonWriter& w, const std::string& model_id, ModelTask task,
                          const std::string& source_id, const std::vector<std::string>& columns,
                          const std::string& key_column, std::uint64_t dimensions) {
  w.member_string("model_id", model_id);
  w.member_string("task", model_task_name(task));
  w.member_string("source_id", source_id);
  w.member_string_list("columns", columns);
  w.member_string("key_column", key_column);
  w.member_u64("dimensions", dimensions);
}

struct BodyWriter {
  JsonWriter& w;
  using PD = ProducingDescriptor;

  void operator()(const PD::Statement& r) { w.member_string("query", r.query); }
  void operator()(const PD::LexicalIndex& r) {
    w.member_string("source_id", r.source_id);
    w.member_string("key_column", r.key_column);
    w.member_string_list("text_columns", r.text_columns);
    w.member_string("analyzer", as_str(r.analyzer));
  }
  void operator()(const PD::Inference& r) {
    w.member_string("model_id", r.model_id);
    w.member_string("task", model_task_name(r.task));
    w.member_string("source_id", r.source_id);
    w.member_string_list("content_columns", r.content_columns);
    w.member_string("key_column", r.key_column);
  }
  void operator()(const PD::Embedding& r) {
    write_embedding_head(w, r.model_id, r.task, r.source_id, r.columns, r.key_column, r.dimensions);
  }
  void operator()(const PD::NeighborGraph& r) {
    w.member_string("source_table", r.source_table);
    w.member_u64("k", r.k);
    w.member_optional_u32("min_similarity_bits", r.min_similarity_bits);
    w.member_bool("mutual", r.mutual);
    w.member_bool("self_exclude", r.self_exclude);
    w.member_bool("exact", r.exact);
    w.member_u64("exact_max_rows", r.exact_max_rows);
    if (r.index_storage_precision) {
      w.member_string("index_storage_precision",
                      storage_precision_name(*r.index_storage_precision));
    } else {
      w.member_null("index_storage_precision");
    }
  }
  void operator()(const PD::GraphPropagation& r) {
    w.member_string("source_table", r.source_table);
    write_binding(w, "edge_source", r.edge_source);
    w.member_string("kernel_id", r.kernel_id);
    w.member_string("direction", as_str(r.direction));
    w.member_u64("hops", r.hops);
    w.member_u64("alpha_bits", r.alpha_bits);
    w.member_string("weighting", as_str(r.weighting));
    write_output(w, r.output);
    w.member_u64("dimensions", r.dimensions);
  }
  void operator()(const PD::GraphStructure& r) {
    write_binding(w, "edge_source", r.edge_source);
    w.member_string("kernel_id", r.kernel_id);
    w.member_string("direction", as_str(r.direction));
    w.member_string("weighting", as_str(r.weighting));
    w.member_u64("seed", r.seed);
    w.member_u64("dimensions", r.dimensions);
    w.member_u64("sparsity_bits", r.sparsity_bits);
    w.member_u64("beta_bits", r.beta_bits);
    w.member_u64_list("weight_bits", r.weight_bits);
  }
  void operator()(const PD::ContextSet& r) {
    w.member_string("encoder_id", r.encoder_id);
    w.member_string("source_id", r.source_id);
    w.member_optional_string("embedding_table", r.embedding_table);
    w.key("candidate_source");
    w.begin_object();
    if (const auto* a = std::get_if<ContextCandidateSource::Ann>(&r.candidate_source.value)) {
      w.member_string("candidate", "ann");
      w.member_u64("k", a->k);
    } else if (const auto* e =
                   std::get_if<ContextCandidateSource::Edges>(&r.candidate_source.value)) {
      w.member_string("candidate", "edges");
      write_gather(w, e->gather);
    } else {
      const auto& h = std::get<ContextCandidateSource::Hybrid>(r.candidate_source.value);
      w.member_string("candidate", "hybrid");
      w.member_u64("ann_k", h.ann_k);
      write_gather(w, h.gather);
      w.member_string("merge", as_str(h.merge));
    }
    w.end_object();
    w.member_string_list("value_columns", r.value_columns);
    w.member_string("aggregator", as_str(r.aggregator));
    w.member_bool("exclude_self", r.exclude_self);
    w.member_optional_string("split", r.split);
    w.member_u64("dimensions", r.dimensions);
  }
  void operator()(const PD::AsofJoin& r) {
    w.member_string("spine", r.spine);
    w.member_string("facts", r.facts);
    w.member_string_list("spine_by", r.spine_by);
    w.member_string_list("facts_by", r.facts_by);
    w.member_string("spine_time", r.spine_time);
    w.member_string("facts_time", r.facts_time);
    w.member_string("direction", as_str(r.direction));
    w.member_string("boundary", as_str(r.boundary));
    w.key("tolerance");
    if (r.tolerance) {
      w.begin_object();
      w.member_i64(kTolerance[static_cast<std::size_t>(r.tolerance->kind)], r.tolerance->value);
      w.end_object();
    } else {
      w.null();
    }
    w.member_optional_string("tie_break_column", r.tie_break_column);
    w.member_string_list("project", r.project);
  }
  void operator()(const PD::TrainingSet& r) {
    w.member_string("source", r.source);
    w.member_string_list("columns", r.columns);
    w.member_string("task", model_task_name(r.task));
    w.member_string("format", r.format);
    w.member_string("order_rule", r.order_rule);
  }
  void operator()(const PD::GraphTrainingSet& r) {
    w.key("sources");
    w.begin_object();
    w.member_string("node_source", r.sources.node_source);
    w.member_string("id_column", r.sources.id_column);
    w.member_string("text_column", r.sources.text_column);
    write_binding(w, "edges", r.sources.edges);
    w.end_object();
    w.member_string("task", model_task_name(r.task));
    w.member_string("format", r.format);
    w.key("sample");
    w.begin_object();
    w.member_u64("seed", r.sample.seed);
    w.member_u64("walk_length", r.sample.walk_length);
    w.member_u64("walks_per_node", r.sample.walks_per_node);
    w.member_u64("return_p_bits", r.sample.return_p_bits);
    w.member_u64("in_out_q_bits", r.sample.in_out_q_bits);
    w.member_u64("hard_negatives", r.sample.hard_negatives);
    w.member_u64("exclude_hops", r.sample.exclude_hops);
    w.end_object();
    w.member_string("read_order_rule", r.read_order_rule);
  }
  void operator()(const PD::FineTune& r) {
    w.member_string("training_set_definition_hash", r.training_set_definition_hash);
    w.member_string("training_set_artifact_digest", r.training_set_artifact_digest);
    w.member_u64("training_set_row_count", r.training_set_row_count);
    w.member_string("spec_canonical", r.spec_canonical);
    w.member_u32("spec_schema_version", r.spec_schema_version);
    w.member_string("base_model_id", r.base_model_id);
    w.member_u32("world_size", r.world_size);
    w.member_string("collective", r.collective);
    w.member_u32("local_ranks", r.local_ranks);
  }
  void operator()(const PD::External& r) {
    w.member_string("producer_id", r.producer_id);
    w.key("params");
    w.begin_object();
    for (const auto& [k, v] : r.params) w.member_string(k, v);  // std::map: byte order
    w.end_object();
  }
  void operator()(const PD::EmbeddingDelta& r) {
    write_embedding_head(w, r.model_id, r.task, r.source_id, r.columns, r.key_column, r.dimensions);
    w.member_i64("parent_version", r.parent_version);
    w.member_string("parent_identity", r.parent_identity);
    w.member_string("deletes", as_str(r.deletes));
  }
  void operator()(const PD::EmbeddingCompaction& r) {
    write_embedding_head(w, r.model_id, r.task, r.source_id, r.columns, r.key_column, r.dimensions);
    w.member_i64("parent_version", r.parent_version);
    w.member_string("parent_identity", r.parent_identity);
  }
};

}  // namespace

void ProducingDescriptor::write_json(JsonWriter& writer) const {
  writer.begin_object();
  writer.member_string("producer", producer());
  std::visit(BodyWriter{writer}, value);
  writer.end_object();
}

std::string ProducingDescriptor::to_pretty_json() const {
  JsonWriter w(JsonWriter::Layout::Pretty);
  write_json(w);
  return w.take();
}

Result<nlohmann::ordered_json> ProducingDescriptor::to_json_value() const {
  // The tree is the parse of the compact text: the parser keeps member order,
  // and reads non-negative integers as unsigned and negative ones as signed,
  // which is exactly the node rule of the value form.
  JsonWriter w(JsonWriter::Layout::Compact);
  write_json(w);
  try {
    return nlohmann::ordered_json::parse(w.take());
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the offending bytes: never put those in
    // an error.
    std::string_view what = e.what();
    std::string message =
        what.find("UTF-8") != std::string_view::npos
            ? fmt::format("descriptor text is not valid UTF-8 (byte {} of its JSON form)", e.byte)
            : fmt::format("descriptor JSON does not parse (byte {} of its JSON form)", e.byte);
    return fail(TavroError::Json{std::make_shared<JsonError>(std::move(message))});
  }
}

std::string descriptor_debug(const ProducingDescriptor& d) {
  auto value = d.to_json_value();
  if (!value) return std::string(d.producer());
  return value->dump();
}

}  // namespace tavro::store
