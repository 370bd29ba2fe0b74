// The embedding-table bases and refresh checks, and the derivation steps
// beside them, on values built here.

#include "ai/pipeline/embedding_basis.h"

#include <bit>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/pipeline/derivation_support.h"
#include "db/store/manifest/definition_hash.h"
#include "db/store/manifest/materialization_env.h"
#include "tests/support/assert_ok.h"

namespace tavro::pipeline {
namespace {

using PD = store::ProducingDescriptor;

arrow::Array strings(const std::vector<std::optional<std::string>>& values) {
  return *arrow::make_string_array(arrow::utf8(), values);
}

arrow::RecordBatch batch_of(std::vector<std::pair<std::string, arrow::Array>> columns) {
  std::vector<arrow::FieldPtr> fields;
  std::vector<arrow::Array> arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array.type()));
    arrays.push_back(std::move(array));
  }
  return *arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(arrays));
}

const PD::Embedding kEmbedding{
    "acme/enc", config::ModelTask::TextEmbedding, "docs", {"title"}, "id", 4};

TEST(EmbeddingBasis, EveryEmbeddingProducerGivesTheSameBasisAndNoOtherProducerOne) {
  auto from_embedding = embedding_basis_from_descriptor("t", PD{kEmbedding});
  ASSERT_OK(from_embedding);
  EXPECT_EQ(
      *from_embedding,
      (EmbeddingBasis{"acme/enc", "docs", {"title"}, "id", 4, config::ModelTask::TextEmbedding}));
  const PD::EmbeddingDelta delta{
      "acme/enc", config::ModelTask::TextEmbedding, "docs", {"title"}, "id", 4, 3,
      "t@v3",     store::RefreshDeletes::Retain};
  const PD::EmbeddingCompaction compaction{
      "acme/enc", config::ModelTask::TextEmbedding, "docs", {"title"}, "id", 4, 3, "t@v3"};
  for (const PD& d : {PD{delta}, PD{compaction}}) {
    auto basis = embedding_basis_from_descriptor("t", d);
    ASSERT_OK(basis);
    EXPECT_EQ(*basis, *from_embedding);
  }
  const PD::External imported{"external_import", {{"source_id", "docs"}}};
  PD::ContextSet context;
  context.candidate_source.value = store::ContextCandidateSource::Ann{5};
  for (const PD& d : {PD{imported}, PD{context}, PD{PD::Statement{"SELECT 1"}}}) {
    auto refused = embedding_basis_from_descriptor("t", d);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "result table `t` is not refreshable: not_embedding_table");
  }
}

TEST(EmbeddingBasis, DriftIsTheRecordedHashAgainstTheBasisDigest) {
  const auto env = store::materialization_env_host();
  auto digest = store::compute_definition_hash(PD{kEmbedding}, env);
  ASSERT_TRUE(digest.has_value());
  const EmbeddingBasis basis{"acme/enc", "docs", {"title"},
                             "id",       4,      config::ModelTask::TextEmbedding};
  catalog::ResultTableRow row;
  row.table_name = "t";
  for (const auto& refused :
       {recorded_definition_hash(row).error(), check_definition_drift(basis, row, env).error()})
    EXPECT_EQ(refused.display(), "result table `t` is not refreshable: missing_content_hash");
  row.definition_hash = *digest;
  EXPECT_OK(check_definition_drift(basis, row, env));
  EXPECT_EQ(*recorded_definition_hash(row), *digest);
  row.definition_hash = "other";
  auto drift = check_definition_drift(basis, row, env);
  ASSERT_FALSE(drift.has_value());
  EXPECT_EQ(
      drift.error().display(),
      fmt::format("result table `t`: definition drift (recorded other, current {})", *digest));
}

TEST(EmbeddingBasis, DuplicatedKeysListTheTenSmallestInByteOrder) {
  std::unordered_map<std::string, std::uint64_t> duplicates;
  for (int i = 0; i < 15; ++i) duplicates.emplace(fmt::format("k{:02}", 14 - i), 2 + i % 3);
  const auto error = non_unique_key_error("t", KeyScan::Parent, duplicates);
  const auto* e = std::get_if<TavroError::NonUniqueKey>(&error.payload());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->total, 15u);
  ASSERT_EQ(e->keys.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(e->keys[i].first, fmt::format("k{:02}", i));
    EXPECT_EQ(e->keys[i].second, duplicates.at(e->keys[i].first));
  }
  EXPECT_NE(error.display().find("15 non-unique key(s) in the parent scan (first 10: "),
            std::string::npos)
      << error.display();
  // A key that is a prefix of another sorts first; bytes compare unsigned.
  const auto sorted = sorted_map_entries({{"ab", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"b", 4}});
  std::vector<std::string> order;
  for (const auto& [k, v] : sorted) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "b", "\xc3\xa9"}));
}

