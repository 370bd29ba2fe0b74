#include "db/store/manifest/descriptor.h"

#include <gtest/gtest.h>

namespace tavro::store {
namespace {

using PD = ProducingDescriptor;

std::string read_error(std::string_view text) {
  auto got = PD::read_json(text);
  if (got) return "<read>";
  return got.error();
}

EdgeSourceBinding registered_edges() {
  return EdgeSourceBinding{
      EdgeSourceBinding::Registered{"src", "a", "b", std::nullopt, "w", std::nullopt}};
}

ContextEdgeGather gather() {
  return ContextEdgeGather{EdgeSourceBinding{EdgeSourceBinding::NeighborGraph{"knn"}},
                           2,
                           16,
                           EdgeDirection::Undirected,
                           std::vector<std::string>{"cites"},
                           4602678819172646912ull,
                           std::nullopt};
}

// One descriptor of every variant, with absent and present optionals mixed.
std::vector<PD> every_variant() {
  return {
      PD{PD::Statement{"SELECT 1 AS \"x\"\t\x01"}},
      PD{PD::LexicalIndex{"docs", "id", {"title", "body"}, LexicalAnalyzer::Raw}},
      PD{PD::Inference{"m", ModelTask::Ner, "docs", {"body"}, "id"}},
      PD{PD::Embedding{"m/é", ModelTask::TextEmbedding, "docs", {}, "id", 4294967296ull}},
      PD{PD::NeighborGraph{"emb", 10, std::nullopt, true, false, false, 100000,
                           StoragePrecision::Int8}},
      PD{PD::NeighborGraph{"emb", 10, 1056964608u, false, true, true, 0, std::nullopt}},
      PD{PD::GraphPropagation{"emb", registered_edges(), "k1", EdgeDirection::In, 3,
                              9223372036854775808ull, EdgeWeighting::DegreeNormalized,
                              PropagationOutput{PropagationOutput::WeightedSum{{1, 2}}}, 64}},
      PD{PD::GraphStructure{EdgeSourceBinding{EdgeSourceBinding::NeighborGraph{"g"}},
                            "k",
                            EdgeDirection::Out,
                            EdgeWeighting::EdgeSimilarity,
                            7,
                            32,
                            1,
                            2,
                            {}}},
      PD{PD::ContextSet{"enc",
                        "docs",
                        std::nullopt,
                        ContextCandidateSource{
                            ContextCandidateSource::Hybrid{10, gather(), CandidateMerge::Union}},
                        {"v"},
                        ContextAggregator::Max,
                        true,
                        std::string("split = 'train'"),
                        384}},
      PD{PD::ContextSet{"enc",
                        "docs",
                        std::string("emb"),
                        ContextCandidateSource{ContextCandidateSource::Ann{20}},
                        {},
                        ContextAggregator::Mean,
                        false,
                        std::nullopt,
                        8}},
      PD{PD::AsofJoin{"s",
                      "f",
                      {"k"},
                      {"k"},
                      "t",
                      "t",
                      AsofDirection::Nearest,
                      AsofBoundary::Exclusive,
                      AsofTolerance{AsofTolerance::Kind::Duration, -5},
                      std::string("seq"),
                      {"x", "y"}}},
      PD{PD::AsofJoin{"s",
                      "f",
                      {},
                      {},
                      "t",
                      "t",
                      AsofDirection::Backward,
                      AsofBoundary::Inclusive,
                      std::nullopt,
                      std::nullopt,
                      {}}},
      PD{PD::TrainingSet{"pairs", {"a", "b"}, ModelTask::Regression, "pairs", "full_tuple_v1"}},
      PD{PD::GraphTrainingSet{GraphTrainingSources{"nodes", "id", "text", registered_edges()},
                              ModelTask::TextEmbedding, "triplet",
                              GraphSampleFields{1, 2, 3, 4607182418800017408ull, 5, 6, 7},
                              "graph_read_order_v1"}},
      PD{PD::FineTune{"h", "d", 18446744073709551615ull, "{}", 4294967295u, "base", 2, "nccl", 1}},
      PD{PD::External{"etl", {{"b", "2"}, {"a", "1"}}}},
      PD{PD::EmbeddingDelta{"m",
                            ModelTask::TextEmbedding,
                            "docs",
                            {"body"},
                            "id",
                            8,
                            -1,
                            "ident",
                            RefreshDeletes::Retain}},
      PD{PD::EmbeddingCompaction{
          "m", ModelTask::AudioEmbedding, "docs", {"body"}, "id", 8, 3, "ident"}},
      PD{PD::GraphPropagation{"emb", EdgeSourceBinding{EdgeSourceBinding::NeighborGraph{"g"}}, "k",
                              EdgeDirection::Out, 1, 0, EdgeWeighting::Uniform,
                              PropagationOutput{PropagationOutput::JumpingKnowledge{}}, 1}},
  };
}

TEST(ProducingDescriptor, PrettyOutputReadsBackEqual) {
  for (const PD& d : every_variant()) {
    std::string text = d.to_pretty_json();
    auto back = PD::read_json(text);
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error();
    EXPECT_EQ(*back, d) << text;
  }
}

TEST(ProducingDescriptor, WriterLayout) {
  EXPECT_EQ(PD{PD::Statement{"q"}}.to_pretty_json(),
            "{\n  \"producer\": \"statement\",\n  \"query\": \"q\"\n}");
  std::string empty_params = PD{PD::External{"p", {}}}.to_pretty_json();
  EXPECT_EQ(empty_params,
            "{\n  \"producer\": \"external\",\n  \"producer_id\": \"p\",\n  \"params\": {}\n}");
  std::string ext = PD{PD::External{"p", {{"b", "2"}, {"a", "1"}}}}.to_pretty_json();
  EXPECT_LT(ext.find("\"a\""), ext.find("\"b\""));

  std::string ng = PD{PD::NeighborGraph{"t", 1, std::nullopt, false, false, true, 5, std::nullopt}}
                       .to_pretty_json();
  EXPECT_NE(ng.find("\"min_similarity_bits\": null"), std::string::npos);
  EXPECT_NE(ng.find("\"index_storage_precision\": null"), std::string::npos);

  std::string asof = every_variant()[10].to_pretty_json();
  EXPECT_NE(asof.find("\"tolerance\": {\n    \"duration\": -5\n  }"), std::string::npos) << asof;

  std::string prop = every_variant()[6].to_pretty_json();
  EXPECT_NE(prop.find("\"output\": {\n    \"weighted_sum\": {\n      \"weight_bits\": [\n        "
                      "1,\n        2\n"),
            std::string::npos)
      << prop;
  EXPECT_NE(prop.find("\"alpha_bits\": 9223372036854775808"), std::string::npos);
  EXPECT_NE(prop.find("\"edge_source\": {\n    \"edge_source\": \"registered\""),
            std::string::npos);

  std::string ctx = every_variant()[8].to_pretty_json();
  auto at = [&](std::string_view k) { return ctx.find(k); };
  EXPECT_LT(at("\"candidate\": \"hybrid\""), at("\"ann_k\""));
  EXPECT_LT(at("\"ann_k\""), at("\"gather\""));
  EXPECT_LT(at("\"gather\""), at("\"merge\": \"union\""));

  std::string stmt = every_variant()[0].to_pretty_json();
  EXPECT_NE(stmt.find(R"("SELECT 1 AS \"x\"\t\u0001")"), std::string::npos) << stmt;
}

TEST(ProducingDescriptor, ValueTreeNodes) {
  auto delta = every_variant()[16].to_json_value().value();
  EXPECT_TRUE(delta["parent_version"].is_number_integer());
  EXPECT_FALSE(delta["parent_version"].is_number_unsigned());
  EXPECT_EQ(delta["parent_version"].get<std::int64_t>(), -1);
  EXPECT_EQ(delta.begin().key(), "producer");

  auto compaction = every_variant()[17].to_json_value().value();
  EXPECT_TRUE(compaction["parent_version"].is_number_unsigned());

  auto ng = every_variant()[4].to_json_value().value();
  EXPECT_TRUE(ng["min_similarity_bits"].is_null());
  EXPECT_EQ(ng["index_storage_precision"], "int8");

  auto prop = every_variant()[6].to_json_value().value();
  EXPECT_EQ(prop["output"]["weighted_sum"]["weight_bits"].size(), 2u);
  EXPECT_EQ(prop["edge_source"].begin().key(), "edge_source");

  auto ext = every_variant()[15].to_json_value().value();
  EXPECT_EQ(ext["params"].begin().key(), "a");
}

// Text that is not UTF-8 (a statement, a name) has no value tree: the
// conversion answers with a JSON error that does not repeat the bytes,
// instead of throwing out of the store.
TEST(ProducingDescriptor, ValueTreeOfTextThatIsNotUtf8IsAnError) {
  const PD cases[] = {
      PD{PD::Statement{"SELECT '\xff\xfe'"}},
      PD{PD::Statement{"SELECT 1 -- \xc3"}},
      PD{PD::LexicalIndex{"docs\x80", "id", {"title"}, LexicalAnalyzer::Raw}},
  };
  for (const PD& d : cases) {
    Result<nlohmann::ordered_json> tree = fail(TavroError::other("unset"));
    ASSERT_NO_THROW(tree = d.to_json_value()) << d.to_pretty_json();
    ASSERT_FALSE(tree) << d.to_pretty_json();
    EXPECT_EQ(tree.error().kind(), TavroError::Kind::Json);
    std::string shown = tree.error().display();
    EXPECT_NE(shown.find("not valid UTF-8"), std::string::npos) << shown;
    EXPECT_EQ(shown.find_first_of("\x80\xc3\xfe\xff"), std::string::npos) << shown;
  }
}

struct Refusal {
  const char* name;
  const char* text;
  const char* error;  // "<read>" when the text must read
};

TEST(ProducingDescriptor, EnvelopeAndValueRefusals) {
  const Refusal cases[] = {
      {"tag after fields", R"({"query":"q","producer":"statement"})", "<read>"},
      {"missing query", R"({"producer":"statement"})", "missing field `query`"},
      {"tag case", R"({"producer":"Statement","query":"q"})",
       "unknown variant `Statement`, expected one of `statement`, `lexical_index`, `inference`, "
       "`embedding`, "
       "`neighbor_graph`, `graph_propagation`, `graph_structure`, `context_set`, `asof_join`, "
       "`training_set`, "
       "`graph_training_set`, `fine_tune`, `external`, `embedding_delta`, `embedding_compaction`"},
      {"tag number", R"({"producer":3})", "invalid type: integer `3`, expected variant identifier"},
      {"duplicate tag", R"({"producer":"statement","producer":"statement","query":"q"})",
       "duplicate field `producer`"},
      {"unknown keys skipped", R"({"producer":"statement","query":"q","k":1,"model_id":[]})",
       "<read>"},
      {"array form", R"(["statement","q"])", "<read>"},
      {"empty array", "[]", "missing field `producer`"},
      {"long array", R"(["statement","q","r"])",
       "invalid length 2, expected 1 element in sequence"},
      {"null", "null",
       "invalid type: unit value, expected internally tagged enum ProducingDescriptor"},
      {"short asof array",
       R"(["asof_join","s","f",[],[],"t","t","backward","inclusive",null,null])",
       "invalid length 10, expected struct variant ProducingDescriptor::AsofJoin with 11 elements"},
      {"count float",
       R"({"producer":"embedding","model_id":"m","task":"ner","source_id":"s","columns":[],"key_column":"k","dimensions":384.0})",
       "invalid type: floating point `384.0`, expected usize"},
      {"count negative",
       R"({"producer":"embedding","model_id":"m","task":"ner","source_id":"s","columns":[],"key_column":"k","dimensions":-3})",
       "invalid value: integer `-3`, expected usize"},
      {"task case",
       R"({"producer":"embedding","model_id":"m","task":"Text_embedding","source_id":"s","columns":[],"key_column":"k","dimensions":3})",
       "unknown model task 'Text_embedding'; expected one of: text_embedding, image_embedding, "
       "audio_embedding, "
       "classification, ner, regression"},
      {"task number",
       R"({"producer":"embedding","model_id":"m","task":3,"source_id":"s","columns":[],"key_column":"k","dimensions":3})",
       "invalid type: integer `3`, expected a string"},
      {"delta without deletes",
       R"({"producer":"embedding_delta","model_id":"m","task":"ner","source_id":"s","columns":[],"key_column":"k","dimensions":3,"parent_version":-1,"parent_identity":"p"})",
       "missing field `deletes`"},
      {"compaction ignores deletes",
       R"({"producer":"embedding_compaction","model_id":"m","task":"ner","source_id":"s","columns":[],"key_column":"k","dimensions":3,"parent_version":-1,"parent_identity":"p","deletes":"x"})",
       "<read>"},
      {"tolerance two members",
       R"({"producer":"asof_join","spine":"s","facts":"f","spine_by":[],"facts_by":[],"spine_time":"t","facts_time":"t","direction":"backward","boundary":"inclusive","tolerance":{"steps":1,"duration":2},"project":[]})",
       "invalid value: map, expected map with a single key"},
      {"tolerance bare name",
       R"({"producer":"asof_join","spine":"s","facts":"f","spine_by":[],"facts_by":[],"spine_time":"t","facts_time":"t","direction":"backward","boundary":"inclusive","tolerance":"steps","project":[]})",
       "invalid type: unit variant, expected newtype variant"},
      {"direction case",
       R"({"producer":"asof_join","spine":"s","facts":"f","spine_by":[],"facts_by":[],"spine_time":"t","facts_time":"t","direction":"Backward","boundary":"inclusive","project":[]})",
       "unknown variant `Backward`, expected one of `backward`, `forward`, `nearest`"},
      {"direction object",
       R"({"producer":"asof_join","spine":"s","facts":"f","spine_by":[],"facts_by":[],"spine_time":"t","facts_time":"t","direction":{"nearest":null},"boundary":{"exclusive":{}},"project":[]})",
       "<read>"},
      {"params number", R"({"producer":"external","producer_id":"p","params":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {"alpha as float",
       R"({"producer":"graph_propagation","source_table":"t","edge_source":{"edge_source":"neighbor_graph","table_name":"g"},"kernel_id":"k","direction":"out","hops":1,"alpha_bits":0.15,"weighting":"uniform","output":"final","dimensions":1})",
       "invalid type: floating point `0.15`, expected u64"},
      {"output bare weighted_sum",
       R"({"producer":"graph_propagation","source_table":"t","edge_source":[1,"s","a","b",null,null,null],"kernel_id":"k","direction":"out","hops":1,"alpha_bits":1,"weighting":"uniform","output":"weighted_sum","dimensions":1})",
       "invalid type: unit variant, expected struct variant"},
      {"binding by index, short",
       R"({"producer":"graph_propagation","source_table":"t","edge_source":[1,"s","a","b"],"kernel_id":"k","direction":"out","hops":1,"alpha_bits":1,"weighting":"uniform","output":"final","dimensions":1})",
       "invalid length 3, expected struct variant EdgeSourceBinding::Registered with 6 elements"},
      {"binding tag case",
       R"({"producer":"graph_structure","edge_source":{"edge_source":"Registered"},"kernel_id":"k","direction":"out","weighting":"uniform","seed":1,"dimensions":1,"sparsity_bits":1,"beta_bits":1,"weight_bits":[]})",
       "unknown variant `Registered`, expected `neighbor_graph` or `registered`"},
      {"binding index out of range",
       R"({"producer":"graph_structure","edge_source":{"edge_source":2},"kernel_id":"k","direction":"out","weighting":"uniform","seed":1,"dimensions":1,"sparsity_bits":1,"beta_bits":1,"weight_bits":[]})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"direction integer",
       R"({"producer":"graph_structure","edge_source":{"edge_source":"neighbor_graph","table_name":"g"},"kernel_id":"k","direction":0,"weighting":"uniform","seed":1,"dimensions":1,"sparsity_bits":1,"beta_bits":1,"weight_bits":[]})",
       "invalid type: integer `0`, expected string or map"},
      {"min_similarity out of range",
       R"({"producer":"neighbor_graph","source_table":"t","k":1,"min_similarity_bits":4294967296,"mutual":true,"self_exclude":true,"exact":true,"exact_max_rows":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {"propagation first missing in order",
       R"({"producer":"graph_propagation","edge_source":{"edge_source":"neighbor_graph","table_name":"g"},"kernel_id":"k","direction":"out","hops":1,"alpha_bits":1,"weighting":"uniform","output":"final"})",
       "missing field `source_table`"},
      {"exclude_self null",
       R"({"producer":"context_set","encoder_id":"e","source_id":"s","candidate_source":{"candidate":"ann","k":1},"value_columns":[],"aggregator":"mean","exclude_self":null,"dimensions":1})",
       "invalid type: unit value, expected a boolean"},
      {"candidate duplicate",
       R"({"producer":"context_set","encoder_id":"e","source_id":"s","candidate_source":{"candidate":"ann","k":1,"candidate":"ann"},"value_columns":[],"aggregator":"mean","exclude_self":true,"dimensions":1})",
       "duplicate field `candidate`"},
      {"candidate index 3",
       R"({"producer":"context_set","encoder_id":"e","source_id":"s","candidate_source":[3],"value_columns":[],"aggregator":"mean","exclude_self":true,"dimensions":1})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"hybrid short array",
       R"({"producer":"context_set","encoder_id":"e","source_id":"s","candidate_source":["hybrid",10],"value_columns":[],"aggregator":"mean","exclude_self":true,"dimensions":1})",
       "invalid length 1, expected struct variant ContextCandidateSource::Hybrid with 3 elements"},
      {"aggregator two keys",
       R"({"producer":"context_set","encoder_id":"e","source_id":"s","candidate_source":["ann",1],"value_columns":[],"aggregator":{"mean":null,"max":null},"exclude_self":true,"dimensions":1})",
       "invalid value: map, expected map with a single key"},
      {"value_columns string",
       R"({"producer":"context_set","encoder_id":"e","source_id":"s","candidate_source":["ann",1],"value_columns":"v","aggregator":"mean","exclude_self":true,"dimensions":1})",
       "invalid type: string \"v\", expected a sequence"},
      {"world_size too large",
       R"({"producer":"fine_tune","training_set_definition_hash":"h","training_set_artifact_digest":"d","training_set_row_count":1,"spec_canonical":"c","spec_schema_version":1,"base_model_id":"b","world_size":4294967296,"collective":"c","local_ranks":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {"sample missing",
       R"({"producer":"graph_training_set","sources":{"node_source":"n","id_column":"i","text_column":"t","edges":{"edge_source":"neighbor_graph","table_name":"g"}},"task":"text_embedding","format":"pairs","sample":{"seed":1,"walk_length":1,"walks_per_node":1,"return_p_bits":1,"in_out_q_bits":1,"hard_negatives":1},"read_order_rule":"r"})",
       "missing field `exclude_hops`"},
      {"syntax", R"({"producer":"statement",)", nullptr},
  };
  for (const auto& c : cases) {
    std::string got = read_error(c.text);
    if (c.error == nullptr) {
      EXPECT_NE(got, "<read>") << c.name;
      EXPECT_NE(got.find("line 1"), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
}

TEST(ProducingDescriptor, BitPatternsReadExactly) {
  auto d = PD::read_json(
      R"({"producer":"graph_propagation","source_table":"t","edge_source":{"table_name":"g","edge_source":"neighbor_graph"},"kernel_id":"k","direction":{"out":{}},"hops":1,"alpha_bits":4594572339843380019,"weighting":"uniform","output":{"final":null},"dimensions":1})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(std::get<PD::GraphPropagation>(d->value).alpha_bits, 4594572339843380019ull);
}

TEST(EnumerationReaders, NamesPositionsAndTolerances) {
  auto parse = [](const char* text) { return json::parse(text).value(); };
  EXPECT_EQ(read_quantization_kind(parse("\"q5k\"")).value(), QuantizationKind::Q5k);
  EXPECT_EQ(read_quantization_kind(parse(R"({"q5k":null})")).value(), QuantizationKind::Q5k);
  EXPECT_EQ(read_quantization_kind(parse("8")).value(), QuantizationKind::Q5k);
  EXPECT_EQ(read_quantization_kind(parse("10")).error(),
            "invalid value: integer `10`, expected variant index 0 <= i < 10");
  EXPECT_EQ(read_storage_precision(parse("2")).value(), StoragePrecision::Int8);
  EXPECT_EQ(read_storage_precision(parse("true")).error(),
            "invalid type: boolean `true`, expected string or map");
  auto tol = read_asof_tolerance(parse(R"({"duration":-5})"));
  ASSERT_TRUE(tol);
  EXPECT_EQ(tol->kind, AsofTolerance::Kind::Duration);
  EXPECT_EQ(tol->value, -5);
  EXPECT_EQ(read_asof_tolerance(parse(R"({"steps":18446744073709551615})")).error(),
            "invalid value: integer `18446744073709551615`, expected i64");

  EXPECT_EQ(parse_storage_precision_name("int8").value(), StoragePrecision::Int8);
  EXPECT_EQ(parse_storage_precision_name("INT8").error(),
            "unknown variant `INT8`, expected one of `f32`, `f16`, `int8`, `binary`");
  EXPECT_EQ(parse_storage_precision_name(" int8").error(),
            "unknown variant ` int8`, expected one of `f32`, `f16`, `int8`, `binary`");
  EXPECT_EQ(parse_lexical_analyzer("raw").value(), LexicalAnalyzer::Raw);
  EXPECT_EQ(parse_lexical_analyzer("").error(), "unknown variant ``, expected `english` or `raw`");
  EXPECT_EQ(parse_lexical_analyzer("English").error(),
            "unknown variant `English`, expected `english` or `raw`");
  EXPECT_EQ(parse_lexical_analyzer(std::string_view("e\xff", 2)).error(),
            "unknown variant `e\xEF\xBF\xBD`, expected `english` or `raw`");
}

TEST(JsonRead, NumberKindsAndDescriptions) {
  auto describe = [](const char* text) { return json::describe(json::parse(text).value()); };
  EXPECT_EQ(describe("-0"), "floating point `-0.0`");
  EXPECT_EQ(describe("18446744073709551616"), "floating point `18446744073709552000.0`");
  EXPECT_EQ(describe("1e-7"), "floating point `0.0000001`");
  EXPECT_EQ(describe("-9223372036854775808"), "integer `-9223372036854775808`");
  EXPECT_EQ(describe(R"("a\"b")"), R"(string "a\"b")");
  EXPECT_EQ(describe("[]"), "sequence");
  EXPECT_FALSE(json::parse("01").has_value());
  EXPECT_FALSE(json::parse("{} x").has_value());
  std::string deep(200, '[');
  EXPECT_FALSE(json::parse(deep + std::string(200, ']')).has_value());
}

}  // namespace
}  // namespace tavro::store
