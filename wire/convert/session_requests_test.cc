#include <gtest/gtest.h>

#include "wire/convert/session_requests.h"

namespace tavro::wire {
namespace {

namespace pe = v1::embedding;

template <typename T>
std::pair<grpc::StatusCode, std::string> failure(const WireResult<T>& r) {
  if (r) return {grpc::StatusCode::OK, ""};
  return {r.error().error_code(), r.error().error_message()};
}

TEST(SessionRequests, EncodeQueryChecksModelThenModalityThenInput) {
  pe::EncodeQueryRequest r;
  EXPECT_EQ(failure(encode_query_from_wire(r)).second, "model_id is required");
  r.set_model_id("m");
  EXPECT_EQ(failure(encode_query_from_wire(r)).second, "modality must be specified");
  r.set_modality(pe::MODALITY_IMAGE);
  EXPECT_EQ(failure(encode_query_from_wire(r)).second, "input (text or data) is required");
  r.set_text("x");
  EXPECT_EQ(failure(encode_query_from_wire(r)).second,
            "IMAGE/AUDIO modality requires data input, got text");
  r.set_data("");
  EXPECT_EQ(failure(encode_query_from_wire(r)).second, "data is required");
  r.set_data("png");
  r.set_dimensions(16);
  auto image = encode_query_from_wire(r);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->modality, ai::EncodeQueryParams::Modality::Image);
  EXPECT_EQ(std::get<ai::EncodeQueryParams::Bytes>(image->input).bytes, "png");
  EXPECT_EQ(image->dimensions, std::optional<std::uint32_t>(16));
  r.set_modality(pe::MODALITY_TEXT);
  EXPECT_EQ(failure(encode_query_from_wire(r)).second,
            "TEXT modality requires text input, got data");
  r.set_text("");
  EXPECT_EQ(failure(encode_query_from_wire(r)).first, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(failure(encode_query_from_wire(r)).second, "text is required");
  r.set_text("q");
  r.clear_dimensions();
  auto text = encode_query_from_wire(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::get<ai::EncodeQueryParams::Text>(text->input).text, "q");
  EXPECT_EQ(text->dimensions, std::nullopt);
}

TEST(SessionRequests, SearchQueryAndMethod) {
  pe::SearchRequest r;
  r.set_row_key("k");
  EXPECT_EQ(failure(search_from_wire(r)), std::make_pair(grpc::StatusCode::INVALID_ARGUMENT,
                                                         std::string("source_id is required")));
  r.set_source_id("docs");
  r.clear_query();
  EXPECT_EQ(failure(search_from_wire(r)),
            std::make_pair(grpc::StatusCode::INVALID_ARGUMENT,
                           std::string("query (query_vector or row_key) is required")));
  r.set_row_key("k");
  auto keyed = search_from_wire(r);
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->row_key, std::optional<std::string>("k"));
  EXPECT_TRUE(keyed->query.empty());

  r.mutable_query_vector()->add_values(0.5f);
  r.mutable_query_vector()->add_values(-1.0f);
  r.set_k(7);
  auto plain = search_from_wire(r);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->source_id, "docs");
  EXPECT_EQ(plain->query, (std::vector<float>{0.5f, -1.0f}));
  EXPECT_EQ(plain->row_key, std::nullopt);
  EXPECT_EQ(plain->k, 7u);
  EXPECT_EQ(plain->filter, std::nullopt);
  EXPECT_EQ(plain->embedding_table, std::nullopt);
  EXPECT_FALSE(plain->method.exact);
  EXPECT_EQ(plain->method.oversample, std::nullopt);

  // A method that names no kind is the default search.
  r.mutable_method();
  EXPECT_EQ(search_from_wire(r)->method.oversample, std::nullopt);
  EXPECT_FALSE(search_from_wire(r)->method.exact);
  r.mutable_method()->mutable_exact();
  EXPECT_TRUE(search_from_wire(r)->method.exact);
  r.mutable_method()->set_ann_oversample(4);
  EXPECT_EQ(search_from_wire(r)->method.oversample, 4u);
  EXPECT_FALSE(search_from_wire(r)->method.exact);

