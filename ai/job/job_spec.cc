#include "ai/job/job_spec.h"

#include <type_traits>

#include "ai/job/nested_records.h"
#include "ai/model/model_source.h"

namespace tavro::job {

namespace {

using namespace detail;

// The alternative A of `from` copied into the variant To, or none when To
// has no such alternative.
template <typename To, typename From>
std::optional<To> narrow(const From& from) {
  return std::visit(
      [](const auto& a) -> std::optional<To> {
        if constexpr (std::is_constructible_v<decltype(To::value), decltype(a)>)
          return To{a};
        else
          return std::nullopt;
      },
      from);
}

Read<BuildNeighborGraph> read_neighbor_params(SpecReader& r, const Value& v) {
  BuildNeighborGraph p;
  const Field fields[] = {
      r.defaulted("k", p.k, u64),
      r.optional("min_similarity", p.min_similarity, f32, true),
      r.defaulted("mutual", p.mutual, boolean),
      r.defaulted("self_exclude", p.self_exclude, boolean),
      r.defaulted("exact", p.exact, boolean),
      r.defaulted("exact_max_rows", p.exact_max_rows, u64),
      r.defaulted("resolve_keys", p.resolve_keys, boolean),
  };
  if (auto d = r.record(v, fields, "struct BuildNeighborGraph",
                        "struct BuildNeighborGraph with 7 elements");
      !d)
    return refuse(d.error());
  return p;
}

Read<BuildLexicalIndex> read_lexical_params(SpecReader& r, const Value& v) {
  BuildLexicalIndex p;
  const Field fields[] = {
      r.required("columns", p.columns, [&r](const Value& x) { return text_list(r, x); }),
      r.required("key_column", p.key_column, text),
      r.required("analyzer", p.analyzer, r.unit_of<LexicalAnalyzer>(kLexicalAnalyzerNames)),
  };
  if (auto d = r.record(v, fields, "struct BuildLexicalIndex",
                        "struct BuildLexicalIndex with 3 elements");
      !d)
    return refuse(d.error());
  return p;
}

// Reads the fields of one alternative from what remains after the tag.
class AlternativeReader {
 public:
  AlternativeReader(SpecReader& r, const json::Body& body) : r_(r), body_(body) {}

 private:
  auto list() {
    return [this](const Value& x) { return text_list(r_, x); };
  }
  auto common() {
    return [this](const Value& x) { return read_training_common(r_, x); };
  }
  auto cache() { return r_.unit_of<CachePolicy>(kCachePolicyNames); }

  // `a` is taken by reference: the fields filled it in place.
  template <typename A>
  static Read<JobSpec::Alternative> finish(Done read, A&& a) {
    if (!read) return refuse(read.error());
    return JobSpec::Alternative{std::forward<A>(a)};
  }

