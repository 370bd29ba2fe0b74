// Inline jobs end to end on both catalogs: the lexical index build and the
// as-of join run from the local session, their rows going queued -> running
// -> completed with their tables; a failed and a cancelled run; a completion
// that cannot be written; a run killed mid-write, settled and reaped by the
// next start; and the guarded clear of a partial result.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "ai/compute/inline_run.h"
#include "ai/compute/job_settlement.h"
#include "ai/compute/partial_result.h"
#include "ai/compute/testing/inline_job_env.h"
#include "ai/compute/training_submission.h"
#include "ai/concurrency/cuda_driver.h"
#include "ai/job/job_result.h"
#include "ai/job/testing/golden_specs.h"
#include "ai/session/local_session.h"
#include "base/quoting.h"
#include "db/catalog/repo/source_repo.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/store/write/failpoint.h"
#include "platform/engine/engine.h"
#include "platform/telemetry/log.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::compute {
namespace {

namespace fs = std::filesystem;
using catalog::testing::Backend;
using catalog::testing::tenant_a;

const ai::RequestContext kA = ai::RequestContext::for_tenant(tenant_a());
const ai::RequestContext kNone = ai::RequestContext::no_tenant();

void write_parquet(const fs::path& path, const std::string& query) {
  ASSERT_OK(testing::write_parquet(path, query));
}

job::BuildLexicalIndex lexical(std::vector<std::string> columns, std::string key = "id") {
  job::BuildLexicalIndex p;
  p.columns = std::move(columns);
  p.key_column = std::move(key);
  return p;
}

job::AsofJoinSpec backward_by_k() {
  job::AsofJoinSpec spec;
  spec.left = {{"k"}, "ts"};
  spec.right = {{"k"}, "ts"};
  spec.tie_break = {job::AsofTieBreak::Kind::ByColumnDesc, "seq"};
  return spec;
}

class InlineJobsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    write_parquet(data_ / "docs" / "d.parquet",
                  "SELECT * FROM (VALUES (1::BIGINT, 'Alpha', 'one'), (2, 'Beta', NULL), "
                  "(3, 'Gamma', 'three')) t(id, title, body)");
    write_parquet(data_ / "ticks" / "t.parquet",
                  "SELECT * FROM (VALUES ('a', 10::BIGINT, 1::BIGINT), ('a', 20, 2), ('b', 5, 3), "
                  "(NULL, 9, 4)) t(k, ts, sid)");
    write_parquet(data_ / "quotes" / "q.parquet",
                  "SELECT * FROM (VALUES ('a', 8::BIGINT, 1.5::DOUBLE, 1::BIGINT), "
                  "('a', 8, 1.75, 2), ('a', 15, 2.5, 1), ('b', 6, 9.0, 1)) t(k, ts, price, seq)");
    config_ = testing::inline_job_config(where(), artifacts_, data_);
  }
  void TearDown() override {
    store::disarm_failpoints();
    env_.close();
  }

  std::string where() const {
    return GetParam() == Backend::Sqlite ? place_.sqlite_path() : place_.url();
  }
  void open() { ASSERT_OK(testing::open_inline_job_env(config_, env_)); }
  ai::LocalSession local() const { return ai::LocalSession(env_.ai); }

  void add_source(const std::string& id, const std::optional<TenantId>& owner) {
    ASSERT_OK(testing::add_file_source(*env_.catalog, data_, id, owner));
  }

  std::optional<std::string> text(const std::string& sql, const std::string& arg = {}) const {
    catalog::CatalogArgs a;
    if (!arg.empty()) a.push(catalog::CatalogValue::text(arg));
    return catalog::testing::scalar_text(*env_.catalog, sql, a);
  }
  std::string job_column(const std::string& job_id, const std::string& column) const {
    return text(fmt::format("SELECT {} AS v FROM jobs WHERE job_id = $1", column), job_id)
        .value_or("NULL");
  }
  std::string only_job() const { return text("SELECT job_id FROM jobs").value_or(""); }
  std::int64_t count(const std::string& sql) const {
    return catalog::testing::scalar_int(*env_.catalog, sql);
  }
  // The rows of a query as "a|b" lines joined by ",", in the query's order.
  std::string rows(const ai::RequestContext& ctx, const std::string& sql) const {
    auto batches = env_.ai->execute_statement(ctx, sql);
    if (!batches) return "ERROR: " + batches.error().display();
    std::string out;
    for (const auto& b : *batches) {
      for (std::int64_t r = 0; r < b.num_rows(); ++r) {
        std::string line;
        for (std::size_t c = 0; c < b.num_columns(); ++c)
          line += (c ? "|" : "") +
                  (b.column(c).is_null(r) ? std::string("NULL") : b.column(c).value_to_string(r));
        out += (out.empty() ? "" : ",") + line;
      }
    }
    return out;
  }
  // Reads the job's status whenever the write path passes the point.
  void watch_status_at(std::string_view point, std::vector<std::string>& seen) {
    store::arm_failpoint_call(
        point, [this, &seen] { seen.push_back(text("SELECT status FROM jobs").value_or("none")); });
  }

  tavro::testing::TempDir dir_{"tavro-inline-jobs"};
  fs::path data_ = dir_.path() / "data";
  fs::path artifacts_ = dir_.path() / "artifacts";
  catalog::testing::CatalogPlace place_{GetParam()};
  std::shared_ptr<config::TavroConfig> config_;
  testing::InlineJobEnv env_;
};
INSTANTIATE_TEST_SUITE_P(Both, InlineJobsTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(InlineJobsTest, LexicalBuildRunsAsAnInlineJobAndLeavesItsTable) {
  ASSERT_NO_FATAL_FAILURE(open());
  add_source("docs", tenant_a());
  std::vector<std::string> seen;
  watch_status_at(store::failpoints::kAfterBegin, seen);
  auto row = local().build_lexical_index(kA, "docs", lexical({"title", "body"}));
  ASSERT_OK(row);
  EXPECT_EQ(seen, std::vector<std::string>{"running"});

  EXPECT_EQ(row->status, "ready");
  EXPECT_EQ(row->kind.name(), "lexical");
  EXPECT_EQ(row->text_columns.value_or(""), "title,body");
  EXPECT_EQ(row->key_column.value_or(""), "id");
  EXPECT_EQ(rows(kA, fmt::format("SELECT _row_id, text FROM tavro.{} ORDER BY _row_id",
                                 quote_ident(row->table_name))),
            "1|Alpha one,2|Beta,3|Gamma three");

  const std::string id = only_job();
  EXPECT_EQ(job_column(id, "status"), "completed");
  EXPECT_EQ(job_column(id, "execution"), "inline");
  EXPECT_EQ(job_column(id, "kind"), "lexical_index");
  EXPECT_EQ(job_column(id, "tenant_id"), tenant_a().to_string());
  EXPECT_EQ(count(fmt::format("SELECT CAST(attempts AS BIGINT) FROM jobs WHERE job_id = '{}'", id)),
            1);
  EXPECT_EQ(job_column(id, "lease_expires_at"), "NULL");
  EXPECT_EQ(job_column(id, "partial_result"), row->table_name);
  EXPECT_EQ(job_column(id, "acceleration_report"),
            R"({"state":"undetermined","reason":"finalized_without_determination"})");
  auto result = job::JobResult::from_json(job_column(id, "result"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result,
            (job::JobResult{job::TableResult{row->table_name, job::CacheOutcome::computed()}}));

  // A second build is a second job and a second table.
  auto again = local().build_lexical_index(kA, "docs", lexical({"title"}));
  ASSERT_OK(again);
  EXPECT_NE(again->table_name, row->table_name);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 'completed'"), 2);
}

// A GPU asked for on a host without a usable one: the session falls back
// to the CPU and says so once, not once more for every job it runs.
TEST_P(InlineJobsTest, TheDeviceFallbackIsLoggedOncePerSession) {
  if (concurrency::CudaDriver::open()) GTEST_SKIP() << "this host has a CUDA driver";
  config_->gpu.device = 0;
  config_->gpu.require_gpu = false;
  std::ostringstream logs;
  log::set_output(&logs);
  struct Restore {
    ~Restore() { log::set_output(nullptr); }
  } restore;
  ASSERT_NO_FATAL_FAILURE(open());
  add_source("docs", tenant_a());
  for (const char* column : {"title", "body"})
    ASSERT_OK(local().build_lexical_index(kA, "docs", lexical({column})));
  const std::string text = logs.str();
  const std::string warning = "GPU device 0 requested but no CUDA device could be initialized";
  std::size_t seen = 0;
  for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1))
    ++seen;
  EXPECT_EQ(seen, 1u) << text;
  EXPECT_EQ(env_.ai->cuda_device_ordinal(), std::nullopt);
}

