// Opening a training-set table: only the row's own attestation may vouch
// for its committed order.

#include "db/store/read/training_set_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavro::store {
namespace {

catalog::ResultTableRow row_with(std::optional<std::string> hash) {
  catalog::ResultTableRow row;
  row.table_name = "ts";
  row.definition_hash = std::move(hash);
  return row;
}

MaterializationManifest manifest_with(std::string hash, ProducingDescriptor descriptor) {
  MaterializationManifest m;
  m.definition_hash = std::move(hash);
  m.descriptor = std::move(descriptor);
  return m;
}

ProducingDescriptor training(std::vector<std::string> columns) {
  ProducingDescriptor::TrainingSet t;
  t.source = "src";
  t.columns = std::move(columns);
  return ProducingDescriptor{std::move(t)};
}

TEST(TrainingSetTableTest, OpensOnlyOnItsOwnAttestationWithACommittedOrder) {
  const ProducingDescriptor statement{ProducingDescriptor::Statement{"SELECT 1"}};
  struct Case {
    std::string name;
    std::optional<std::string> row_hash;
    std::string manifest_hash;
    ProducingDescriptor descriptor;
    // The order on success, else the refusal's display text.
    std::vector<std::string> order;
    std::string refusal;
  };
  const std::string mismatch =
      "TrainingSetTable::from_record: table 'ts' carries a catalog definition_hash ({}) that does "
      "not match its manifest's definition_hash (abc) — this manifest is not this row's own "
      "attestation, so its recorded descriptor cannot be trusted for it";
  const Case cases[] = {
      {"training set", "abc", "abc", training({"_ordinal", "k"}), {"_ordinal", "k"}, ""},
      {"ordinal-numbered training set",
       "abc",
       "abc",
       ProducingDescriptor{ProducingDescriptor::GraphTrainingSet{}},
       {"_ordinal"},
       ""},
      {"no hash in the row",
       std::nullopt,
       "abc",
       training({"k"}),
       {},
       fmt::format(fmt::runtime(mismatch), "None")},
      {"hashes differing in case",
       "ABC",
       "abc",
       training({"k"}),
       {},
       fmt::format(fmt::runtime(mismatch), "Some(\"ABC\")")},
      {"the mismatch is reported before the producer",
       "abd",
       "abc",
       statement,
       {},
       fmt::format(fmt::runtime(mismatch), "Some(\"abd\")")},
      {"not a training set",
       "abc",
       "abc",
       statement,
       {},
       "TrainingSetTable::from_record: table 'ts' carries a manifest descriptor that is not a "
       "training set (got " +
           statement.to_json_value()->dump() + "), so it records no committed order"},
      {"an empty order",
       "abc",
       "abc",
       training({}),
       {},
       "incompatible tavro.ts.order_columns format: found an empty order-column list, this build "
       "supports at least one order column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = TrainingSetTable::from_record(
        row_with(c.row_hash), manifest_with(c.manifest_hash, c.descriptor), "ref_" + c.name);
    if (c.refusal.empty()) {
      ASSERT_TRUE(table) << table.error().display();
      EXPECT_EQ(table->order_columns(), c.order);
      EXPECT_EQ(table->definition_hash(), "abc");
      EXPECT_EQ(table->reference(), "ref_" + c.name);
      EXPECT_EQ(table->row().table_name, "ts");
    } else {
      ASSERT_FALSE(table);
      const bool format = c.name == "an empty order";
      EXPECT_EQ(table.error().kind(),
                format ? TavroError::Kind::IncompatibleFormat : TavroError::Kind::FineTune);
      EXPECT_EQ(table.error().display(), (format ? "" : "Fine-tune error: ") + c.refusal);
    }
  }
}

}  // namespace
}  // namespace tavro::store