 public:
  Read<JobSpec::Alternative> operator()(FineTune a) {
    const Field fields[] = {
        r_.required("source", a.source, text),
        r_.required("columns", a.columns, list()),
        r_.required("method", a.method, r_.unit_of<FineTuneMethod>(kFineTuneMethodNames)),
        r_.required("task", a.task, read_task),
        r_.required("common", a.common, common()),
    };
    return finish(r_.body(body_, fields, "struct variant JobSpec::FineTune with 5 elements"),
                  std::move(a));
  }
  Read<JobSpec::Alternative> operator()(GraphFineTune a) {
    SpecReader& r = r_;
    const Field fields[] = {
        r.required("sources", a.sources,
                   [&r](const Value& x) { return read_graph_fine_tune_sources(r, x); }),
        r.required("sample_config", a.sample_config,
                   [&r](const Value& x) { return read_graph_sample_config(r, x); }),
        r.required("common", a.common, common()),
    };
    return finish(r_.body(body_, fields, "struct variant JobSpec::GraphFineTune with 3 elements"),
                  std::move(a));
  }
  Read<JobSpec::Alternative> operator()(ContextPredictor a) {
    SpecReader& r = r_;
    const Field fields[] = {
        r.required("source", a.source, text),
        r.required("predictor_spec", a.predictor_spec,
                   [&r](const Value& x) { return read_context_predictor_config(r, x); }),
    };
    return finish(
        r_.body(body_, fields, "struct variant JobSpec::ContextPredictor with 2 elements"),
        std::move(a));
  }
  Read<JobSpec::Alternative> operator()(NeighborGraph a) {
    SpecReader& r = r_;
    const Field fields[] = {
        r.required("source_id", a.source_id, text),
        r.optional("embedding_table", a.embedding_table, text),
        r.required("params", a.params, [&r](const Value& x) { return read_neighbor_params(r, x); }),
        r.required("cache", a.cache, cache()),
    };
    return finish(r_.body(body_, fields, "struct variant JobSpec::NeighborGraph with 4 elements"),
                  std::move(a));
  }
  Read<JobSpec::Alternative> operator()(Propagate a) {
    SpecReader& r = r_;
    const Field fields[] = {
        r.required("request", a.request,
                   [&r](const Value& x) { return read_propagate_request(r, x); }),
        r.required("cache", a.cache, cache()),
    };
    return finish(r_.body(body_, fields, "struct variant JobSpec::Propagate with 2 elements"),
                  std::move(a));
  }
  Read<JobSpec::Alternative> operator()(GraphStructure a) {
    SpecReader& r = r_;
    const Field fields[] = {
        r.required("request", a.request,
                   [&r](const Value& x) { return read_structure_request(r, x); }),
        r.required("cache", a.cache, cache()),
    };
    return finish(r_.body(body_, fields, "struct variant JobSpec::GraphStructure with 2 elements"),
                  std::move(a));
  }
  Read<JobSpec::Alternative> operator()(AsofJoin a) {
    SpecReader& r = r_;
    const Field fields[] = {
        r.required("spine", a.spine, text),
        r.required("facts", a.facts, text),
        r.required("spec", a.spec, [&r](const Value& x) { return read_asof_join_spec(r, x); }),
    };
    return finish(r_.body(body_, fields, "struct variant JobSpec::AsofJoin with 3 elements"),
                  std::move(a));
  }
  Read<JobSpec::Alternative> operator()(LexicalIndex a) {
    SpecReader& r = r_;
    const Field fields[] = {
        r.required("source_id", a.source_id, text),
        r.required("params", a.params, [&r](const Value& x) { return read_lexical_params(r, x); }),
    };
    return finish(r_.body(body_, fields, "struct variant JobSpec::LexicalIndex with 2 elements"),
                  std::move(a));
  }
  Read<JobSpec::Alternative> operator()(EmbeddingRequest a) {
    const Field fields[] = {
        r_.required("source_id", a.source_id, text),
        r_.required("model_id", a.model_id, text),
        r_.required("columns", a.columns, list()),
        r_.required("key_column", a.key_column, text),
        r_.required("modality", a.modality, r_.unit_of<Modality>(kModalityNames)),
        r_.optional("dimensions", a.dimensions, u64),
        r_.required("cache", a.cache, cache()),
    };
    return finish(r_.body(body_, fields, "struct EmbeddingRequest with 7 elements"), std::move(a));
  }
  Read<JobSpec::Alternative> operator()(Infer a) {
    const Field fields[] = {
        r_.required("source_id", a.source_id, text),
        r_.required("model_id", a.model_id, text),
        r_.required("task", a.task, read_task),
        r_.required("content_columns", a.content_columns, list()),
        r_.required("key_column", a.key_column, text),
        r_.required("cache", a.cache, cache()),
    };
    return finish(r_.body(body_, fields, "struct variant JobSpec::Infer with 6 elements"),
                  std::move(a));
  }