TEST_P(InlineJobsTest, FailedRunsEndTheirRowFailedWithTheVerbsError) {
  ASSERT_NO_FATAL_FAILURE(open());
  add_source("docs", tenant_a());
  struct Case {
    const char* name;
    std::function<Result<catalog::ResultTableRow>()> run;
    std::string error;
  };
  const Case cases[] = {
      {"no text column", [&] { return local().build_lexical_index(kA, "docs", lexical({})); },
       "Configuration error: build_lexical_index requires at least one text column"},
      {"unknown column", [&] { return local().build_lexical_index(kA, "docs", lexical({"nope"})); },
       ""},
      // Another tenant's source is no source at all.
      {"source of another tenant",
       [&] { return local().build_lexical_index(kNone, "docs", lexical({"title"})); },
       "source `docs` not found"},
      // An infer job without content columns fails before any model loads.
      {"infer kind",
       [&]() -> Result<catalog::ResultTableRow> {
         job::Infer e;
         e.source_id = "docs";
         e.model_id = "acme/encoder";
         auto r = ai::run_for_request(kA, [&] {
           return run_now_table(env_.ai->compute_context(), "infer", job::ComputeSpec{e});
         });
         if (!r) return fail(std::move(r.error()));
         return catalog::ResultTableRow{};
       },
       "At least one content column is required"},
      {"as-of spine unknown",
       [&] { return local().asof_join(kA, "nothing", "docs", backward_by_k()); },
       "source `nothing` not found"},
  };
  for (const auto& c : cases) {
    const auto before = count("SELECT COUNT(*) FROM jobs");
    auto r = c.run();
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.error.empty()) {
      EXPECT_NE(r.error().display().find(c.error), std::string::npos)
          << c.name << ": " << r.error().display();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), before + 1) << c.name;
    auto failed = text(
        "SELECT error FROM jobs WHERE status = 'failed' AND lease_expires_at IS NULL AND error = "
        "$1",
        r.error().display());
    EXPECT_TRUE(failed.has_value()) << c.name << ": no failed row carries " << r.error().display();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE status = 'ready'"), 0);
}