  r.set_filter("");
  r.set_embedding_table("emb");
  r.add_select("id");
  auto set = search_from_wire(r);
  EXPECT_EQ(set->filter, std::string());
  EXPECT_EQ(set->embedding_table, "emb");
  EXPECT_EQ(set->select, std::vector<std::string>{"id"});
}

TEST(SessionRequests, LexicalSearchAndImport) {
  pe::LexicalSearchRequest l;
  l.set_text("q");
  EXPECT_EQ(failure(lexical_search_from_wire(l)).second, "source_id is required");
  l.set_source_id("docs");
  l.set_k(3);
  l.set_lexical_table("lex");
  auto lex = lexical_search_from_wire(l);
  ASSERT_TRUE(lex.has_value());
  EXPECT_EQ(lex->text, "q");
  EXPECT_EQ(lex->k, 3u);
  EXPECT_EQ(lex->lexical_table, "lex");
  EXPECT_EQ(lex->filter, std::nullopt);

  pe::ImportEmbeddingsRequest i;
  i.set_dimensions(0);
  const std::pair<void (*)(pe::ImportEmbeddingsRequest&), const char*> steps[] = {
      {[](pe::ImportEmbeddingsRequest& r) { r.set_source_id("s"); }, "source_id is required"},
      {[](pe::ImportEmbeddingsRequest& r) { r.set_model_id("m"); }, "model_id is required"},
      {[](pe::ImportEmbeddingsRequest& r) { r.set_vectors_url("/v.parquet"); },
       "vectors_url is required"},
      {[](pe::ImportEmbeddingsRequest& r) { r.set_key_column("id"); }, "key_column is required"},
      {[](pe::ImportEmbeddingsRequest& r) { r.set_dimensions(3); },
       "dimensions must be greater than 0"},
  };
  // Each text is the answer until its field is set; dimensions come last.
  for (const auto& [set, text] : steps) {
    EXPECT_EQ(failure(import_embeddings_from_wire(i)).second, text);
    set(i);
  }
  i.add_text_columns("body");
  auto imported = import_embeddings_from_wire(i);
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->source_id, "s");
  EXPECT_EQ(imported->model_id, "m");
  EXPECT_EQ(imported->vectors_url, "/v.parquet");
  EXPECT_EQ(imported->key_column, "id");
  EXPECT_EQ(imported->text_columns, std::vector<std::string>{"body"});
  EXPECT_EQ(imported->dimensions, 3u);
}

TEST(SessionRequests, EvaluationRunsAndMutableTables) {
  v1::eval::EvalPerQueryRequest e;
  EXPECT_EQ(failure(eval_per_query_from_wire(e)).second, "eval_run_id is required");
  e.set_eval_run_id("run");
  EXPECT_EQ(eval_per_query_from_wire(e), "run");
  auto row = per_query_row_to_wire({"run", "q1", R"({"c":["a"]})", R"({"ndcg":1})"});
  EXPECT_EQ(row.eval_run_id(), "run");
  EXPECT_EQ(row.query_id(), "q1");
  EXPECT_EQ(row.cohorts(), R"({"c":["a"]})");
  EXPECT_EQ(row.metrics(), R"({"ndcg":1})");

  v1::catalog::CreateMutableTableRequest m;
  EXPECT_EQ(failure(create_mutable_table_from_wire(m, std::nullopt)).second,
            "definition is required");
  // A bad id and an empty schema: the id is refused first.
  m.mutable_definition()->set_id("Orders");
  EXPECT_EQ(failure(create_mutable_table_from_wire(m, std::nullopt)).second,
            "invalid mutable table id: only lowercase ASCII, digits, and `_` allowed; got: Orders");
}

}  // namespace
}  // namespace tavro::wire
