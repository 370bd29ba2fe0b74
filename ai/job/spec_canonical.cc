#include "ai/job/spec_canonical.h"

#include <algorithm>

#include <fmt/format.h>

#include "ai/job/nested_records.h"

namespace tavro::job {
namespace {

using namespace detail;

constexpr std::array<std::string_view, 2> kCanonicalKinds = {"fine_tune", "graph_fine_tune"};

void write_value(store::JsonWriter& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Bool: w.boolean(v.boolean); break;
    case Value::Kind::Unsigned: w.u64(v.unsigned_value); break;
    case Value::Kind::Signed: w.i64(v.signed_value); break;
    case Value::Kind::Float: w.f64(v.float_value); break;
    case Value::Kind::String: w.string(v.text); break;
    case Value::Kind::Array:
      w.begin_array();
      for (const auto& item : v.items) {
        w.element();
        write_value(w, item);
      }
      w.end_array();
      break;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& m : v.members) {
        w.key(m.key);
        write_value(w, m.value);
      }
      w.end_object();
      break;
  }
}

TavroError undeserialisable(std::string_view why) {
  return TavroError::FineTune{fmt::format("undeserialisable fine-tune spec_canonical: {}", why)};
}

}  // namespace

Value canonical_json_value(Value value) {
  for (auto& item : value.items) item = canonical_json_value(std::move(item));
  for (auto& m : value.members) m.value = canonical_json_value(std::move(m.value));
  std::stable_sort(value.members.begin(), value.members.end(),
                   [](const store::json::Member& a, const store::json::Member& b) {
                     return a.key < b.key;  // std::string compares bytes as unsigned char
                   });
  return value;
}

std::string compact_json_text(const Value& value) {
  store::JsonWriter w(store::JsonWriter::Layout::Compact);
  write_value(w, value);
  return w.take();
}

Result<std::string> canonicalise_fine_tune_spec(const TrainingSpec& spec) {
  store::JsonWriter w(store::JsonWriter::Layout::Compact);
  w.begin_object();
  const TrainingCommon* common = nullptr;
  if (const auto* f = std::get_if<FineTune>(&spec.value)) {
    w.member_string("kind", "fine_tune");
    w.member_string("source", f->source);
    w.member_string_list("columns", f->columns);
    w.member_string("method", value_name(f->method, kFineTuneMethodNames));
    w.member_string("task", config::as_str(f->task));
    common = &f->common;
  } else if (const auto* g = std::get_if<GraphFineTune>(&spec.value)) {
    w.member_string("kind", "graph_fine_tune");
    w.key("sources");
    write_graph_fine_tune_sources(w, g->sources);
    w.key("sample_config");
    write_graph_sample_config(w, g->sample_config);
    common = &g->common;
  } else {
    return fail(TavroError::FineTune{fmt::format(
        "fine-tune spec is not canonicalisable: a {} job has no fine-tune canonical form",
        spec.kind())});
  }
  w.member_string("base_model", common->base_model);
  w.key("config");
  write_fine_tune_config(w, common->config);
  w.member_u32("world_size", common->world_size);
  w.end_object();
  if (const auto& bad = w.first_non_finite())
    return fail(TavroError::FineTune{
        fmt::format("fine-tune spec is not canonicalisable: {} must be finite, got {}", bad->path,
                    bad->value)});
  auto tree = store::json::parse(w.take());
  if (!tree)
    return fail(TavroError::FineTune{
        fmt::format("fine-tune spec is not canonicalisable: {}", tree.error())});
  return compact_json_text(canonical_json_value(std::move(*tree)));
}

Result<TrainingSpec> decode_spec_canonical(std::string_view canonical,
                                           std::uint32_t spec_schema_version) {
  if (spec_schema_version != kSpecSchemaVersion)
    return fail(TavroError::FineTune{fmt::format(
        "fine-tuned model's spec_canonical is encoded under schema version {}, but this build "
        "only encodes/decodes version {}",
        spec_schema_version, kSpecSchemaVersion)});
  auto tree = store::json::parse(canonical);
  if (!tree) return fail(undeserialisable(tree.error()));
  auto tagged = store::json::read_tagged(
      *tree, store::json::TaggedShape{"kind", "internally tagged enum FineTuneSpecCanonicalV2",
                                      kCanonicalKinds, false});
  if (!tagged) return fail(undeserialisable(tagged.error()));
  // The canonical object itself skips members it does not know; the records
  // nested in it are job spec records and keep their closed rules.
  SpecReader top(store::json::Members::Open);
  SpecReader nested(store::json::Members::Closed);
  TrainingCommon common;
  auto config = [&nested](const Value& x) { return read_fine_tune_config(nested, x); };
  auto finish = [&](Done read) -> Status {
    if (!read) return fail(undeserialisable(top.error(std::move(read.error())).display()));
    return {};
  };
  const json::Body body = tagged->body();
  if (tagged->variant == 0) {
    FineTune f;
    const Field fields[] = {
        top.required("source", f.source, text),
        top.required("columns", f.columns,
                     [&nested](const Value& x) { return text_list(nested, x); }),
        top.required("method", f.method, top.unit_of<FineTuneMethod>(kFineTuneMethodNames)),
        top.required("task", f.task, read_task),
        top.required("base_model", common.base_model, text),
        top.required("config", common.config, config),
        top.required("world_size", common.world_size, u32),
    };
    if (auto st = finish(top.body(body, fields,
                                  "struct variant FineTuneSpecCanonicalV2::FineTune "
                                  "with 7 elements"));
        !st)
      return fail(std::move(st.error()));
    f.common = std::move(common);
    return TrainingSpec{std::move(f)};
  }
  GraphFineTune g;
  const Field fields[] = {
      top.required("sources", g.sources,
                   [&nested](const Value& x) { return read_graph_fine_tune_sources(nested, x); }),
      top.required("sample_config", g.sample_config,
                   [&nested](const Value& x) { return read_graph_sample_config(nested, x); }),
      top.required("base_model", common.base_model, text),
      top.required("config", common.config, config),
      top.required("world_size", common.world_size, u32),
  };
  if (auto st = finish(top.body(body, fields,
                                "struct variant FineTuneSpecCanonicalV2::GraphFineTune "
                                "with 5 elements"));
      !st)
    return fail(std::move(st.error()));
  g.common = std::move(common);
  return TrainingSpec{std::move(g)};
}

}  // namespace tavro::job
