#include <gtest/gtest.h>

#include "wire/convert/job_records.h"

namespace tavro::wire {
namespace {

catalog::JobRow job_row(std::string kind, std::string status) {
  catalog::JobRow row;
  row.job_id = "j1";
  row.kind = std::move(kind);
  row.status = std::move(status);
  return row;
}

TEST(JobReplies, StatusCarriesTheResultOfACompletedJobAndTheTableOfAnyOther) {
  struct Case {
    const char* what;
    catalog::JobRow row;
    std::string output_model;
    v1::job::JobStatusResponse::ResultCase result;
  };
  auto training = job_row("fine_tune", "completed");
  training.result =
      job::JobResult{job::ModelResult{"m", "a/p", std::nullopt, job::CacheOutcome::computed()}}
          .to_json();
  auto recorded = job_row("graph_fine_tune", "running");
  recorded.output_model_id = "named";
  recorded.result = training.result;  // not read before the job completes
  auto table = job_row("lexical_index", "completed");
  table.result =
      job::JobResult{job::TableResult{"lex", job::CacheOutcome::reused_table("old")}}.to_json();
  // A job that has begun its table names it, running or failed.
  auto writing = job_row("lexical_index", "running");
  writing.partial_result = "lexical_j1";
  auto died = job_row("asof_join", "failed");
  died.partial_result = "asof_join_j1";
  const Case cases[] = {
      {"a completed training job", training, "tavro:fine-tuned:j1",
       v1::job::JobStatusResponse::kModel},
      {"a running job writing its table", writing, "", v1::job::JobStatusResponse::kTable},
      {"a failed job that wrote a table", died, "", v1::job::JobStatusResponse::kTable},
      {"a running job with its recorded model", recorded, "named",
       v1::job::JobStatusResponse::RESULT_NOT_SET},
      {"a completed table job", table, "", v1::job::JobStatusResponse::kTable},
  };
  for (const auto& c : cases) {
    auto out = job_status_to_wire(c.row);
    ASSERT_TRUE(out.has_value()) << c.what;
    EXPECT_EQ(out->output_model_id(), c.output_model) << c.what;
    EXPECT_EQ(out->result_case(), c.result) << c.what;
  }
  EXPECT_TRUE(job_status_to_wire(training)->model().cache_outcome().has_computed());
  EXPECT_EQ(job_status_to_wire(table)->table().cache_outcome().reused_table(), "old");
  EXPECT_EQ(job_status_to_wire(writing)->table().table(), "lexical_j1");
  EXPECT_EQ(job_status_to_wire(died)->table().table(), "asof_join_j1");

  auto broken = job_row("infer", "completed");
  broken.result = "{";
  auto refused = job_status_to_wire(broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(
      refused.error().error_message().starts_with("job 'j1' recorded an unparseable result: "));
}

TEST(JobReplies, ProgressSummaryAndWorkers) {
  auto row = job_row("infer", "running");
  auto bare = progress_to_wire(row);
  EXPECT_FALSE(bare.has_rows_done() || bare.has_rows_total());
  EXPECT_EQ(bare.phase(), "");
  row.progress_rows_done = 0;
  row.progress_rows_total = 10;
  row.progress_phase = "embed";
  auto some = progress_to_wire(row);
  EXPECT_TRUE(some.has_rows_done());
  EXPECT_EQ(some.rows_done(), 0u);
  EXPECT_EQ(some.rows_total(), 10u);
  EXPECT_EQ(some.phase(), "embed");

  row.ranks = std::vector<std::string>{"r0", "r1"};
  row.claimed_by = "w";
  row.created_at = "2026-01-01";
  auto summary = job_summary_to_wire(row);
  EXPECT_EQ(summary.job_id(), "j1");
  EXPECT_EQ(summary.model_ref(), "");
  EXPECT_EQ(summary.claimed_by(), "w");
  EXPECT_EQ(summary.created_at(), "2026-01-01");
  ASSERT_EQ(summary.ranks_size(), 2);
  EXPECT_EQ(summary.ranks(1), "r1");

  catalog::WorkerRow worker;
  worker.instance_id = "i";
  worker.kinds = "infer";
  worker.state = "idle";
  worker.devices = {{"cuda", 1}};
  auto w = worker_to_wire(worker);
  EXPECT_EQ(w.instance_id(), "i");
  EXPECT_EQ(w.label(), "");
  EXPECT_EQ(w.state(), "idle");
  ASSERT_EQ(w.devices_size(), 1);
  EXPECT_EQ(w.devices(0).kind(), "cuda");
  EXPECT_EQ(w.devices(0).ordinal(), 1);
}

TEST(TableReplies, GeneratedTablesSayHowTheyCameAbout) {
  catalog::ResultTableRow row;
  row.table_name = "t";
  row.kind = catalog::ResultTableKind::Model;
  EXPECT_TRUE(
      generated_table_to_wire(row, job::CacheOutcome::computed()).cache_outcome().has_computed());
  auto table = generated_table_to_wire(row, job::CacheOutcome::reused_table("old"));
  EXPECT_EQ(table.cache_outcome().reused_table(), "old");
  EXPECT_EQ(table.table_name(), "t");
  EXPECT_EQ(generated_table_to_wire(row, job::CacheOutcome::reused_model("m"))
                .cache_outcome()
                .reused_model(),
            "m");
  // A summary alone carries no outcome.
  EXPECT_FALSE(table_summary_to_wire(row).has_cache_outcome());
}

// Every method that answers with a table answers in the summary's layout:
// the same fields under the same numbers.
template <typename Reply>
class TableReplyLayout : public ::testing::Test {};
using TableReplies = ::testing::Types<
    v1::pipeline::BuildLexicalIndexResponse, v1::pipeline::AsofJoinResponse,
    v1::pipeline::BuildNeighborGraphResponse, v1::pipeline::PropagateEmbeddingsResponse,
    v1::pipeline::GenerateStructureEmbeddingsResponse, v1::embedding::GenerateEmbeddingsResponse,
    v1::embedding::ImportEmbeddingsResponse>;
TYPED_TEST_SUITE(TableReplyLayout, TableReplies);

TYPED_TEST(TableReplyLayout, CarriesEverySummaryField) {
  catalog::ResultTableRow row;
  row.table_name = "t";
  row.source_id = "s";
  row.status = "ready";
  row.key_column = "id";
  row.model_id = "m";
  row.task = config::ModelTask::Ner;
  row.derived_from = "base";
  row.row_count = 5;
  row.dimensions = 8;
  row.kind = catalog::ResultTableKind::Working;
  auto reply = table_reply_to_wire<TypeParam>(
      generated_table_to_wire(row, job::CacheOutcome::reused_model("old")));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->table_name(), "t");
  EXPECT_EQ(reply->source_id(), "s");
  EXPECT_EQ(reply->status(), "ready");
  EXPECT_EQ(reply->key_column(), "id");
  EXPECT_EQ(reply->model_id(), "m");
  EXPECT_EQ(reply->task(), v1::TASK_NER);
  EXPECT_EQ(reply->derived_from(), "base");
  EXPECT_EQ(reply->row_count(), 5u);
  EXPECT_EQ(reply->dimensions(), 8);
  EXPECT_EQ(reply->kind(), v1::RESULT_TABLE_KIND_WORKING);
  EXPECT_EQ(reply->cache_outcome().reused_model(), "old");
  EXPECT_EQ(reply->GetReflection()->GetUnknownFields(*reply).field_count(), 0);
}

}  // namespace
}  // namespace tavro::wire
