#include "wire/convert/embedding_upkeep.h"

#include <gtest/gtest.h>

namespace tavro::wire {
namespace {

namespace pb = v1::embedding;

TEST(EmbeddingUpkeepConversions, TheTableComesFirstThenTheDeletePolicy) {
  struct Case {
    const char* table;
    int deletes;
    const char* refusal;  // null: accepted
    pipeline::DeletePolicy policy;
  };
  for (const auto& c : std::vector<Case>{{"", 3, "table is required", {}},
                                         {"t", 0, nullptr, pipeline::DeletePolicy::Tombstone},
                                         {"t", 1, nullptr, pipeline::DeletePolicy::Tombstone},
                                         {"t", 2, nullptr, pipeline::DeletePolicy::Retain},
                                         {"t", 3, "unknown delete policy", {}}}) {
    pb::RefreshEmbeddingsRequest r;
    r.set_table(c.table);
    r.set_deletes(static_cast<pb::DeletePolicy>(c.deletes));
    auto out = refresh_request_from_wire(r);
    if (c.refusal) {
      ASSERT_FALSE(out.has_value()) << c.deletes;
      EXPECT_EQ(out.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(out.error().error_message(), c.refusal);
      EXPECT_TRUE(out.error().error_details().empty());
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.deletes;
    EXPECT_EQ(out->table, "t");
    EXPECT_EQ(out->deletes, c.policy) << c.deletes;
  }
  EXPECT_EQ(compact_request_from_wire({}).error().error_message(), "table is required");
  EXPECT_EQ(expire_request_from_wire({}).error().error_message(), "table is required");
  pb::ExpireVersionsRequest e;
  e.set_table("t");
  e.set_before(-5);
  auto expire = expire_request_from_wire(e);
  ASSERT_TRUE(expire.has_value());
  EXPECT_EQ(expire->before, -5);
}

TEST(EmbeddingUpkeepConversions, ReportsKeepTheirFieldsAndSendTheOutcomePlusOne) {
  pipeline::RefreshReport r{
      "t", 4, std::nullopt, 1, 2, 3, 4, 5, 6, 7, 8, pipeline::RefreshOutcome::Unchanged};
  const auto out = clone_embedding_table_ref<pb::CompactEmbeddingsResponse>(r);
  EXPECT_EQ(out.table(), "t");
  EXPECT_TRUE(out.has_version());
  EXPECT_EQ(out.version(), 4);
  EXPECT_FALSE(out.has_parent_version());
  EXPECT_EQ(std::vector<std::uint64_t>({out.scheduled(), out.added(), out.changed(), out.removed(),
                                        out.unchanged(), out.unrealized(), out.live_rows(),
                                        out.masked_rows()}),
            std::vector<std::uint64_t>({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(out.outcome(), 2);
  r.outcome = pipeline::RefreshOutcome::Published;
  r.parent_version = 0;
  const auto published = clone_embedding_table_ref<pb::RefreshEmbeddingsResponse>(r);
  EXPECT_EQ(published.outcome(), 1);
  // An optional 0 is still written.
  EXPECT_TRUE(published.has_parent_version());

  const auto expired = expire_result_to_wire(pipeline::ExpireReport{"t", {1, 2, 5}, 9});
  EXPECT_EQ(expired.table(), "t");
  EXPECT_EQ(std::vector<std::int64_t>(expired.expired_versions().begin(),
                                      expired.expired_versions().end()),
            std::vector<std::int64_t>({1, 2, 5}));
  EXPECT_EQ(expired.deleted_objects(), 9u);
  // The versions travel packed: one length-delimited field 2.
  const std::string bytes = expired.SerializeAsString();
  EXPECT_NE(bytes.find(std::string("\x12\x03\x01\x02\x05", 5)), std::string::npos);
}

}  // namespace
}  // namespace tavro::wire
