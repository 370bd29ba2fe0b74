#include "ai/job/job_result.h"

#include "ai/job/spec_json.h"
#include "ai/job/spec_values.h"

namespace tavro::job {

namespace {

using namespace detail;

constexpr std::array<std::string_view, 2> kOutcomeNames = {"computed", "reused"};
constexpr VariantShape kReuseTargetShapes[] = {{"table", "newtype variant"},
                                               {"model", "newtype variant"}};

Read<ReuseTarget> read_reuse_target(SpecReader& r, const Value& v) {
  auto got = r.variant(v, kReuseTargetShapes);
  if (!got) return refuse(got.error());
  auto name = r.inside(kReuseTargetNames[got->index], [&] { return text(*got->content); });
  if (!name) return refuse(name.error());
  return ReuseTarget{static_cast<ReuseTarget::Kind>(got->index), std::move(*name)};
}

// {"outcome":"computed"} or {"outcome":"reused","reused":<target>}: the tag
// and the content under two fixed member names; other members are skipped.
Read<CacheOutcome> read_cache_outcome(SpecReader& r, const Value& v) {
  std::size_t outcome = 0;
  std::optional<ReuseTarget> reused;
  const Field fields[] = {
      r.required("outcome", outcome,
                 [](const Value& x) {
                   return json::read_unit_name(x, kOutcomeNames, json::Context::Buffered);
                 }),
      r.optional("reused", reused, [&r](const Value& x) { return read_reuse_target(r, x); }),
  };
  if (auto d = r.record(v, fields, "struct CacheOutcome", "struct CacheOutcome with 2 elements");
      !d)
    return refuse(d.error());
  if (outcome == 0) return CacheOutcome::computed();
  if (!reused) return refuse(json::missing_field("reused"));
  return CacheOutcome{std::move(reused)};
}

void write_cache_outcome(store::JsonWriter& w, const CacheOutcome& o) {
  w.begin_object();
  w.member_string("outcome", kOutcomeNames[o.reused ? 1 : 0]);
  if (o.reused) {
    w.key("reused");
    w.begin_object();
    w.member_string(value_name(o.reused->kind, kReuseTargetNames), o.reused->name);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

// A result holds no floats, so unlike a job spec it has nothing for the
// writer to refuse.
std::string JobResult::to_json() const {
  store::JsonWriter w(store::JsonWriter::Layout::Compact);
  w.begin_object();
  w.member_string("kind", kJobResultKindNames[value.index()]);
  if (const auto* m = std::get_if<ModelResult>(&value)) {
    w.member_string("model_id", m->model_id);
    w.member_string("artifact_path", m->artifact_path);
    w.member_optional_string("metrics", m->metrics);
    w.key("cache_outcome");
    write_cache_outcome(w, m->cache_outcome);
  } else {
    const auto& t = std::get<TableResult>(value);
    w.member_string("table", t.table);
    w.key("cache_outcome");
    write_cache_outcome(w, t.cache_outcome);
  }
  w.end_object();
  return w.take();
}

std::expected<JobResult, RecordError> JobResult::from_json(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(RecordError{std::move(tree.error()), {}});
  SpecReader r(json::Members::Open);
  auto tagged = json::read_tagged(
      *tree,
      json::TaggedShape{"kind", "internally tagged enum JobResult", kJobResultKindNames, false});
  if (!tagged) return std::unexpected(r.error(std::move(tagged.error())));
  auto outcome = [&r](const Value& x) { return read_cache_outcome(r, x); };
  json::Body body = tagged->body();
  if (tagged->variant == 0) {
    ModelResult m;
    const Field fields[] = {
        r.required("model_id", m.model_id, detail::text),
        r.required("artifact_path", m.artifact_path, detail::text),
        r.optional("metrics", m.metrics, detail::text, true),
        r.required("cache_outcome", m.cache_outcome, outcome),
    };
    if (auto d = r.body(body, fields, "struct variant JobResult::Model with 4 elements"); !d)
      return std::unexpected(r.error(std::move(d.error())));
    return JobResult{std::move(m)};
  }
  TableResult t;
  const Field fields[] = {
      r.required("table", t.table, detail::text),
      r.required("cache_outcome", t.cache_outcome, outcome),
  };
  if (auto d = r.body(body, fields, "struct variant JobResult::Table with 2 elements"); !d)
    return std::unexpected(r.error(std::move(d.error())));
  return JobResult{std::move(t)};
}

}  // namespace tavro::job
