#include <gtest/gtest.h>

#include "wire/convert/catalog_records.h"
#include "wire/convert/testing/refusal.h"

namespace tavro::wire {
namespace {

namespace pb = v1::catalog;

using testing::refusal;

TEST(ChannelRecords, IdsAndColumns) {
  EXPECT_EQ(refusal(channel_id_from_wire("")), "channel_id is required");
  EXPECT_NE(refusal(channel_id_from_wire("Scores")).find("invalid channel id 'Scores': "),
            std::string::npos);
  auto id = channel_id_from_wire("scores_1");
  ASSERT_TRUE(id.has_value());

  google::protobuf::RepeatedPtrField<pb::ChannelColumn> columns;
  EXPECT_EQ(channel_columns_from_wire(columns)->size(), 0u);
  auto* first = columns.Add();
  auto* second = columns.Add();
  second->set_name("b");
  // The name is checked first, and the first bad column decides.
  EXPECT_EQ(refusal(channel_columns_from_wire(columns)), "column name is required");
  first->set_name("a");
  for (int bad : {0, 7, -1}) {
    first->set_data_type(static_cast<pb::ChannelColumnType>(bad));
    EXPECT_EQ(refusal(channel_columns_from_wire(columns)), "column data_type must be specified");
  }
  first->set_data_type(static_cast<pb::ChannelColumnType>(2));
  second->set_data_type(static_cast<pb::ChannelColumnType>(6));
  auto decls = channel_columns_from_wire(columns);
  ASSERT_TRUE(decls.has_value());
  ASSERT_EQ(decls->size(), 2u);
  EXPECT_EQ((*decls)[0].type, ChannelColumnType::Float64);
  EXPECT_EQ((*decls)[1].type, ChannelColumnType::Boolean);

  // Listed again, each column shows the number it was declared with.
  catalog::EvidenceChannel channel;
  channel.name = "scores_1";
  channel.priority = -3;
  channel.columns = *decls;
  auto info = channel_info_to_wire(channel);
  EXPECT_EQ(info.channel_id(), "scores_1");
  EXPECT_EQ(info.priority(), -3);
  ASSERT_EQ(info.columns_size(), 2);
  EXPECT_EQ(info.columns(0).name(), "a");
  EXPECT_EQ(static_cast<int>(info.columns(0).data_type()), 2);
  EXPECT_EQ(static_cast<int>(info.columns(1).data_type()), 6);
}

TEST(MutableRecords, TableIds) {
  const std::string longest(63, 'a');
  const std::string too_long(64, 'a');
  const std::string long_and_upper = "A" + std::string(63, 'b');
  struct Case {
    std::string id;
    std::string refusal;
  };
  const Case cases[] = {
      {"", "mutable_table_id is required"},
      {longest, ""},
      {"orders_2", ""},
      {too_long, "invalid mutable table id: length must be 1..=63 (got 64)"},
      {"Orders",
       "invalid mutable table id: only lowercase ASCII, digits, and `_` allowed; got: Orders"},
      {"ord\xc3\xa9r",
       "invalid mutable table id: only lowercase ASCII, digits, and `_` allowed; got: "
       "ord\xc3\xa9r"},
      // The length is checked before the characters.
      {long_and_upper, "invalid mutable table id: length must be 1..=63 (got 64)"},
  };
  for (const auto& c : cases) {
    auto out = mutable_table_id_from_wire(c.id);
    EXPECT_EQ(refusal(out), c.refusal) << c.id;
    if (out) {
      EXPECT_EQ(*out, c.id);
    }
  }
}

pb::MutableTableDefinition orders_definition() {
  auto schema =
      arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("sku", arrow::utf8()),
                     arrow::field("at", arrow::int64())});
  pb::MutableTableDefinition d;
  d.set_id("orders");
  d.set_schema(*encode_ipc_batches(schema, {}));
  d.add_primary_key("id");
  auto* index = d.add_indexes();
  index->set_name("by_sku");
  index->add_columns("sku");
  index->set_unique(true);
  d.set_order_column("at");
  d.set_user_metadata(R"({"owner": "ops", "n": [1, 2]})");
  return d;
}

TEST(MutableRecords, DefinitionsRefuseInOrderAndRoundTrip) {
  struct Case {
    const char* what;
    void (*edit)(pb::MutableTableDefinition&);
    const char* prefix;  // the refusal starts with it; "" passes
  };
  const Case cases[] = {
      {"bad id and no schema",
       [](pb::MutableTableDefinition& d) {
         d.set_id("Bad");
         d.clear_schema();
       },
       "invalid mutable table id: "},
      {"no schema", [](pb::MutableTableDefinition& d) { d.clear_schema(); }, "schema is required"},
      {"schema not a stream", [](pb::MutableTableDefinition& d) { d.set_schema("xx"); },
       "schema decode: "},
      {"metadata not JSON", [](pb::MutableTableDefinition& d) { d.set_user_metadata("{"); },
       "user_metadata is not JSON: "},
      {"empty metadata", [](pb::MutableTableDefinition& d) { d.clear_user_metadata(); }, ""},
      {"key column not in the schema",
       [](pb::MutableTableDefinition& d) { d.set_primary_key(0, "nope"); }, "?"},
      {"valid", [](pb::MutableTableDefinition&) {}, ""},
  };
  for (const auto& c : cases) {
    auto wire = orders_definition();
    c.edit(wire);
    auto out = mutable_definition_from_wire(wire, std::nullopt);
    const std::string text = refusal(out);
    if (std::string_view(c.prefix) == "?") {
      EXPECT_FALSE(text.empty()) << c.what;  // the definition's own text
    } else if (*c.prefix == '\0') {
      EXPECT_EQ(text, "") << c.what;
    } else {
      EXPECT_TRUE(text.starts_with(c.prefix)) << c.what << ": " << text;
    }
  }

  auto tenant = parse_tenant_id("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  auto first = mutable_definition_from_wire(orders_definition(), *tenant);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->tenant, *tenant);
  EXPECT_EQ(first->order_column, "at");
  // Listed and sent back, a definition is the same definition.
  auto listed = mutable_definition_to_wire(*first);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->chunk_size(), kMutableChunkSize);
  EXPECT_EQ(listed->user_metadata(), R"({"n":[1,2],"owner":"ops"})");
  auto again = mutable_definition_from_wire(*listed, *tenant);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, first->id);
  EXPECT_TRUE(again->schema->equals(*first->schema, true));
  EXPECT_EQ(again->primary_key, first->primary_key);
  EXPECT_EQ(again->order_column, first->order_column);
  EXPECT_EQ(again->user_metadata, first->user_metadata);
  ASSERT_EQ(again->indexes.size(), 1u);
  EXPECT_EQ(again->indexes[0].name, "by_sku");
  EXPECT_EQ(again->indexes[0].columns, std::vector<std::string>{"sku"});
  EXPECT_TRUE(again->indexes[0].unique);
  EXPECT_EQ(mutable_definition_to_wire(*again)->SerializeAsString(), listed->SerializeAsString());
}

}  // namespace
}  // namespace tavro::wire