TEST(EmbeddingBasis, ACompactionBatchIsCastToTheSchemaAndLosesWhatItDoesNotName) {
  const auto schema =
      arrow::schema({arrow::field("_row_id", arrow::utf8()), arrow::field("n", arrow::int64())});
  auto n32 = arrow::make_array<std::int32_t>(arrow::int32(), {1, 2});
  ASSERT_OK(n32);
  auto conformed = conform_compaction_batch(
      batch_of({{"extra", strings({"x", "y"})}, {"n", *n32}, {"_row_id", strings({"a", "b"})}}),
      schema);
  ASSERT_OK(conformed);
  EXPECT_TRUE(conformed->schema()->equals(*schema));
  EXPECT_EQ(conformed->column(1).value<std::int64_t>(1), 2);

  auto missing = conform_compaction_batch(batch_of({{"_row_id", strings({"a"})}}), schema);
  ASSERT_FALSE(missing.has_value());
  const auto* e = std::get_if<TavroError::Schema>(&missing.error().payload());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::make_tuple(e->table, e->column, e->expected, e->actual),
            std::make_tuple(std::string(), std::string("n"), std::string("Int64"),
                            std::string("missing")));
}

TEST(EmbeddingBasis, AKeyMaskedThroughAFragmentIsRefusedUpToIt) {
  store::DeletionMaskSet mask;
  mask.record("k", 3);
  for (std::int64_t fragment = 1; fragment <= 4; ++fragment) {
    auto st = check_parent_mask_horizon(mask, "t", fragment, {"other", "k"});
    EXPECT_EQ(st.has_value(), fragment == 4) << fragment;
    if (!st) {
      EXPECT_EQ(st.error().display(),
                fmt::format("Catalog error: result table 't' fragment {0} realized key 'k' but the "
                            "parent mask's horizon already covers fragment {0} — a non-monotonic "
                            "parent, refusing to publish a version that would hide its own newly "
                            "realized rows",
                            fragment));
    }
  }
  EXPECT_OK(check_parent_mask_horizon(store::DeletionMaskSet{}, "t", 1, {"k"}));
}

TEST(EmbeddingBasis, AFragmentsKeysAreItsNonNullTextRowIds) {
  auto keys = fragment_row_ids({batch_of({{"_row_id", strings({"a", std::nullopt, "b"})}}),
                                batch_of({{"_row_id", strings({"a", "c"})}})});
  ASSERT_OK(keys);
  EXPECT_EQ(*keys, (std::unordered_set<std::string>{"a", "b", "c"}));
  auto ints = arrow::make_array<std::int64_t>(arrow::int64(), {1});
  ASSERT_OK(ints);
  for (const auto& b : {batch_of({{"_row_id", *ints}}), batch_of({{"id", strings({"a"})}})})
    EXPECT_EQ(fragment_row_ids({b}).error().display(),
              "Inference error: refresh: fragment has no _row_id");
}

TEST(DerivationSupport, RowIdsReadAsTextsAndRepeatsAreDroppedInOrder) {
  auto ints = arrow::make_array<std::int64_t>(arrow::int64(), {7, std::nullopt, -12});
  ASSERT_OK(ints);
  auto texts = read_row_id_texts(batch_of({{"_row_id", *ints}}), "t");
  ASSERT_OK(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"7", "", "-12"}));
  EXPECT_EQ(read_row_id_texts(batch_of({{"id", *ints}}), "t").error().display(),
            "table 't' has no _row_id column");
  EXPECT_EQ(dedup_keep_first({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(DerivationSupport, ARecordedWeightedSumKeepsItsWeightsBitForBit) {
  const std::vector<std::uint64_t> bits = {std::bit_cast<std::uint64_t>(-0.0),
                                           std::bit_cast<std::uint64_t>(0.5)};
  const auto out = propagation_output_from_recorded(
      store::PropagationOutput{store::PropagationOutput::WeightedSum{bits}});
  EXPECT_EQ(out.kind, job::PropagationOutput::Kind::WeightedSum);
  ASSERT_EQ(out.weights.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(out.weights[i]), bits[i]);
  EXPECT_EQ(propagation_output_from_recorded(
                store::PropagationOutput{store::PropagationOutput::JumpingKnowledge{}})
                .kind,
            job::PropagationOutput::Kind::JumpingKnowledge);
}

}  // namespace
}  // namespace tavro::pipeline
