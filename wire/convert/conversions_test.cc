#include "wire/convert/conversions.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/tenant_id.h"

#include "tavro/v1/common.pb.h"
#include "wire/convert/testing/refusal.h"

namespace tavro::wire {
namespace {

using testing::refusal;

arrow::RecordBatch three_rows() {
  auto schema =
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
  auto ids = arrow::make_array<std::int64_t>(arrow::int64(), {1, std::nullopt, 3});
  auto names = arrow::make_string_array(arrow::utf8(), {"a", "b", std::nullopt});
  auto batch = arrow::RecordBatch::make(schema, {*ids, *names});
  EXPECT_TRUE(batch.has_value());
  return *batch;
}

TEST(ArrowBatchForm, RoundTripsAndSplitsAnywhereBetweenHeaderAndBody) {
  std::vector<arrow::RecordBatch> batches{three_rows()};
  auto wire = batches_to_wire(batches);
  ASSERT_TRUE(wire.has_value());
  EXPECT_TRUE(wire->data_header().empty());
  EXPECT_TRUE(wire->app_metadata().empty());
  const std::string& body = wire->data_body();
  // The stream ends with the end-of-stream marker.
  ASSERT_GE(body.size(), 8u);
  EXPECT_EQ(body.substr(body.size() - 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));
  // The header part of a split stream comes first; app_metadata is ignored.
  auto schema_only = encode_ipc_batches(batches[0].schema(), {});
  ASSERT_TRUE(schema_only.has_value());
  const std::size_t schema_bytes = schema_only->size() - 8;
  for (std::size_t split : {std::size_t{0}, schema_bytes, body.size()}) {
    auto back = decode_ipc_batches(body.substr(0, split), body.substr(split));
    ASSERT_TRUE(back.has_value()) << split << ": " << back.error().error_message();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].num_rows(), 3);
    EXPECT_TRUE((*back)[0].schema()->equals(*batches[0].schema()));
  }
  // A schema-only stream: no batches, and its schema reads back.
  auto none = decode_ipc_batches("", *schema_only);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto schema = schema_from_wire(*schema_only);
  ASSERT_TRUE(schema.has_value());
  EXPECT_TRUE((*schema)->equals(*batches[0].schema()));
}

TEST(ArrowBatchForm, EmptyResultsAndBadStreams) {
  auto empty = batches_to_wire({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->ByteSizeLong(), 0u);
  auto decoded = decode_ipc_batches("", "");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->empty());
  EXPECT_TRUE(refusal(decode_ipc_batches("", "not a stream")).starts_with("batch decode: "));
  EXPECT_TRUE(refusal(schema_from_wire("not a stream")).starts_with("schema decode: "));
  EXPECT_EQ(refusal(schema_from_wire("")), "schema is required");
  // A stream cut inside its batch gives no batches at all.
  auto wire = batches_to_wire(std::vector<arrow::RecordBatch>{three_rows(), three_rows()});
  ASSERT_TRUE(wire.has_value());
  const std::string& body = wire->data_body();
  EXPECT_TRUE(refusal(decode_ipc_batches("", body.substr(0, body.size() - 20)))
                  .starts_with("batch decode: "));
}

TEST(RequestFields, EnumerationsFromTheWire) {
  EXPECT_EQ(cache_policy_from_wire(0), job::CachePolicy::Bypass);
  EXPECT_EQ(cache_policy_from_wire(1), job::CachePolicy::Use);
  EXPECT_EQ(cache_policy_from_wire(2), job::CachePolicy::Bypass);
  EXPECT_EQ(refusal(cache_policy_from_wire(3)), "unknown cache policy");
  EXPECT_EQ(refusal(cache_policy_from_wire(-1)), "unknown cache policy");

  EXPECT_EQ(task_from_wire(1), config::ModelTask::TextEmbedding);
  EXPECT_EQ(task_from_wire(5), config::ModelTask::Ner);
  EXPECT_EQ(task_from_wire(6), config::ModelTask::Regression);
  for (int bad : {0, 7, -3}) EXPECT_EQ(refusal(task_from_wire(bad)), "task must be specified");
  for (int t = 1; t <= 6; ++t) EXPECT_EQ(task_to_wire(*task_from_wire(t)), t);

  EXPECT_EQ(modality_from_wire(1), job::Modality::Text);
  EXPECT_EQ(modality_from_wire(3), job::Modality::Audio);
  for (int bad : {0, 4}) EXPECT_EQ(refusal(modality_from_wire(bad)), "modality must be specified");

  EXPECT_EQ(embedding_modality_of_task(config::ModelTask::ImageEmbedding), job::Modality::Image);
  EXPECT_EQ(embedding_modality_of_task(config::ModelTask::Classification), std::nullopt);
}

