#include "query/inference/output_columns.h"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/inference/output_adapters.h"
#include "tests/support/assert_ok.h"

namespace tavro::query {
namespace {

std::vector<std::string> names(const arrow::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields()) out.push_back(f->name());
  return out;
}

const std::vector<std::string> kPrefix = {"_row_id", "_status", "_latency_ms"};

TEST(OutputSchema, TaskColumnsFollowTheSevenPrefixColumns) {
  auto input =
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("t", arrow::utf8())});
  RegressionForm quantiles{RegressionForm::Kind::Quantile, {0.05, 0.5, 0.975}};
  RegressionForm crossing{RegressionForm::Kind::Quantile, {0.5, 0.5}};
  struct Case {
    ModelTask task;
    std::optional<std::uint64_t> dim;
    std::optional<RegressionForm> form;
    std::vector<std::string> tail;
  } cases[] = {
      {ModelTask::TextEmbedding, 8, std::nullopt, {"vector", "t"}},
      {ModelTask::ImageEmbedding, std::nullopt, std::nullopt, {"vector", "t"}},
      {ModelTask::Classification,
       std::nullopt,
       std::nullopt,
       {"label", "confidence", "all_scores_json", "t"}},
      {ModelTask::Ner, std::nullopt, std::nullopt, {"entities", "t"}},
      {ModelTask::Regression, std::nullopt, std::nullopt, {"predicted_mean", "predicted_std", "t"}},
      {ModelTask::Regression,
       std::nullopt,
       quantiles,
       {"quantile_0.05", "quantile_0.5", "quantile_0.975", "t"}},
      // Invalid levels give the Gaussian pair here; the adapter refuses them.
      {ModelTask::Regression, std::nullopt, crossing, {"predicted_mean", "predicted_std", "t"}},
  };
  for (const auto& c : cases) {
    auto schema = inference_output_schema(c.task, *input, c.dim, c.form, {"t"});
    ASSERT_OK(schema);
    auto got = names(**schema);
    std::vector<std::string> want = {"_row_id", "_ordinal", "_source",    "_model",
                                     "_status", "_error",   "_latency_ms"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(got, want) << task_variant(c.task);
  }
  auto vec =
      inference_output_schema(ModelTask::TextEmbedding, *input, std::nullopt, std::nullopt, {});
  EXPECT_EQ((*vec)->field(7)->type()->to_string(), arrow::embedding_type(0)->to_string());
  auto missing = inference_output_schema(ModelTask::Ner, *input, std::nullopt, std::nullopt, {"T"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Inference error: passthrough column 'T' is not in the inference input schema");
}

TEST(OutputSchema, QuantileNamesAreShortAndNeverExponential) {
  EXPECT_EQ(quantile_column_name(0.5), "quantile_0.5");
  EXPECT_EQ(quantile_column_name(0.05), "quantile_0.05");
  EXPECT_EQ(quantile_column_name(0.975), "quantile_0.975");
  EXPECT_EQ(quantile_column_name(0.0000001), "quantile_0.0000001");
}

TEST(OutputAdapters, EmbeddingWidthMustBeServable) {
  AdapterModelFacts model{768, std::nullopt, std::nullopt};
  for (std::uint64_t dim : {0u, 1024u}) {
    auto a = adapter_for_task(ModelTask::TextEmbedding, model, dim);
    ASSERT_FALSE(a);
    EXPECT_EQ(
        a.error().display(),
        fmt::format("Inference error: cannot serve {} dimensions of an embedding 768 wide", dim));
  }
  AdapterModelFacts small{3, std::nullopt, std::nullopt};
  auto a = adapter_for_task(ModelTask::TextEmbedding, small, 2);
  ASSERT_OK(a);
  BackendOutput out;
  out.float_outputs = {{3, 4, 9, 0, 0, 5}};
  out.row_status = {1, 0};
  out.row_errors = {"", "bad"};
  auto cols = (*a)->build_columns(std::move(out), 2);
  ASSERT_OK(cols);
  const auto& v = cols->front();
  EXPECT_TRUE(v.is_null(1));
  EXPECT_FLOAT_EQ(v.child(0).value<float>(0), 0.6f);
  EXPECT_FLOAT_EQ(v.child(0).value<float>(1), 0.8f);
  // A row of zeros stays zeros after truncation.
  EXPECT_EQ(truncate_and_renormalize(std::vector<float>{0, 0, 1}, 2), (std::vector<float>{0, 0}));
}

TEST(OutputAdapters, QuantileLevelsAreCheckedAtExecution) {
  struct Case {
    std::vector<double> levels;
    std::string error;
  } cases[] = {
      {{}, "quantile distribution head requires at least one level"},
      {{0.9, 1.5}, "quantile levels must lie strictly in (0, 1)"},
      {{0.5, 0.5}, "quantile levels must be strictly ascending"},
  };
  for (const auto& c : cases) {
    AdapterModelFacts model{0, c.levels, std::nullopt};
    auto a = adapter_for_task(ModelTask::Regression, model, std::nullopt);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().display(), "Inference error: " + c.error);
  }
  AdapterModelFacts model{0, std::vector<double>{0.1, 0.5, 0.9}, std::nullopt};
  auto a = adapter_for_task(ModelTask::Regression, model, std::nullopt);
  ASSERT_OK(a);
  BackendOutput out;
  out.float_outputs = {{0.9f, 0.1f, 0.5f, INFINITY, 0, 0}};
  out.row_status = {1, 0};
  auto cols = (*a)->build_columns(out, 2);
  ASSERT_OK(cols);
  EXPECT_FLOAT_EQ((*cols)[0].value<float>(0), 0.1f);
  EXPECT_FLOAT_EQ((*cols)[2].value<float>(0), 0.9f);
  EXPECT_TRUE((*cols)[1].is_null(1));
  out.row_status = {1, 1};
  auto refused = (*a)->build_columns(out, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Inference error: distribution adapter: row 1 quantile output is non-finite");
}

TEST(OutputAdapters, GaussianStdIsSoftplusScaledAndFloored) {
  AdapterModelFacts model{0, std::nullopt, 2.0f};
  auto a = adapter_for_task(ModelTask::Regression, model, std::nullopt);
  ASSERT_OK(a);
  BackendOutput out;
  out.float_outputs = {{1, 25, 2, -INFINITY, 3, NAN}};
  out.row_status = {1, 1, 1};
  auto cols = (*a)->build_columns(out, 3);
  ASSERT_OK(cols);
  EXPECT_FLOAT_EQ((*cols)[1].value<float>(0), (25 + 0.001f) * 2);
  EXPECT_FLOAT_EQ((*cols)[1].value<float>(1), 0.002f);
  EXPECT_FLOAT_EQ((*cols)[1].value<float>(2), 0.001f);
}

TEST(OutputAdapters, ClassificationWithoutAFloatHeadHasNullScores) {
  auto a = adapter_for_task(ModelTask::Classification, {}, std::nullopt);
  ASSERT_OK(a);
  BackendOutput out;
  out.string_outputs = {{"pos", "neg"}};
  out.row_status = {1, 1};
  auto cols = (*a)->build_columns(out, 2);
  ASSERT_OK(cols);
  EXPECT_EQ((*cols)[0].bytes(1), "neg");
  EXPECT_EQ((*cols)[1].null_count(), 2);
  EXPECT_EQ((*cols)[2].null_count(), 2);
}

TEST(PrefixColumns, StatusErrorAndKeyText) {
  auto keys = *arrow::make_array<std::int64_t>(arrow::int64(), {7, 8});
  auto ordinals = *arrow::make_array<std::uint64_t>(arrow::uint64(), {0, 1});
  auto cols =
      build_prefix_columns(keys, "id", "tavro.docs", 1.5f, "m", {1, 0}, {"", ""}, 2, ordinals);
  ASSERT_OK(cols);
  ASSERT_EQ(cols->size(), kPrefixColumnCount);
  EXPECT_EQ((*cols)[0].bytes(1), "8");
  EXPECT_EQ((*cols)[4].bytes(1), "error");
  EXPECT_FALSE((*cols)[5].is_null(1));  // an empty error text stays a text
  EXPECT_EQ((*cols)[5].bytes(1), "");
  EXPECT_TRUE((*cols)[5].is_null(0));
  auto short_status = build_prefix_columns(keys, "id", "s", 0, "m", {1}, {"", ""}, 2, ordinals);
  ASSERT_FALSE(short_status);
  EXPECT_EQ(short_status.error().display(),
            "Inference error: build_prefix_columns: row_status has 1 entries, expected one per "
            "row (2)");
  std::vector<std::string> two = {"a", "b"};
  auto wrong = nullify_strings(&two, {1, 1, 1, 1}, 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "Inference error: nullify_strings: values has 2 entries, expected one per row (3)");
}

TEST(SpecTexts, DisplayAndDebug) {
  InferenceSpec spec;
  spec.source = ModelSource::parse("remote:emb");
  spec.task = ModelTask::Ner;
  spec.content_columns = {"body"};
  spec.key_column = "id";
  spec.source_id = "tavro.docs";
  spec.chunk = {32, 512};
  spec.regression_form = RegressionForm{RegressionForm::Kind::Quantile, {0.5, 1.0}};
  EXPECT_EQ(spec.source.display(), "remote:emb");
  EXPECT_EQ(debug_text(spec),
            "InferenceSpec { source: Remote(\"emb\"), task: Ner, content_columns: [\"body\"], "
            "key_column: \"id\", source_id: \"tavro.docs\", chunk: ChunkBudget { rows: 32, "
            "tokens: 512 }, embedding_dim: None, regression_form: Some(Quantile { levels: [0.5, "
            "1.0] }), passthrough: [], partitions: 1 }");
  EXPECT_EQ(debug_text(RegressionForm{}), "Gaussian");
  EXPECT_EQ(debug_text(ModelSource::parse("file:///m")), "Local(\"/m\")");
}

}  // namespace
}  // namespace tavro::query
