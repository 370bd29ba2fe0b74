#include "ai/job/saved_adapter.h"

#include "ai/job/json_writer.h"
#include "ai/job/nested_records.h"
#include "ai/job/spec_json.h"

namespace tavro::job {

namespace {

using namespace detail;

void write_distribution_form(store::JsonWriter& w, const DistributionForm& form) {
  if (form.kind == DistributionForm::Kind::Gaussian) {
    w.string("gaussian");
    return;
  }
  JsonObjectBuilder outer(w);
  outer.serialize_object(
      "quantile", [&](JsonObjectBuilder& body) { body.serialize_field("levels", form.levels); });
  outer.end();
}

Read<std::map<std::string, std::uint64_t>> rank_map(SpecReader& r, const Value& v) {
  if (v.kind != Value::Kind::Object) return refuse(json::invalid_type(json::describe(v), "a map"));
  std::map<std::string, std::uint64_t> out;
  for (const auto& m : v.members) {
    auto n = r.inside(m.key, [&] { return u64(m.value); });
    if (!n) return refuse(n.error());
    out[m.key] = *n;
  }
  return out;
}

constexpr VariantShape kDistributionShapes[] = {{"gaussian"}, {"quantile", "struct variant"}};

Read<DistributionForm> distribution_form(SpecReader& r, const Value& v) {
  auto got = r.variant(v, kDistributionShapes);
  if (!got) return refuse(got.error());
  if (got->index == 0) return DistributionForm{};
  DistributionForm out{DistributionForm::Kind::Quantile, {}};
  auto done = r.inside("quantile", [&]() -> Done {
    const Field fields[] = {
        r.required("levels", out.levels, [&r](const Value& x) { return f64_list(r, x); }),
    };
    return r.record(*got->content, fields, "struct variant DistributionForm::Quantile",
                    "struct variant DistributionForm::Quantile with 1 element");
  });
  if (!done) return refuse(done.error());
  return out;
}

Read<TargetScaler> target_scaler(SpecReader& r, const Value& v) {
  TargetScaler s;
  const Field fields[] = {r.required("mean", s.mean, f64), r.required("std", s.std, f64)};
  auto done = r.record(v, fields, "struct TargetScaler", "struct TargetScaler with 2 elements");
  if (!done) return refuse(done.error());
  return s;
}

}  // namespace

std::string saved_adapter_json(const SavedAdapter& adapter) {
  return json_document(store::JsonWriter::Layout::Pretty, [&](JsonObjectBuilder& o) {
    if (const auto* c = std::get_if<AdapterConfig>(&adapter)) {
      o.serialize_field("adapter_type", kAdapterTypeNames[0]);
      o.serialize_field("model_type", c->model_type);
      o.serialize_field("lora_rank", c->lora_rank);
      o.serialize_field("lora_alpha", c->lora_alpha);
      o.serialize_field("use_rslora", c->use_rslora);
      o.serialize_field("target_modules", c->target_modules);
      o.serialize_field("layers_to_transform", c->layers_to_transform);
      o.serialize_field("rank_pattern", c->rank_pattern);
      o.serialize_field("backbone_dtype",
                        kBackboneDtypeNames[static_cast<std::size_t>(c->backbone_dtype)]);
      if (c->tower) {
        o.serialize_field("tower", kTowerNames[static_cast<std::size_t>(*c->tower)]);
      }
      return;
    }
    const auto& h = std::get<ProjectionHeadConfig>(adapter);
    o.serialize_field("adapter_type", kAdapterTypeNames[1]);
    o.serialize_field("lora_rank", h.lora_rank);
    o.serialize_field("lora_alpha", h.lora_alpha);
    o.serialize_field("use_rslora", h.use_rslora);
    o.serialize_field("head_layers", h.head_layers);
    if (h.target_scaler) {
      o.serialize_object("target_scaler", [&](JsonObjectBuilder& s) {
        s.serialize_field("mean", h.target_scaler->mean);
        s.serialize_field("std", h.target_scaler->std);
      });
    }
    if (h.regression_form) write_distribution_form(o.member("regression_form"), *h.regression_form);
  });
}

std::expected<SavedAdapter, RecordError> read_saved_adapter(std::string_view document) {
  auto tree = json::parse(document);
  if (!tree) return std::unexpected(RecordError{std::move(tree.error()), {}});
  SpecReader r(json::Members::Open);
  auto tagged = json::read_tagged(
      *tree, json::TaggedShape{"adapter_type", "internally tagged enum SavedAdapter",
                               kAdapterTypeNames, false});
  if (!tagged) return std::unexpected(r.error(std::move(tagged.error())));
  json::Body body = tagged->body();
  if (tagged->variant == 0) {
    AdapterConfig c;
    const Field fields[] = {
        r.required("model_type", c.model_type, text),
        r.required("lora_rank", c.lora_rank, u64),
        r.required("lora_alpha", c.lora_alpha, f64),
        r.required("use_rslora", c.use_rslora, boolean),
        r.required("target_modules", c.target_modules,
                   [&r](const Value& x) { return text_list(r, x); }),
        r.optional("layers_to_transform", c.layers_to_transform, json::read_u64_list, true),
        r.defaulted("rank_pattern", c.rank_pattern,
                    [&r](const Value& x) { return rank_map(r, x); }),
        r.defaulted("backbone_dtype", c.backbone_dtype,
                    r.unit_of<BackboneDtype>(kBackboneDtypeNames)),
        r.optional("tower", c.tower, r.unit_of<Tower>(kTowerNames), true),
    };
    if (auto d =
            r.body(body, fields, "struct variant SavedAdapter::EncoderAdapters with 9 elements");
        !d) {
      return std::unexpected(r.error(std::move(d.error())));
    }
    return SavedAdapter{std::move(c)};
  }
  ProjectionHeadConfig h;
  const Field fields[] = {
      r.required("lora_rank", h.lora_rank, u64),
      r.required("lora_alpha", h.lora_alpha, f64),
      r.defaulted("use_rslora", h.use_rslora, boolean),
      r.required("head_layers", h.head_layers, [&r](const Value& x) { return text_list(r, x); }),
      r.optional(
          "target_scaler", h.target_scaler, [&r](const Value& x) { return target_scaler(r, x); },
          true),
      r.optional(
          "regression_form", h.regression_form,
          [&r](const Value& x) { return distribution_form(r, x); }, true),
  };
  if (auto d = r.body(body, fields, "struct variant SavedAdapter::ProjectionHead with 6 elements");
      !d) {
    return std::unexpected(r.error(std::move(d.error())));
  }
  return SavedAdapter{std::move(h)};
}

std::expected<Tower, RecordError> read_tower(const store::json::Value& value) {
  SpecReader r(json::Members::Open);
  auto got = r.unit<Tower>(value, kTowerNames);
  if (!got) return std::unexpected(r.error(std::move(got.error())));
  return *got;
}

std::expected<DistributionForm, RecordError> read_distribution_form(
    const store::json::Value& value) {
  SpecReader r(json::Members::Open);
  auto got = distribution_form(r, value);
  if (!got) return std::unexpected(r.error(std::move(got.error())));
  return *got;
}

}  // namespace tavro::job