TEST(RequestFields, QueryInputAgainstItsModality) {
  using M = job::Modality;
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> data;
    M modality;
    const char* refusal;  // "" when taken
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, M::Text, "input (text or data) is required"},
      {"hello", std::nullopt, M::Text, ""},
      {"", std::nullopt, M::Text, "text is required"},
      {"", std::nullopt, M::Image, "IMAGE/AUDIO modality requires data input, got text"},
      {"x", std::nullopt, M::Audio, "IMAGE/AUDIO modality requires data input, got text"},
      {std::nullopt, std::string("\x00\x01", 2), M::Image, ""},
      {std::nullopt, "", M::Audio, "data is required"},
      {std::nullopt, "", M::Text, "TEXT modality requires text input, got data"},
  };
  for (const auto& c : cases) {
    auto r = inference_input_from_wire({c.text, c.data}, c.modality);
    EXPECT_EQ(refusal(r), c.refusal) << static_cast<int>(c.modality);
    if (r) {
      EXPECT_EQ(r->is_text(), c.text.has_value());
      EXPECT_EQ(r->is_text() ? r->text() : r->data(), c.text ? *c.text : *c.data);
    }
  }
}

TEST(TableSummary, FieldsKindsAndDefaults) {
  catalog::ResultTableRow row;
  row.table_name = "t";
  row.source_id = "s";
  row.status = "ready";
  row.kind = catalog::ResultTableKind::Statement;
  row.row_count = 12;
  auto statement = table_summary_to_wire(row);
  EXPECT_EQ(statement.table_name(), "t");
  EXPECT_EQ(statement.source_id(), "s");
  EXPECT_EQ(statement.status(), "ready");
  EXPECT_FALSE(statement.has_model_id());
  EXPECT_FALSE(statement.has_task());
  EXPECT_FALSE(statement.has_derived_from());
  EXPECT_EQ(statement.key_column(), "");
  EXPECT_EQ(statement.dimensions(), 0);
  EXPECT_EQ(statement.row_count(), 12u);
  EXPECT_EQ(statement.kind(), v1::RESULT_TABLE_KIND_STATEMENT);

  row.model_id = "m";
  row.task = config::ModelTask::TextEmbedding;
  row.key_column = "id";
  row.dimensions = 384;
  row.derived_from = "base";
  row.kind = catalog::ResultTableKind::Model;
  auto model = table_summary_to_wire(row);
  EXPECT_EQ(model.model_id(), "m");
  EXPECT_EQ(model.task(), v1::TASK_TEXT_EMBEDDING);
  EXPECT_EQ(model.key_column(), "id");
  EXPECT_EQ(model.dimensions(), 384);
  EXPECT_EQ(model.derived_from(), "base");

  using K = catalog::ResultTableKind;
  const std::pair<K, int> kinds[] = {{K::Model, 1},       {K::NeighborGraph, 2}, {K::AsofJoin, 3},
                                     {K::TrainingSet, 4}, {K::Statement, 5},     {K::Working, 6},
                                     {K::Lexical, 7}};
  for (auto [kind, number] : kinds) EXPECT_EQ(result_table_kind_to_wire(kind), number);
}

