#include "db/store/manifest/manifest_records.h"

#include <gtest/gtest.h>

namespace tavro::store {
namespace {

template <typename F>
std::string error_of(F reader, const char* text) {
  auto value = json::parse(text);
  if (!value) return "syntax: " + value.error();
  auto got = reader(*value);
  return got ? "<read>" : got.error();
}

struct Case {
  const char* name;
  const char* text;
  const char* error;
};

TEST(VersionRecords, ReadAndRefuse) {
  const Case deltas[] = {
      {"ok",
       R"({"descriptor":{"producer":"statement","query":"q"},"input_anchors":[{"source":"t","anchor":"a","kind":"result_digest"},["u","b",{"mutable_version":null}]]})",
       "<read>"},
      {"no anchors", R"({"descriptor":{"producer":"statement","query":"q"}})",
       "missing field `input_anchors`"},
      {"bad descriptor", R"({"descriptor":{"producer":"statement"},"input_anchors":[]})",
       "missing field `query`"},
      {"anchor kind",
       R"({"descriptor":["statement","q"],"input_anchors":[{"source":"t","anchor":"a","kind":"digest"}]})",
       "unknown variant `digest`, expected one of `result_digest`, `mutable_version`, "
       "`source_version`, `unpinned_at_instant`"},
      {"anchor kind number",
       R"({"descriptor":["statement","q"],"input_anchors":[{"source":"t","anchor":"a","kind":1}]})",
       "invalid type: integer `1`, expected variant identifier"},
  };
  for (const auto& c : deltas) EXPECT_EQ(error_of(read_version_delta, c.text), c.error) << c.name;

  const Case segments[] = {
      {"ok", R"([{"segment_id":-1,"version":2,"x":[]},[3,4]])", "<read>"},
      {"three elements", "[[1,2,3]]", "trailing characters"},
      {"duplicate", R"([{"segment_id":1,"segment_id":1,"version":2}])",
       "duplicate field `segment_id`"},
      {"element type", "[1]", "invalid type: integer `1`, expected struct SegmentRef"},
      {"not a list", "{}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : segments) EXPECT_EQ(error_of(read_segment_refs, c.text), c.error) << c.name;

  EXPECT_EQ(error_of(read_fragment_refs, R"([{"url":"u","version":1,"rows":2,"digest":""}])"),
            "<read>");
  EXPECT_EQ(error_of(read_fragment_refs, R"([{"url":"u","version":1,"rows":-2,"digest":""}])"),
            "invalid value: integer `-2`, expected usize");
  EXPECT_EQ(error_of(read_optional_deletes_ref, R"({"url":"u","digest":"d"})"),
            "missing field `entries`");
  auto none = read_optional_deletes_ref(json::parse("null").value());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(LeafDigests, ReadAndRefuse) {
  const Case cases[] = {
      {"row group",
       R"([{"key":{"kind":"row_group","index":0,"offset":4,"length":100},"digest":"d"}])",
       "<read>"},
      {"tag last",
       R"([{"key":{"index":0,"offset":4,"length":100,"kind":"row_group"},"digest":"d"}])",
       "<read>"},
      {"file with stray", R"([{"key":{"kind":"file","name":"a","index":9},"digest":"d"}])",
       "<read>"},
      {"index range",
       R"([{"key":{"kind":"row_group","index":4294967296,"offset":4,"length":1},"digest":"d"}])",
       "invalid value: integer `4294967296`, expected u32"},
      {"tag case", R"([{"key":{"kind":"File","name":"a"},"digest":"d"}])",
       "unknown variant `File`, expected `row_group` or `file`"},
      {"no length", R"([{"key":{"kind":"row_group","index":0,"offset":4},"digest":"d"}])",
       "missing field `length`"},
      {"file array long", R"([{"key":["file","a","b"],"digest":"d"}])",
       "invalid length 2, expected 1 element in sequence"},
      {"no kind", R"([{"key":{"name":"a"},"digest":"d"}])", "missing field `kind`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_leaf_digests, c.text), c.error) << c.name;
}

TEST(MaterializationEnvRecord, ReadAndRefuse) {
  const char* full = R"({"engine_version":"0.54.0","device":{"cuda":{"ordinal":1}},"models":[
      {"model_id":"m","run":{"runner":"local","backend":"torch","compute_precision":"f16","content_digest":"abc","quantization":"q4k"}},
      {"model_id":"r","run":{"url":"http://x","runner":"remote","protocol":"openai_embeddings","model":"e","dimensions":384,"revision":"1"}},
      {"model_id":"i","run":{"runner":"external_import","anything":1}}]})";
  auto env = read_materialization_env(json::parse(full).value());
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->device.kind, ComputeDevice::Kind::Cuda);
  EXPECT_EQ(env->device.ordinal, 1u);
  ASSERT_EQ(env->models.size(), 3u);
  EXPECT_EQ(std::get<LocalRun>(env->models[0].run.value).quantization, QuantizationKind::Q4k);
  EXPECT_EQ(std::get<RemoteRun>(env->models[1].run.value).dimensions, 384u);
  EXPECT_TRUE(std::holds_alternative<ModelRun::ExternalImport>(env->models[2].run.value));
  EXPECT_FALSE(env->kernel_admission_profile);

  const Case cases[] = {
      {"array env, profile left off", R"(["0.54.0","cpu",[]])", "<read>"},
      {"short env", R"(["0.54.0","cpu"])",
       "invalid length 2, expected struct MaterializationEnv with 4 elements"},
      {"models missing", R"({"engine_version":"v","device":"cpu"})", "missing field `models`"},
      {"cpu object", R"({"engine_version":"v","device":{"cpu":null},"models":[]})", "<read>"},
      {"bare cuda", R"({"engine_version":"v","device":"cuda","models":[]})",
       "invalid type: unit variant, expected struct variant"},
      {"ordinal max", R"({"engine_version":"v","device":{"metal":[4294967295]},"models":[]})",
       "<read>"},
      {"ordinal over",
       R"({"engine_version":"v","device":{"cuda":{"ordinal":4294967296}},"models":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"two device keys",
       R"({"engine_version":"v","device":{"cpu":null,"cuda":{"ordinal":0}},"models":[]})",
       "expected value"},
      {"quantization unknown",
       R"({"engine_version":"v","device":"cpu","models":[{"model_id":"m","run":{"runner":"local","backend":"torch","compute_precision":"f32","content_digest":"d","quantization":"q4"}}]})",
       "unknown variant `q4`, expected one of `q4_0`, `q4_1`, `q5_0`, `q5_1`, `q8_0`, `q2k`, "
       "`q3k`, `q4k`, `q5k`, `q6k`"},
      {"local array form",
       R"({"engine_version":"v","device":"cpu","models":[{"model_id":"m","run":["local","torch","f32","d"]}]})",
       "<read>"},
      {"remote missing revision",
       R"({"engine_version":"v","device":"cpu","models":[{"model_id":"m","run":{"runner":"remote","protocol":"openai_embeddings","url":"u","model":"e","dimensions":1}}]})",
       "missing field `revision`"},
      {"remote dims float",
       R"({"engine_version":"v","device":"cpu","models":[{"model_id":"m","run":{"runner":"remote","protocol":"openai_embeddings","url":"u","model":"e","dimensions":384.0,"revision":"r"}}]})",
       "invalid type: floating point `384.0`, expected u64"},
      {"runner number",
       R"({"engine_version":"v","device":"cpu","models":[{"model_id":"m","run":{"runner":1}}]})",
       "invalid type: integer `1`, expected variant identifier"},
      {"import array extra",
       R"({"engine_version":"v","device":"cpu","models":[{"model_id":"m","run":["external_import",1]}]})",
       "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(read_materialization_env, c.text), c.error) << c.name;
}

TEST(SegmentManifestValues, ScalarAndThresholdKinds) {
  EXPECT_EQ(read_scalar_kind(json::parse("\"int8\"").value()).value(), StoragePrecision::Int8);
  EXPECT_EQ(read_scalar_kind(json::parse(R"({"binary":null})").value()).value(),
            StoragePrecision::Binary);
  EXPECT_EQ(error_of(read_scalar_kind, R"({"binary":{}})"), "invalid type: map, expected unit");
  EXPECT_EQ(error_of(read_scalar_kind, "\"INT8\""),
            "unknown variant `INT8`, expected one of `f32`, `f16`, `int8`, `binary`");
  EXPECT_EQ(error_of(read_scalar_kind, "null"), "expected value");
  EXPECT_EQ(read_binary_threshold_kind(json::parse("null").value()).value(), std::nullopt);
  EXPECT_EQ(read_binary_threshold_kind(json::parse("\"median\"").value()).value(),
            BinaryThresholdKind::Median);
  EXPECT_EQ(error_of(read_binary_threshold_kind, "\"avg\""),
            "unknown variant `avg`, expected `mean` or `median`");
  EXPECT_EQ(error_of(read_binary_threshold_kind, "1"), "expected value");
}

TEST(ManifestWriting, PrettyLayoutAndCompactAnchors) {
  JsonWriter w;
  w.begin_object();
  write_list_member(w, "segments", std::vector<SegmentRef>{{0, 0}});
  w.member_optional_string("deletes", std::nullopt);
  w.end_object();
  EXPECT_EQ(
      w.take(),
      "{\n  \"segments\": [\n    {\n      \"segment_id\": 0,\n      \"version\": 0\n    }\n  ],\n"
      "  \"deletes\": null\n}");

  JsonWriter e;
  e.begin_object();
  write_list_member(e, "fragments", std::vector<FragmentRef>{});
  e.member_i64("parent", std::numeric_limits<std::int64_t>::min());
  e.member_u64("rows", std::numeric_limits<std::uint64_t>::max());
  e.end_object();
  EXPECT_EQ(e.take(),
            "{\n  \"fragments\": [],\n  \"parent\": -9223372036854775808,\n  \"rows\": "
            "18446744073709551615\n}");

  std::string anchors = InputAnchor::list_to_json(
      {{"t\\1", "a", AnchorKind::ResultDigest}, {"u", "b", AnchorKind::UnpinnedAtInstant}});
  EXPECT_EQ(
      anchors,
      R"([{"source":"t\\1","anchor":"a","kind":"result_digest"},{"source":"u","anchor":"b","kind":"unpinned_at_instant"}])");
  EXPECT_EQ(InputAnchor::list_to_json({}), "[]");

  VersionDelta delta{ProducingDescriptor{ProducingDescriptor::Statement{"q"}},
                     {{"t", "a", AnchorKind::SourceVersion}}};
  JsonWriter d;
  write_json(d, delta);
  auto back = read_version_delta(json::parse(d.take()).value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, delta);
}

}  // namespace
}  // namespace tavro::store
