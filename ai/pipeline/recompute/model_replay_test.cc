// The replays that run a model: an embedding table, and one whose current
// version is a refresh's delta, are both recomputed as a full generation
// over their source's current rows with the recorded model; an inference
// table is run again and answered with the newest ready table of its
// source, task and model.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <ATen/ATen.h>

#include <fmt/format.h>

#include "ai/compute/testing/inline_job_env.h"
#include "ai/pipeline/recompute/recompute.h"
#include "ai/pipeline/recompute/testing/statement_rows.h"
#include "ai/session/testing/ai_session_fixture.h"
#include "ai/session/testing/local_bert.h"
#include "base/quoting.h"
#include "db/catalog/repo/result_repo.h"
#include "db/tenancy/tenant_scope.h"
#include "encoders/testing/text_checkpoints.h"
#include "lora/adapter_files.h"
#include "platform/tokenizers/testing/fixtures.h"

namespace tavro::pipeline::recompute {
namespace {

using ai::testing::kA;
using ai::testing::tenant_a;

class ModelReplayTest : public ai::testing::AiSessionFixture {
 protected:
  void SetUp() override {
    AiSessionFixture::SetUp();
    if (HasFatalFailure()) return;
    std::mt19937 rng(7);
    model_ = ai::testing::write_local_bert(dir_.path(), *config_, rng);
    write_docs(4);
    ASSERT_OK(compute::testing::add_file_source(*catalog_, data_dir_, "docs", tenant_a()));
    ASSERT_NO_FATAL_FAILURE(open());
  }
  void write_docs(int rows) const {
    std::mt19937 words(11);
    std::string values;
    for (int i = 0; i < rows; ++i)
      values += fmt::format("{}({}::BIGINT, {})", i ? ", " : "", i,
                            quote_string_literal(tokenizers::testing::synthetic_text(words, 4)));
    ASSERT_OK(compute::testing::write_parquet(
        data_dir_ / "docs" / "d.parquet",
        fmt::format("SELECT * FROM (VALUES {}) t(id, title)", values)));
  }
  job::EmbeddingRequest request() const {
    job::EmbeddingRequest r;
    r.source_id = "docs";
    r.model_id = model_.string();
    r.columns = {"title"};
    r.key_column = "id";
    r.cache = job::CachePolicy::Bypass;
    return r;
  }
  std::string vectors(const std::string& table) const {
    return testing::statement_rows(
        *ai_, kA,
        fmt::format("SELECT _row_id, vector FROM tavro.{} ORDER BY _row_id", quote_ident(table)));
  }

  std::filesystem::path model_;
};

TEST_P(ModelReplayTest, GeneratedAndRefreshedTablesReplayAsAFullGeneration) {
  auto generated = local().generate_embeddings(kA, request());
  ASSERT_OK(generated);
  const std::string table = generated->row.table_name;
  auto again = local().recompute(kA, table, false);
  ASSERT_OK(again);
  ASSERT_EQ(again->recomputed.size(), 1u);
  EXPECT_NE(again->recomputed[0].produced, table);
  EXPECT_EQ(again->recomputed[0].outcome, job::CacheOutcome::computed());
  const std::string four = vectors(table);
  EXPECT_EQ(std::count(four.begin(), four.end(), '|'), 4) << four;
  EXPECT_EQ(vectors(again->recomputed[0].produced), four);

  // The source grows; a refresh records its delta as the current version,
  // and the replay of that version embeds the whole source again.
  write_docs(6);
  auto refreshed = local().refresh_embeddings(kA, table, pipeline::DeletePolicy::Tombstone);
  ASSERT_OK(refreshed);
  ASSERT_EQ(refreshed->added, 2u);
  auto full = local().generate_embeddings(kA, request());
  ASSERT_OK(full);
  auto replayed = local().recompute(kA, table, false);
  ASSERT_OK(replayed);
  ASSERT_EQ(replayed->recomputed.size(), 1u);
  const std::string produced = replayed->recomputed[0].produced;
  EXPECT_NE(produced, table);
  EXPECT_EQ(vectors(produced), vectors(full->row.table_name));
  auto row = local().resolve_table(kA, produced);
  ASSERT_OK(row);
  auto current = ai_->store()->load_current_manifest(*row);
  ASSERT_OK(current);
  auto descriptor = store::recorded_descriptor_of(ai_->store()->registry(), *current);
  ASSERT_OK(descriptor);
  EXPECT_EQ(descriptor->producer(), "embedding") << "a full generation, not a delta";
}

TEST_P(ModelReplayTest, AnInferenceTableReplaysIntoTheNewestReadyTableOfItsModel) {
  // A classifier head on the same encoder: two labels, "pos" nine times as
  // likely as "neg" whatever the text.
  const auto classifier = dir_.path() / "models" / "clf";
  encoders::testing::BertShape shape;
  shape.vocab = 1000;
  encoders::testing::write_bert_checkpoint(classifier, shape, "", 43,
                                           R"("id2label": {"0": "neg", "1": "pos"})");
  std::filesystem::copy_file(model_ / "tokenizer.json", classifier / "tokenizer.json");
  auto tensors = lora::read_adapter_tensors(classifier / "model.safetensors");
  ASSERT_TRUE(tensors.has_value());
  (*tensors)["classifier.weight"] = at::zeros({2, 64});
  (*tensors)["classifier.bias"] = at::tensor({0.0f, std::log(9.0f)});
  ASSERT_TRUE(lora::write_adapter_tensors(classifier / "model.safetensors", *tensors).has_value());

  job::Infer spec{"docs", classifier.string(),  config::ModelTask::Classification, {"title"},
                  "id",   job::CachePolicy::Use};
  auto first = local().infer(kA, spec);
  ASSERT_OK(first);
  std::string table;
  {
    db::TenantScope scope(tenant_a());
    auto made = catalog::ResultRepo(catalog::TenantCatalog(*catalog_, db::TenantBinding::make()))
                    .list_dependents("docs", config::ModelTask::Classification, std::nullopt);
    ASSERT_OK(made);
    ASSERT_EQ(made->size(), 1u);
    table = made->front().table_name;
  }
  auto replayed = local().recompute(kA, table, false);
  ASSERT_OK(replayed);
  ASSERT_EQ(replayed->recomputed.size(), 1u);
  const auto& e = replayed->recomputed[0];
  EXPECT_EQ(e.table, table);
  EXPECT_NE(e.produced, table) << "the newer table is the replay's";
  EXPECT_EQ(e.outcome, job::CacheOutcome::computed());
  // How long each row took is the run's own.
  const auto all = [&](const std::string& t) {
    return testing::statement_rows(
        *ai_, kA,
        fmt::format("SELECT * EXCLUDE (_latency_ms) FROM tavro.{} ORDER BY ALL", quote_ident(t)));
  };
  const std::string labels = all(table);
  EXPECT_NE(labels.find("pos"), std::string::npos) << labels;
  EXPECT_EQ(all(e.produced), labels);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ModelReplayTest, ::testing::Values(ai::testing::Backend::Sqlite));

}  // namespace
}  // namespace tavro::pipeline::recompute
