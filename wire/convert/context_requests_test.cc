// The AssembleContext request and reply conversions: refusals in the order
// they are checked, the candidate source each request shape gives, the
// defaults, and the reply with and without rows.

#include "wire/convert/context_requests.h"

#include <gtest/gtest.h>

namespace tavro::wire {
namespace {

namespace ctx = pipeline::context;
using Request = v1::pipeline::AssembleContextRequest;

TEST(ContextRequests, RefusalsInTheirOrder) {
  struct Case {
    std::string label;
    std::function<void(Request&)> edit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no source, a bad aggregator",
       [](Request& r) { r.set_aggregator(v1::pipeline::SetAggregator(9)); },
       "source_id is required"},
      {"aggregator 4 before a gather without source",
       [](Request& r) {
         r.set_source_id("s");
         r.set_aggregator(v1::pipeline::SetAggregator(4));
         r.mutable_edges();
       },
       "unknown set aggregator"},
      {"a gather without source",
       [](Request& r) {
         r.set_source_id("s");
         r.mutable_edges()->set_src_column("a");
       },
       "edge gather carries no edge_source"},
  };
  for (const Case& c : cases) {
    Request r;
    c.edit(r);
    auto got = assemble_context_from_wire(r);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.label;
    EXPECT_EQ(got.error().error_message(), c.text) << c.label;
  }
}

TEST(ContextRequests, CandidateSourcesAndDefaults) {
  Request r;
  r.set_source_id("docs");
  r.set_k(4);
  r.add_query(0.5f);
  r.add_value_columns("label");
  r.set_split("score > 1");
  auto ann = assemble_context_from_wire(r);
  ASSERT_TRUE(ann);
  EXPECT_EQ(std::get<ctx::ContextCandidateSource::Ann>(ann->candidate_source.value).k, 4u);
  EXPECT_TRUE(ann->exclude_self) << "unset means true";
  EXPECT_EQ(ann->aggregator, ctx::SetAggregator::Mean);
  EXPECT_FALSE(ann->embedding_table);
  EXPECT_FALSE(ann->exclude_key);
  EXPECT_EQ(ann->split, "score > 1");
  EXPECT_EQ(ann->query, std::vector<float>{0.5f});

  r.set_exclude_self(false);
  r.set_exclude_key("k1");
  r.set_aggregator(v1::pipeline::SET_AGGREGATOR_MAX);
  r.mutable_edges()->set_edge_source("edges");
  auto edges = assemble_context_from_wire(r);
  ASSERT_TRUE(edges);
  const auto& gather =
      std::get<ctx::ContextCandidateSource::Edges>(edges->candidate_source.value).gather;
  EXPECT_EQ(gather.hops, 1u) << "hops 0 walks one hop";
  EXPECT_EQ(gather.hop_cap, 3u);
  EXPECT_FALSE(edges->exclude_self);
  EXPECT_EQ(edges->exclude_key, "k1");
  EXPECT_EQ(edges->aggregator, ctx::SetAggregator::Max);

  r.set_hybrid(true);
  r.mutable_edges()->set_hops(7);
  auto hybrid = assemble_context_from_wire(r);
  ASSERT_TRUE(hybrid);
  const auto& h = std::get<ctx::ContextCandidateSource::Hybrid>(hybrid->candidate_source.value);
  EXPECT_EQ(h.ann_k, 4u);
  EXPECT_EQ(pipeline::graph::effective_hops(h.gather), 3u) << "hops 7 under the wire's cap of 3";
}

TEST(ContextRequests, TheReplyCarriesRowsOnlyWhenThereAreSome) {
  ctx::AssembledContext none;
  none.source = "ann";
  auto empty = context_set_reply_to_wire(none);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_rows());
  EXPECT_FALSE(empty->has_aggregate());
  EXPECT_EQ(empty->candidate_source(), "ann");

  arrow::BinaryBuilder label(arrow::utf8());
  label.append("x");
  auto batch = arrow::RecordBatch::make(arrow::schema({arrow::field("label", arrow::utf8())}),
                                        {*label.finish()});
  ASSERT_TRUE(batch);
  ctx::AssembledContext full;
  full.keys = {"k1"};
  full.key_count = 1;
  full.vector = std::vector<float>{1, 2};
  full.rows = {*batch};
  full.source = "edges";
  auto reply = context_set_reply_to_wire(full);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->pooled_count(), 1u);
  EXPECT_EQ(reply->aggregate().values_size(), 2);
  auto decoded = decode_ipc_batches(reply->rows().data_header(), reply->rows().data_body());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_TRUE(decoded->front().equals(*batch));
}

}  // namespace
}  // namespace tavro::wire