TEST(EdgeGather, RefusalsDefaultsAndFields) {
  EXPECT_EQ(edge_gather_from_wire(std::nullopt), std::nullopt);
  v1::EdgeGather empty;
  empty.set_direction(static_cast<v1::EdgeDirection>(9));
  // The edge source is checked before the direction.
  EXPECT_EQ(refusal(edge_gather_from_wire(empty)), "edge gather carries no edge_source");
  v1::EdgeGather g;
  g.set_edge_source("edges");
  g.set_src_column("a");
  g.set_dst_column("b");
  g.set_direction(static_cast<v1::EdgeDirection>(4));
  EXPECT_EQ(refusal(edge_gather_from_wire(g)), "unknown edge direction");

  g.set_direction(v1::EDGE_DIRECTION_UNSPECIFIED);
  auto plain = edge_gather_from_wire(g);
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  const auto& p = **plain;
  const auto& source = std::get<store::EdgeSourceBinding::Registered>(p.edge_source.value);
  EXPECT_EQ(source.source_id, "edges");
  EXPECT_EQ(source.src_column, "a");
  EXPECT_EQ(source.dst_column, "b");
  EXPECT_FALSE(source.type_column || source.weight_column || source.as_of_column);
  EXPECT_EQ(p.hops, 1u);
  EXPECT_EQ(p.fanout, std::nullopt);
  EXPECT_EQ(p.direction, store::EdgeDirection::Out);
  EXPECT_EQ(p.edge_types, std::nullopt);
  EXPECT_EQ(p.min_weight_bits, std::nullopt);

  g.set_hops(3);
  g.set_fanout(0);
  g.set_direction(v1::EDGE_DIRECTION_UNDIRECTED);
  g.add_edge_types("cites");
  g.set_min_weight(0.5);
  g.set_weight_column("w");
  auto full = edge_gather_from_wire(g);
  ASSERT_TRUE(full.has_value() && full->has_value());
  EXPECT_EQ((*full)->hops, 3u);
  EXPECT_EQ((*full)->fanout, 0u);
  EXPECT_EQ((*full)->direction, store::EdgeDirection::Undirected);
  EXPECT_EQ((*full)->edge_types, std::vector<std::string>{"cites"});
  EXPECT_EQ((*full)->min_weight_bits, 0x3FE0000000000000ull);
  EXPECT_EQ(
      std::get<store::EdgeSourceBinding::Registered>((*full)->edge_source.value).weight_column,
      "w");
  g.set_direction(v1::EDGE_DIRECTION_IN);
  EXPECT_EQ((*edge_gather_from_wire(g))->direction, store::EdgeDirection::In);
}

TEST(SearchAudit, RecordsRoundTripAndRefusals) {
  audit::SearchAuditRecord r;
  r.query_id = *read_uuid("0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0").bytes;
  r.model_id = "m";
  r.model_version = "v1";
  r.query_lineage = nlohmann::ordered_json::parse(R"({"b":1,"a":[true]})");
  r.top_k_result_ids = {"z", "a"};
  r.retrieval_scores = {0.1f, -3.5f};
  r.executed_at = audit::Timestamp(std::chrono::microseconds(-1));
  r.signature = "sig";
  auto wire = audit_record_to_wire(r);
  EXPECT_EQ(wire.query_id(), "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0");
  EXPECT_EQ(wire.tenant_id(), "");
  EXPECT_EQ(wire.query_lineage(), R"({"b":1,"a":[true]})");
  EXPECT_EQ(wire.executed_at_micros(), -1);
  auto back = audit_record_from_wire(wire);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->query_id, r.query_id);
  EXPECT_EQ(back->tenant_id, std::nullopt);
  EXPECT_EQ(back->query_lineage, r.query_lineage);
  EXPECT_EQ(back->top_k_result_ids, r.top_k_result_ids);
  EXPECT_EQ(back->retrieval_scores, r.retrieval_scores);
  EXPECT_EQ(back->executed_at, r.executed_at);
  EXPECT_EQ(back->signature, "sig");
  // Sub-microsecond parts round down, also before the epoch.
  r.executed_at = audit::Timestamp(std::chrono::nanoseconds(-1500));
  EXPECT_EQ(audit_record_to_wire(r).executed_at_micros(), -2);

  auto empty = wire;
  empty.set_query_lineage("");
  empty.set_tenant_id("acme");
  auto read = audit_record_from_wire(empty);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->query_lineage.dump(), "{}");
  EXPECT_EQ(read->tenant_id, "acme");

  auto bad_id = wire;
  bad_id.set_query_id("abc");
  auto refused = audit_record_from_wire(bad_id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().find("invalid query_id from server: ") != std::string::npos)
      << refused.error().display();
  auto far = wire;
  far.set_executed_at_micros(std::numeric_limits<std::int64_t>::max());
  ASSERT_FALSE(audit_record_from_wire(far).has_value());
  EXPECT_NE(audit_record_from_wire(far).error().display().find("executed_at_micros out of range"),
            std::string::npos);
  auto bad_json = wire;
  bad_json.set_query_lineage("{");
  EXPECT_FALSE(audit_record_from_wire(bad_json).has_value());

  EXPECT_EQ(refusal(query_id_from_wire("")), "query_id is required");
  EXPECT_TRUE(refusal(query_id_from_wire("abc")).starts_with("invalid query_id: "));
  EXPECT_EQ(query_id_from_wire(wire.query_id()), r.query_id);
}

}  // namespace
}  // namespace tavro::wire