TEST_P(InlineJobsTest, AsofJoinRunsInlineAndRefusesAmbiguousFacts) {
  ASSERT_NO_FATAL_FAILURE(open());
  add_source("ticks", tenant_a());
  add_source("quotes", tenant_a());
  auto row = local().asof_join(kA, "ticks", "quotes", backward_by_k());
  ASSERT_OK(row);
  EXPECT_EQ(row->kind.name(), "asof_join");
  EXPECT_EQ(row->source_id, "ticks");
  // Two quotes at 8 for 'a': the larger seq wins going backward; a null key
  // never matches.
  EXPECT_EQ(rows(kA, fmt::format("SELECT sid, price, seq FROM tavro.{} ORDER BY sid",
                                 quote_ident(row->table_name))),
            "1|1.75|2,2|2.5|1,3|NULL|NULL,4|NULL|NULL");
  EXPECT_EQ(job_column(only_job(), "status"), "completed");

  auto spec = backward_by_k();
  spec.tie_break = {job::AsofTieBreak::Kind::Error, ""};
  auto refused = local().asof_join(kA, "ticks", "quotes", spec);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TavroError::Kind::AmbiguousAsofMatch);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 'failed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE status = 'ready'"), 1);
}

TEST_P(InlineJobsTest, CancelledMidRunEndsCancelledWithoutAReadyTable) {
  ASSERT_NO_FATAL_FAILURE(open());
  add_source("docs", tenant_a());
  // The cancel arrives after the table was begun and its rows written.
  store::arm_failpoint_call(store::failpoints::kAfterParquetClose, [this] {
    auto cancelled = ai::run_for_request(
        kA, [&] { return catalog::JobsRepo(*env_.catalog).cancel_job(only_job()); });
    EXPECT_TRUE(cancelled.has_value() && *cancelled);
  });
  auto r = local().build_lexical_index(kA, "docs", lexical({"title"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TavroError::Kind::JobCancelled);
  const std::string id = only_job();
  EXPECT_EQ(job_column(id, "status"), "cancelled");
  EXPECT_EQ(job_column(id, "error"),
            fmt::format("job `{}`: cancelled at the executor's request checkpoint", id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE status = 'ready'"), 0);
}

TEST_P(InlineJobsTest, ACompletionThatCannotBeWrittenEndsTheRowFailed) {
  ASSERT_NO_FATAL_FAILURE(open());
  add_source("docs", tenant_a());
  // The catalog refuses every write that would complete a job.
  catalog::CatalogArgs none;
  const std::vector<std::string> refuse =
      GetParam() == Backend::Sqlite
          ? std::vector<std::string>{"CREATE TRIGGER refuse_completion BEFORE UPDATE OF status ON "
                                     "jobs WHEN NEW.status = 'completed' BEGIN SELECT "
                                     "RAISE(ABORT, 'completion refused'); END"}
          : std::vector<std::string>{
                "CREATE FUNCTION refuse_completion() RETURNS trigger LANGUAGE plpgsql AS $f$ "
                "BEGIN RAISE EXCEPTION 'completion refused'; END $f$",
                "CREATE TRIGGER refuse_completion BEFORE UPDATE ON jobs FOR EACH ROW WHEN "
                "(NEW.status = 'completed') EXECUTE FUNCTION refuse_completion()"};
  for (const auto& sql : refuse) {
    ASSERT_OK(
        env_.catalog->transaction(false, catalog::CatalogIsolation::ReadCommitted,
                                  [&](catalog::CatalogConn& c) { return c.execute(sql, none); }));
  }
  auto r = local().build_lexical_index(kA, "docs", lexical({"title"}));
  ASSERT_FALSE(r.has_value());
  const std::string table = text("SELECT table_name FROM result_tables").value_or("?");
  EXPECT_NE(r.error().display().find(table), std::string::npos) << r.error().display();
  const std::string id = only_job();
  EXPECT_EQ(job_column(id, "status"), "failed");
  EXPECT_EQ(job_column(id, "error"), r.error().display());
}

TEST_P(InlineJobsTest, ARunKilledMidWriteIsSettledAndReapedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(open());
  add_source("docs", std::nullopt);
  env_.close();  // the child is this instance's only writer

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(TAVRO_INLINE_JOB_CHILD, TAVRO_INLINE_JOB_CHILD, where().c_str(), artifacts_.c_str(),
          data_.c_str(), "docs", std::string(store::failpoints::kMidUpload).c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  {
    auto c = catalog::open_catalog(*config_);
    ASSERT_OK(c);
    EXPECT_EQ(catalog::testing::scalar_text(*c, "SELECT status FROM jobs"), "running");
    EXPECT_EQ(catalog::testing::scalar_text(*c, "SELECT status FROM result_tables"), "building");
    c->close();
  }
  // Past twice the lease: the dead instance is no longer live, its table's
  // lease has run out.
  std::this_thread::sleep_for(std::chrono::seconds(2 * config_->lease.duration_secs + 2));
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string id = only_job();
  EXPECT_EQ(job_column(id, "status"), "failed");
  EXPECT_EQ(job_column(id, "error"), "inline executor died");
  EXPECT_EQ(job_column(id, "acceleration_report"),
            R"({"state":"undetermined","reason":"inline_executor_died"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE status IN ('ready', 'building')"), 0);
}

TEST_P(InlineJobsTest, ReadersSettleAnInlineJobOnlyOnceItsInstanceIsGone) {
  ASSERT_NO_FATAL_FAILURE(open());
  add_source("docs", std::nullopt);
  ASSERT_OK(local().build_lexical_index(kNone, "docs", lexical({"title"})));
  const std::string id = only_job();
  const auto read = [&] {
    auto row = catalog::JobsRepo(*env_.catalog).get_job(id);
    EXPECT_TRUE(row.has_value() && row->has_value());
    return **row;
  };
  const auto set = [&](const std::string& assignments) {
    catalog::CatalogArgs a;
    a.push(catalog::CatalogValue::text(id));
    ASSERT_OK(env_.catalog->transaction(
        false, catalog::CatalogIsolation::ReadCommitted, [&](catalog::CatalogConn& c) {
          return c.execute(fmt::format("UPDATE jobs SET {} WHERE job_id = $1", assignments), a);
        }));
  };
  // Completed: nothing to settle.
  auto done = settle_job(env_.ai->compute_context(), read());
  ASSERT_OK(done);
  EXPECT_FALSE(done->has_value());
  // Running under this live instance: left running.
  set("status = 'running', acceleration_report = '{\"state\":\"pending\"}'");
  auto live = settle_job(env_.ai->compute_context(), read());
  ASSERT_OK(live);
  EXPECT_FALSE(live->has_value());
  EXPECT_EQ(job_column(id, "status"), "running");
  // Claimed by an instance that never heartbeat here: failed, once.
  set("claimed_by = 'gone'");
  const catalog::JobRow stale = read();
  auto settled = settle_job(env_.ai->compute_context(), stale);
  ASSERT_OK(settled);
  ASSERT_TRUE(settled->has_value());
  EXPECT_EQ((*settled)->status, "failed");
  EXPECT_EQ((*settled)->error.value_or(""), "inline executor died");
  EXPECT_EQ((*settled)->acceleration_report.value_or(""),
            R"({"state":"undetermined","reason":"inline_executor_died"})");
  auto again = settle_job(env_.ai->compute_context(), stale);
  ASSERT_OK(again);
  EXPECT_FALSE(again->has_value());
}

TEST_P(InlineJobsTest, PartialResultIsClearedOnlyByTheCurrentAttemptAndOnlyOnce) {
  ASSERT_NO_FATAL_FAILURE(open());
  add_source("docs", tenant_a());
  auto built = local().build_lexical_index(kA, "docs", lexical({"title"}));
  ASSERT_OK(built);
  const std::string id = only_job();
  // The row as a running attempt holds it.
  catalog::CatalogArgs a;
  a.push(catalog::CatalogValue::text(id));
  ASSERT_OK(env_.catalog->transaction(false, catalog::CatalogIsolation::ReadCommitted,
                                      [&](catalog::CatalogConn& c) {
                                        return c.execute(
                                            "UPDATE jobs SET status = 'running', claimed_by = "
                                            "'me', attempts = 2 WHERE job_id = $1",
                                            a);
                                      }));
  struct Case {
    const char* name;
    catalog::JobLease attempt;
    std::string partial;
    bool cleared;
  };
  const Case cases[] = {
      {"older attempt", {id, "me", 1}, built->table_name, false},
      {"other claimer", {id, "you", 2}, built->table_name, false},
      {"other record", {id, "me", 2}, "other", false},
      {"current attempt", {id, "me", 2}, built->table_name, true},
      {"again", {id, "me", 2}, built->table_name, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clear_partial_result(*env_.catalog, c.attempt, c.partial), c.cleared) << c.name;
  EXPECT_EQ(job_column(id, "partial_result"), "NULL");
}

TEST_P(InlineJobsTest, ImportedVectorsAreCheckedNormalisedAndReadOnlyFromSourceRoots) {
  ASSERT_NO_FATAL_FAILURE(open());
  write_parquet(data_ / "vectors" / "ok.parquet",
                "SELECT * FROM (VALUES ('k1', [3.0, 4.0]::FLOAT[]), ('k2', [0.0, 2.0]::FLOAT[])) "
                "t(_row_id, vector)");
  write_parquet(data_ / "vectors" / "narrow.parquet",
                "SELECT 'k1' AS _row_id, [1.0]::FLOAT[] AS vector");
  write_parquet(data_ / "vectors" / "zero.parquet",
                "SELECT 'k0' AS _row_id, [0.0, 0.0]::FLOAT[] AS vector");
  write_parquet(artifacts_ / "own.parquet",
                "SELECT 'k1' AS _row_id, [1.0, 0.0]::FLOAT[] AS vector");
  write_parquet(dir_.path() / "elsewhere.parquet",
                "SELECT 'k1' AS _row_id, [1.0, 0.0]::FLOAT[] AS vector");
  const auto request = [&](const fs::path& p, std::string key = "id") {
    return ImportEmbeddings{"docs",         "acme/encoder",    p.string(),
                            std::move(key), {"title", "body"}, 2};
  };
  struct Case {
    const char* name;
    ImportEmbeddings q;
    std::string error;
  };
  const Case cases[] = {
      {"outside every root", request(dir_.path() / "elsewhere.parquet"), "not readable"},
      {"the server's own files", request(artifacts_ / "own.parquet"), "not readable"},
      {"a climb out of the root", request(data_ / ".." / "elsewhere.parquet"), "not readable"},
      {"a cloud URL", request("s3://bucket/v.parquet"), "not readable"},
      {"empty key column", request(dir_.path() / "missing.parquet", ""), "an empty key_column"},
      {"narrow vector", request(data_ / "vectors" / "narrow.parquet"), "row 'k1' has width 1"},
      {"zero vector", request(data_ / "vectors" / "zero.parquet"), "row 'k0' has norm 0"},
  };
  for (const auto& c : cases) {
    auto r = local().import_embeddings(kA, c.q);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().display().find(c.error), std::string::npos)
        << c.name << ": " << r.error().display();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables"), 0);

  auto row = local().import_embeddings(kA, request(data_ / "vectors" / "ok.parquet"));
  ASSERT_OK(row);
  EXPECT_EQ(row->status, "ready");
  EXPECT_EQ(row->dimensions.value_or(0), 2);
  EXPECT_EQ(row->text_columns.value_or(""), "title,body");
  // The stored vectors are the normalised ones.
  EXPECT_EQ(rows(kA, fmt::format("SELECT _row_id, vector FROM tavro.{} ORDER BY _row_id",
                                 quote_ident(row->table_name))),
            "k1|[0.6000000238418579, 0.800000011920929],k2|[0, 1]");
}

// A configuration every rule admits.
job::FineTuneConfig admitted_config() {
  return job::testing::minimal_fine_tune_config();
}

job::TrainingSpec fine_tune(std::string base, std::uint32_t world_size = 1) {
  job::FineTune f;
  f.source = "docs";
  f.columns = {"title", "body"};
  f.common.base_model = std::move(base);
  f.common.config = admitted_config();
  f.common.world_size = world_size;
  return job::TrainingSpec{std::move(f)};
}

job::GraphSampleConfig admitted_sampling() {
  job::GraphSampleConfig s;
  s.walk_length = 2;
  s.walks_per_node = 1;
  s.return_p = 1;
  s.in_out_q = 1;
  s.exclude_hops = 1;
  s.min_negatives = 1;
  return s;
}

TEST_P(InlineJobsTest, TrainingSubmissionsQueueTheirOwnJobsAndBaseModels) {
  ASSERT_NO_FATAL_FAILURE(open());
  const ai::RequestContext kB = ai::RequestContext::for_tenant(catalog::testing::tenant_b());
  // Two tenants name one missing base model: each gets its own row and job.
  auto a = local().submit_training_job(kA, fine_tune("acme/base"), "key");
  ASSERT_OK(a);
  auto b = local().submit_training_job(kB, fine_tune("acme/base"), "key");
  ASSERT_OK(b);
  EXPECT_EQ(a->status, "queued");
  EXPECT_EQ(b->status, "queued");
  EXPECT_NE(a->job_id, b->job_id);
  EXPECT_EQ(a->output_model_id, "tavro:fine-tuned:" + a->job_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM models WHERE status = 'registered'"), 2);
  EXPECT_EQ(job_column(a->job_id, "execution"), "queued");
  EXPECT_EQ(job_column(a->job_id, "kind"), "fine_tune");
  EXPECT_EQ(job_column(a->job_id, "model_ref"),
            text("SELECT model_id FROM models WHERE tenant_id = $1", tenant_a().to_string())
                .value_or("?"));

  // A replay answers with the key's job; another spec under the key is refused.
  auto replay = local().submit_training_job(kA, fine_tune("acme/base"), "key");
  ASSERT_OK(replay);
  EXPECT_EQ(replay->job_id, a->job_id);
  EXPECT_EQ(replay->output_model_id, a->output_model_id);
  auto other = local().submit_training_job(kA, fine_tune("acme/other"), "key");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), TavroError::Kind::DefinitionDrift);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 2);

  // A refused spec writes neither a model row nor a job.
  auto refused = local().submit_training_job(kA, fine_tune("acme/third", 0), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Configuration error: world_size must be >= 1 (1 is the single-rank job; 0 has no rank "
            "to run on)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM models"), 3);

  // A configuration a rule refuses is told with the rule's text, before the
  // rank count is looked at, and writes nothing either.
  auto bad = fine_tune("acme/fourth", 0);
  std::get<job::FineTune>(bad.value).common.config.lora_rank = 0;
  auto refused_config = local().submit_training_job(kA, bad, std::nullopt);
  ASSERT_FALSE(refused_config.has_value());
  EXPECT_EQ(refused_config.error().kind(), TavroError::Kind::FineTune);
  EXPECT_EQ(refused_config.error().display(), "Fine-tune error: lora_rank must be > 0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM models"), 3);
}

TEST(TrainingAdmission, WorldSizeRulesInOrder) {
  struct Case {
    std::uint32_t world, serveable;
    bool cached, mine;
    std::string expected;  // empty: admitted
  };
  const Case cases[] = {
      {0, 4, false, false, "world_size must be >= 1"},
      {4, 4, false, false, ""},
      {5, 4, false, false, "world_size = 5 exceeds the serveable world of 4"},
      {1, 1, true, true, ""},
      {2, 2, true, true, "world_size = 2 cannot be combined with GradCache"},
      {2, 2, false, true, "world_size = 2 cannot be combined with hard-negative mining"},
  };
  for (const auto& c : cases) {
    job::TrainingCommon common;
    common.world_size = c.world;
    common.config.cached = c.cached;
    common.config.hard_negatives.mine = c.mine;
    auto st = check_world_size(c.serveable, common);
    if (c.expected.empty()) {
      EXPECT_TRUE(st.has_value()) << c.world << ": " << st.error().display();
    } else {
      ASSERT_FALSE(st.has_value()) << c.world;
      EXPECT_NE(st.error().display().find(c.expected), std::string::npos) << st.error().display();
    }
  }
  auto config = config::TavroConfig::defaults({});
  config.worker.local_ranks = 4;
  config.distributed.max_world_size = 2;
  EXPECT_TRUE(admit_training_spec(config, fine_tune("m", 4)).has_value());
  job::GraphFineTune g;
  g.common.config = admitted_config();
  g.sample_config = admitted_sampling();
  g.sample_config.hard_negatives = 2;
  auto graph = admit_training_spec(config, job::TrainingSpec{g});
  ASSERT_FALSE(graph.has_value());
  EXPECT_EQ(graph.error().kind(), TavroError::Kind::FineTune);
  EXPECT_NE(
      graph.error().display().find("graph hard_negatives must be 0 or 1 for a fine-tune (was 2)"),
      std::string::npos);
}

TEST(TrainingAdmission, EachKindRunsItsChecksBeforeTheRankCount) {
  auto config = config::TavroConfig::defaults({});
  // Every spec below also asks for zero ranks: the configuration's refusal
  // must come first.
  auto ft = fine_tune("m", 0);
  std::get<job::FineTune>(ft.value).common.config.epochs = 0;
  job::GraphFineTune g;
  g.common.config = admitted_config();
  g.common.world_size = 0;
  g.sample_config = admitted_sampling();
  g.sample_config.walk_length = 0;
  job::GraphFineTune g_config = g;
  g_config.common.config.batch_size = 0;
  g_config.sample_config.walk_length = 2;
  job::ContextPredictor cp;
  cp.predictor_spec.head = job::QuantileHead{{0.5, 0.5}};
  job::ContextPredictor cp_ok;
  cp_ok.predictor_spec.context_k = 1;
  cp_ok.predictor_spec.epochs = 1;
  cp_ok.predictor_spec.test_task_fraction = 0.5;
  cp_ok.predictor_spec.min_task_count = 2;
  struct Case {
    job::TrainingSpec spec;
    std::string expected;  // empty: admitted
  };
  const Case cases[] = {
      {ft, "Fine-tune error: epochs must be > 0"},
      {job::TrainingSpec{g}, "Fine-tune error: graph walk_length must be >= 1"},
      {job::TrainingSpec{g_config}, "Fine-tune error: batch_size must be > 0"},
      {job::TrainingSpec{cp}, "Fine-tune error: Quantile levels must be strictly ascending"},
      // No rank rule applies to a context predictor.
      {job::TrainingSpec{cp_ok}, ""},
  };
  for (const auto& c : cases) {
    auto got = admit_training_spec(config, c.spec);
    if (c.expected.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().display();
    } else {
      ASSERT_FALSE(got.has_value()) << c.expected;
      EXPECT_EQ(got.error().display(), c.expected);
    }
  }
}

}  // namespace
}  // namespace tavro::compute
