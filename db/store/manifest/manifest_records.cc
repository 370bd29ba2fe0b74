#include "db/store/manifest/manifest_records.h"

#include <array>

#include <fmt/format.h>

namespace tavro::store {

using json::Context;
using json::Done;
using json::Field;
using json::Read;
using json::refuse;
using json::Value;

namespace {

constexpr std::array<std::string_view, 4> kAnchorKinds = {"result_digest", "mutable_version",
                                                          "source_version", "unpinned_at_instant"};
constexpr std::array<std::string_view, 4> kScalarKinds = {"f32", "f16", "int8", "binary"};
constexpr std::array<std::string_view, 2> kThresholdKinds = {"mean", "median"};
constexpr std::array<std::string_view, 2> kLeafKinds = {"row_group", "file"};
constexpr std::array<std::string_view, 3> kDevices = {"cpu", "cuda", "metal"};
constexpr std::array<std::string_view, 3> kRunners = {"local", "remote", "external_import"};
constexpr std::array<std::string_view, 1> kBackends = {kLocalBackendName};
constexpr std::array<std::string_view, 3> kComputePrecisions = {"f32", "f16", "bf16"};
constexpr std::array<std::string_view, 1> kProtocols = {"openai_embeddings"};

Read<AnchorKind> read_anchor_kind(const Value& value) {
  if (value.kind == Value::Kind::String) {
    auto at = json::find_name(value.text, kAnchorKinds);
    if (!at) return refuse(std::move(at.error()));
    return static_cast<AnchorKind>(*at);
  }
  if (value.kind == Value::Kind::Object && value.members.size() == 1) {
    auto at = json::find_name(value.members[0].key, kAnchorKinds);
    if (!at) return refuse(std::move(at.error()));
    if (!value.members[0].value.is_null()) {
      return refuse(json::invalid_type(json::describe(value.members[0].value), "unit"));
    }
    return static_cast<AnchorKind>(*at);
  }
  return refuse(json::invalid_type(json::describe(value), "variant identifier"));
}

// A list whose elements are records: an element that is neither an object
// nor an array is refused as the wrong type naming the record.
template <typename T, typename F>
Read<std::vector<T>> read_record_list(const Value& value, std::string_view record_text,
                                      F read_one) {
  return json::read_list<T>(value, [&](const Value& item) -> Read<T> {
    if (item.kind != Value::Kind::Object && item.kind != Value::Kind::Array) {
      return refuse(json::invalid_type(json::describe(item), record_text));
    }
    return read_one(item);
  });
}

Read<SegmentRef> read_segment_ref(const Value& value) {
  SegmentRef r;
  Field f[] = {json::field("segment_id", r.segment_id, json::read_i64),
               json::field("version", r.version, json::read_i64)};
  auto done = json::read_record(value, f, "struct SegmentRef", "struct SegmentRef with 2 elements",
                                Context::Straight);
  if (!done) return refuse(std::move(done.error()));
  return r;
}

Read<FragmentRef> read_fragment_ref(const Value& value) {
  FragmentRef r;
  Field f[] = {json::field("url", r.url, json::read_text),
               json::field("version", r.version, json::read_i64),
               json::field("rows", r.rows, json::read_count),
               json::field("digest", r.digest, json::read_text)};
  auto done = json::read_record(value, f, "struct FragmentRef",
                                "struct FragmentRef with 4 elements", Context::Straight);
  if (!done) return refuse(std::move(done.error()));
  return r;
}

Read<DeletesRef> read_deletes_ref(const Value& value) {
  DeletesRef r;
  Field f[] = {json::field("url", r.url, json::read_text),
               json::field("entries", r.entries, json::read_count),
               json::field("digest", r.digest, json::read_text)};
  auto done = json::read_record(value, f, "struct DeletesRef", "struct DeletesRef with 3 elements",
                                Context::Straight);
  if (!done) return refuse(std::move(done.error()));
  return r;
}

Read<LeafKey> read_leaf_key(const Value& value) {
  static constexpr json::TaggedShape kShape{"kind", "internally tagged enum LeafKey", kLeafKinds,
                                            false};
  auto tagged = json::read_tagged(value, kShape);
  if (!tagged) return refuse(std::move(tagged.error()));
  if (tagged->variant == 0) {
    LeafKey::RowGroup g;
    Field f[] = {json::field("index", g.index, json::read_u32),
                 json::field("offset", g.offset, json::read_u64),
                 json::field("length", g.length, json::read_u64)};
    auto done = json::read_fields(
        tagged->body(), f, "struct variant LeafKey::RowGroup with 3 elements", Context::Buffered);
    if (!done) return refuse(std::move(done.error()));
    return LeafKey{g};
  }
  LeafKey::File file;
  Field f[] = {json::field("name", file.name, json::read_text)};
  auto done = json::read_fields(tagged->body(), f, "struct variant LeafKey::File with 1 element",
                                Context::Buffered);
  if (!done) return refuse(std::move(done.error()));
  return LeafKey{std::move(file)};
}

Read<LeafDigest> read_leaf_digest(const Value& value) {
  LeafDigest r;
  Field f[] = {json::field("key", r.key, read_leaf_key),
               json::field("digest", r.digest, json::read_text)};
  auto done = json::read_record(value, f, "struct LeafDigest", "struct LeafDigest with 2 elements",
                                Context::Straight);
  if (!done) return refuse(std::move(done.error()));
  return r;
}

Read<ComputeDevice> read_compute_device(const Value& value) {
  if (value.kind == Value::Kind::String) {
    auto at = json::find_name(value.text, kDevices);
    if (!at) return refuse(std::move(at.error()));
    if (*at != 0) return refuse(json::invalid_type("unit variant", "struct variant"));
    return ComputeDevice{};
  }
  if (value.kind != Value::Kind::Object || value.members.size() != 1) {
    return refuse(std::string(json::kExpectedValue));
  }
  auto at = json::find_name(value.members[0].key, kDevices);
  if (!at) return refuse(std::move(at.error()));
  const Value& inner = value.members[0].value;
  if (*at == 0) {
    if (!inner.is_null()) return refuse(json::invalid_type(json::describe(inner), "unit"));
    return ComputeDevice{};
  }
  ComputeDevice device;
  device.kind = *at == 1 ? ComputeDevice::Kind::Cuda : ComputeDevice::Kind::Metal;
  std::string name = *at == 1 ? "Cuda" : "Metal";
  Field f[] = {json::field("ordinal", device.ordinal, json::read_u32)};
  auto done = json::read_record(inner, f, "struct variant ComputeDevice::" + name,
                                "struct variant ComputeDevice::" + name + " with 1 element",
                                Context::Straight);
  if (!done) return refuse(std::move(done.error()));
  return device;
}

Read<ModelRun> read_model_run(const Value& value) {
  static constexpr json::TaggedShape kShape{"runner", "internally tagged enum ModelRun", kRunners,
                                            false};
  auto tagged = json::read_tagged(value, kShape);
  if (!tagged) return refuse(std::move(tagged.error()));
  switch (tagged->variant) {
    case 0: {
      LocalRun r;
      std::size_t backend = 0;
      Field f[] = {
          json::field(
              "backend", backend,
              [](const Value& v) { return json::read_unit_name(v, kBackends, Context::Buffered); }),
          json::field("compute_precision", r.compute_precision,
                      json::unit_reader<ComputePrecision>(kComputePrecisions)),
          json::field("content_digest", r.content_digest, json::read_text),
          json::optional_field("quantization", r.quantization, read_quantization_kind, true),
      };
      auto done = json::read_fields(tagged->body(), f, "struct LocalRun with 4 elements",
                                    Context::Buffered);
      if (!done) return refuse(std::move(done.error()));
      return ModelRun{std::move(r)};
    }
    case 1: {
      RemoteRun r;
      Field f[] = {
          json::field("protocol", r.protocol, json::unit_reader<RemoteProtocol>(kProtocols)),
          json::field("url", r.url, json::read_text),
          json::field("model", r.model, json::read_text),
          json::field("dimensions", r.dimensions, json::read_u64),
          json::field("revision", r.revision, json::read_text),
      };
      auto done = json::read_fields(tagged->body(), f, "struct RemoteRun with 5 elements",
                                    Context::Buffered);
      if (!done) return refuse(std::move(done.error()));
      return ModelRun{std::move(r)};
    }
    default:
      if (tagged->is_array && !tagged->elements.empty()) {
        return refuse(json::invalid_length(tagged->elements.size(), json::elements_in_sequence(0)));
      }
      return ModelRun{ModelRun::ExternalImport{}};
  }
}

Read<ModelIdentity> read_model_identity(const Value& value) {
  ModelIdentity r;
  Field f[] = {json::field("model_id", r.model_id, json::read_text),
               json::field("run", r.run, read_model_run)};
  auto done = json::read_record(value, f, "struct ModelIdentity",
                                "struct ModelIdentity with 2 elements", Context::Straight);
  if (!done) return refuse(std::move(done.error()));
  return r;
}

}  // namespace

std::string_view as_str(AnchorKind v) {
  return kAnchorKinds[static_cast<std::size_t>(v)];
}

Read<InputAnchor> read_input_anchor(const Value& value) {
  InputAnchor r;
  Field f[] = {json::field("source", r.source, json::read_text),
               json::field("anchor", r.anchor, json::read_text),
               json::field("kind", r.kind, read_anchor_kind)};
  auto done = json::read_record(value, f, "struct InputAnchor",
                                "struct InputAnchor with 3 elements", Context::Straight);
  if (!done) return refuse(std::move(done.error()));
  return r;
}

Read<std::vector<InputAnchor>> read_input_anchors(const Value& value) {
  return read_record_list<InputAnchor>(value, "struct InputAnchor", read_input_anchor);
}

Read<VersionDelta> read_version_delta(const Value& value) {
  VersionDelta r;
  Field f[] = {json::field("descriptor", r.descriptor,
                           [](const Value& v) { return ProducingDescriptor::read_json(v); }),
               json::field("input_anchors", r.input_anchors, read_input_anchors)};
  auto done = json::read_record(value, f, "struct VersionDelta",
                                "struct VersionDelta with 2 elements", Context::Straight);
  if (!done) return refuse(std::move(done.error()));
  return r;
}

Read<std::vector<SegmentRef>> read_segment_refs(const Value& value) {
  return read_record_list<SegmentRef>(value, "struct SegmentRef", read_segment_ref);
}

Read<std::vector<FragmentRef>> read_fragment_refs(const Value& value) {
  return read_record_list<FragmentRef>(value, "struct FragmentRef", read_fragment_ref);
}

Read<std::optional<DeletesRef>> read_optional_deletes_ref(const Value& value) {
  if (value.is_null()) return std::optional<DeletesRef>{};
  auto r = read_deletes_ref(value);
  if (!r) return refuse(std::move(r.error()));
  return std::optional<DeletesRef>(std::move(*r));
}

Read<std::vector<LeafDigest>> read_leaf_digests(const Value& value) {
  return read_record_list<LeafDigest>(value, "struct LeafDigest", read_leaf_digest);
}

Read<std::vector<ModelIdentity>> read_model_identities(const Value& value) {
  return read_record_list<ModelIdentity>(value, "struct ModelIdentity", read_model_identity);
}

Read<MaterializationEnv> read_materialization_env(const Value& value) {
  MaterializationEnv r;
  Field f[] = {
      json::field("engine_version", r.engine_version, json::read_text),
      json::field("device", r.device, read_compute_device),
      json::field("models", r.models, read_model_identities),
      json::optional_field("kernel_admission_profile", r.kernel_admission_profile, json::read_text,
                           true),
  };
  auto done = json::read_record(value, f, "struct MaterializationEnv",
                                "struct MaterializationEnv with 4 elements", Context::Straight);
  if (!done) return refuse(std::move(done.error()));
  return r;
}

Read<StoragePrecision> read_scalar_kind(const Value& value) {
  auto at = json::read_unit_name(value, kScalarKinds, Context::Straight);
  if (!at) return refuse(std::move(at.error()));
  return static_cast<StoragePrecision>(*at);
}

Read<std::optional<BinaryThresholdKind>> read_binary_threshold_kind(const Value& value) {
  if (value.is_null()) return std::optional<BinaryThresholdKind>{};
  auto at = json::read_unit_name(value, kThresholdKinds, Context::Straight);
  if (!at) return refuse(std::move(at.error()));
  return std::optional<BinaryThresholdKind>(static_cast<BinaryThresholdKind>(*at));
}

// --- writers --------------------------------------------------------------

void write_json(JsonWriter& w, const InputAnchor& v) {
  w.begin_object();
  w.member_string("source", v.source);
  w.member_string("anchor", v.anchor);
  w.member_string("kind", as_str(v.kind));
  w.end_object();
}

void write_json(JsonWriter& w, const VersionDelta& v) {
  w.begin_object();
  w.key("descriptor");
  v.descriptor.write_json(w);
  write_list_member(w, "input_anchors", v.input_anchors);
  w.end_object();
}

void write_json(JsonWriter& w, const SegmentRef& v) {
  w.begin_object();
  w.member_i64("segment_id", v.segment_id);
  w.member_i64("version", v.version);
  w.end_object();
}

void write_json(JsonWriter& w, const FragmentRef& v) {
  w.begin_object();
  w.member_string("url", v.url);
  w.member_i64("version", v.version);
  w.member_u64("rows", v.rows);
  w.member_string("digest", v.digest);
  w.end_object();
}

void write_json(JsonWriter& w, const DeletesRef& v) {
  w.begin_object();
  w.member_string("url", v.url);
  w.member_u64("entries", v.entries);
  w.member_string("digest", v.digest);
  w.end_object();
}

std::string InputAnchor::list_to_json(const std::vector<InputAnchor>& anchors) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.begin_array();
  for (const auto& a : anchors) {
    w.element();
    write_json(w, a);
  }
  w.end_array();
  return w.take();
}

}  // namespace tavro::store