  SpecReader& r_;
  const json::Body& body_;
};

// A default-constructed alternative of the variant's index `i`.
template <std::size_t I = 0>
JobSpec::Alternative empty_alternative(std::size_t i) {
  if constexpr (I + 1 < std::variant_size_v<JobSpec::Alternative>) {
    if (i != I) return empty_alternative<I + 1>(i);
  }
  return JobSpec::Alternative{std::in_place_index<I>};
}

void write_alternative(store::JsonWriter& w, const JobSpec::Alternative& value) {
  auto cache = [&w](CachePolicy c) { w.member_string("cache", value_name(c, kCachePolicyNames)); };
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, FineTune>) {
          w.member_string("source", a.source);
          w.member_string_list("columns", a.columns);
          w.member_string("method", value_name(a.method, kFineTuneMethodNames));
          w.member_string("task", config::as_str(a.task));
          w.key("common");
          write_training_common(w, a.common);
        } else if constexpr (std::is_same_v<A, GraphFineTune>) {
          w.key("sources");
          write_graph_fine_tune_sources(w, a.sources);
          w.key("sample_config");
          write_graph_sample_config(w, a.sample_config);
          w.key("common");
          write_training_common(w, a.common);
        } else if constexpr (std::is_same_v<A, ContextPredictor>) {
          w.member_string("source", a.source);
          w.key("predictor_spec");
          write_context_predictor_config(w, a.predictor_spec);
        } else if constexpr (std::is_same_v<A, NeighborGraph>) {
          w.member_string("source_id", a.source_id);
          w.member_optional_string("embedding_table", a.embedding_table);
          w.key("params");
          w.begin_object();
          w.member_u64("k", a.params.k);
          w.key("min_similarity");
          a.params.min_similarity ? w.f32(*a.params.min_similarity) : w.null();
          w.member_bool("mutual", a.params.mutual);
          w.member_bool("self_exclude", a.params.self_exclude);
          w.member_bool("exact", a.params.exact);
          w.member_u64("exact_max_rows", a.params.exact_max_rows);
          w.member_bool("resolve_keys", a.params.resolve_keys);
          w.end_object();
          cache(a.cache);
        } else if constexpr (std::is_same_v<A, Propagate>) {
          w.key("request");
          write_propagate_request(w, a.request);
          cache(a.cache);
        } else if constexpr (std::is_same_v<A, GraphStructure>) {
          w.key("request");
          write_structure_request(w, a.request);
          cache(a.cache);
        } else if constexpr (std::is_same_v<A, AsofJoin>) {
          w.member_string("spine", a.spine);
          w.member_string("facts", a.facts);
          w.key("spec");
          write_asof_join_spec(w, a.spec);
        } else if constexpr (std::is_same_v<A, LexicalIndex>) {
          w.member_string("source_id", a.source_id);
          w.key("params");
          w.begin_object();
          w.member_string_list("columns", a.params.columns);
          w.member_string("key_column", a.params.key_column);
          w.member_string("analyzer", value_name(a.params.analyzer, kLexicalAnalyzerNames));
          w.end_object();
        } else if constexpr (std::is_same_v<A, EmbeddingRequest>) {
          w.member_string("source_id", a.source_id);
          w.member_string("model_id", a.model_id);
          w.member_string_list("columns", a.columns);
          w.member_string("key_column", a.key_column);
          w.member_string("modality", value_name(a.modality, kModalityNames));
          w.member_optional_u64("dimensions", a.dimensions);
          cache(a.cache);
        } else {
          static_assert(std::is_same_v<A, Infer>);
          w.member_string("source_id", a.source_id);
          w.member_string("model_id", a.model_id);
          w.member_string("task", config::as_str(a.task));
          w.member_string_list("content_columns", a.content_columns);
          w.member_string("key_column", a.key_column);
          cache(a.cache);
        }
      },
      value);
}

constexpr std::size_t kFirstComputeKind = 3;

}  // namespace

std::string_view TrainingSpec::kind() const {
  return kJobKindNames[value.index()];
}

std::string_view ComputeSpec::kind() const {
  return kJobKindNames[kFirstComputeKind + value.index()];
}

std::optional<std::string> ComputeSpec::model_source() const {
  if (const auto* e = std::get_if<EmbeddingRequest>(&value))
    return model::ModelSource::parse(e->model_id).display();
  if (const auto* i = std::get_if<Infer>(&value))
    return model::ModelSource::parse(i->model_id).display();
  return std::nullopt;
}

JobSpec JobSpec::of(TrainingSpec spec) {
  return std::visit([](auto&& a) { return JobSpec{Alternative{std::move(a)}}; },
                    std::move(spec.value));
}

JobSpec JobSpec::of(ComputeSpec spec) {
  return std::visit([](auto&& a) { return JobSpec{Alternative{std::move(a)}}; },
                    std::move(spec.value));
}

std::string_view JobSpec::kind() const {
  return kJobKindNames[value.index()];
}

std::optional<TrainingSpec> JobSpec::training_spec() const {
  return narrow<TrainingSpec>(value);
}

std::optional<ComputeSpec> JobSpec::compute_spec() const {
  return narrow<ComputeSpec>(value);
}

Result<std::string> JobSpec::to_json() const {
  store::JsonWriter w(store::JsonWriter::Layout::Compact);
  w.begin_object();
  w.member_string("kind", kind());
  write_alternative(w, value);
  w.end_object();
  return finish_record(w);
}

std::expected<JobSpec, RecordError> JobSpec::from_json(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(RecordError{std::move(tree.error()), {}});
  SpecReader r(json::Members::Closed);
  auto tagged = json::read_tagged(
      *tree, json::TaggedShape{"kind", "internally tagged enum JobSpec", kJobKindNames, false});
  if (!tagged) return std::unexpected(r.error(std::move(tagged.error())));
  json::Body body = tagged->body();
  AlternativeReader read(r, body);
  auto alternative = std::visit(read, empty_alternative(tagged->variant));
  if (!alternative) return std::unexpected(r.error(std::move(alternative.error())));
  return JobSpec{std::move(*alternative)};
}

}  // namespace tavro::job
