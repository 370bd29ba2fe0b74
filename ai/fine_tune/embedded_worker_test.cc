// The claim loop in-process on both catalogs: queued jobs of several
// tenants claimed and run in their own tenant, a training job settled as
// not available, the `workers` row through warming, claiming and drain, a
// failed row write that reverts the registration cell, a claim that lands
// after RELEASE handed back unrun, and the one loop per session guard.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "ai/compute/testing/inline_job_env.h"
#include "ai/fine_tune/embedded_worker.h"
#include "ai/job/job_result.h"
#include "ai/job/job_spec.h"
#include "base/quoting.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/source_repo.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/engine/engine.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using catalog::testing::Backend;
using catalog::testing::tenant_a;
using catalog::testing::tenant_b;

void write_parquet(const fs::path& path, const std::string& query) {
  ASSERT_OK(compute::testing::write_parquet(path, query));
}

job::JobSpec lexical_spec(std::string source) {
  job::BuildLexicalIndex p;
  p.columns = {"title"};
  p.key_column = "id";
  return job::JobSpec::of(job::ComputeSpec{job::LexicalIndex{std::move(source), std::move(p)}});
}

job::JobSpec asof_spec() {
  job::AsofJoinSpec spec;
  spec.left = {{"k"}, "ts"};
  spec.right = {{"k"}, "ts"};
  spec.tie_break = {job::AsofTieBreak::Kind::ByColumnDesc, "seq"};
  return job::JobSpec::of(job::ComputeSpec{job::AsofJoin{"ticks", "quotes", std::move(spec)}});
}

job::JobSpec fine_tune_spec() {
  job::FineTune f;
  f.source = "docs";
  f.columns = {"title"};
  f.common.base_model = "base-model";
  f.common.world_size = 1;
  return job::JobSpec::of(job::TrainingSpec{std::move(f)});
}

class EmbeddedWorkerTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    write_parquet(data_ / "docs" / "d.parquet",
                  "SELECT * FROM (VALUES (1::BIGINT, 'Alpha'), (2, 'Beta')) t(id, title)");
    write_parquet(data_ / "ticks" / "t.parquet",
                  "SELECT * FROM (VALUES ('a', 10::BIGINT, 1::BIGINT)) t(k, ts, sid)");
    write_parquet(data_ / "quotes" / "q.parquet",
                  "SELECT * FROM (VALUES ('a', 8::BIGINT, 1.5::DOUBLE, 1::BIGINT)) "
                  "t(k, ts, price, seq)");
    const std::string where = GetParam() == Backend::Sqlite ? place_.sqlite_path() : place_.url();
    config_ = compute::testing::inline_job_config(where, dir_.path() / "artifacts", data_);
    // Long enough that a test seeing the loop end or claim in time shows
    // a wake-up, not a poll.
    config_->worker.idle_poll_secs = 30;
    ASSERT_OK(compute::testing::open_inline_job_env(config_, env_));
  }
  void TearDown() override {
    worker_.reset();
    env_.close();
  }

  void add_source(const std::string& id, const std::optional<TenantId>& owner) {
    ASSERT_OK(compute::testing::add_file_source(*env_.catalog, data_, id, owner));
  }

  // Queues a job in the tenant's scope, as a client's submission leaves it.
  std::string queue(const std::optional<TenantId>& tenant, const job::JobSpec& spec) {
    db::TenantScope scope(tenant);
    catalog::JobSubmission s;
    s.job_id = fmt::format("job-{}", ++queued_);
    s.kind = std::string(spec.kind());
    s.execution = catalog::JobExecution::Queued;
    s.spec = spec.to_json().value();
    auto id = catalog::JobsRepo(*env_.catalog).submit_job(s);
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  WorkerParts parts() const {
    return WorkerParts{env_.ai->compute_context(), env_.ai->worker_control(), DeviceKind::Cpu, {}};
  }
  void spawn() {
    auto w = EmbeddedWorker::spawn(parts());
    ASSERT_OK(w);
    worker_ = std::move(*w);
  }

  std::optional<std::string> text(const std::string& sql, const std::string& arg = {}) const {
    catalog::CatalogArgs a;
    if (!arg.empty()) a.push(catalog::CatalogValue::text(arg));
    return catalog::testing::scalar_text(*env_.catalog, sql, a);
  }
  std::string job_column(const std::string& id, const std::string& column) const {
    return text(fmt::format("SELECT {} AS v FROM jobs WHERE job_id = $1", column), id)
        .value_or("NULL");
  }
  std::string worker_state() const {
    return text("SELECT state FROM workers WHERE instance_id = $1", env_.ai->instance_id())
        .value_or("none");
  }
  // Waits, with a deadline, until pred holds.
  template <typename P>
  bool eventually(P pred, std::chrono::seconds within = 60s) const {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
  bool terminal(const std::string& id) const {
    const auto s = job_column(id, "status");
    return s == "completed" || s == "failed" || s == "cancelled";
  }
  std::string rows(const std::optional<TenantId>& tenant, const std::string& sql) const {
    auto ctx = tenant ? ai::RequestContext::for_tenant(*tenant) : ai::RequestContext::no_tenant();
    auto batches = env_.ai->execute_statement(ctx, sql);
    if (!batches) return "ERROR";
    std::string out;
    for (const auto& b : *batches)
      for (std::int64_t r = 0; r < b.num_rows(); ++r)
        out += (out.empty() ? "" : ",") + b.column(0).value_to_string(r);
    return out;
  }

  tavro::testing::TempDir dir_{"tavro-worker"};
  fs::path data_ = dir_.path() / "data";
  catalog::testing::CatalogPlace place_{GetParam()};
  std::shared_ptr<config::TavroConfig> config_;
  compute::testing::InlineJobEnv env_;
  std::unique_ptr<EmbeddedWorker> worker_;
  int queued_ = 0;
};
INSTANTIATE_TEST_SUITE_P(Both, EmbeddedWorkerTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(EmbeddedWorkerTest, QueuedJobsRunOnceEachInTheirRowsTenant) {
  add_source("docs", tenant_a());
  add_source("ticks", std::nullopt);
  add_source("quotes", std::nullopt);
  const std::string lexical = queue(tenant_a(), lexical_spec("docs"));
  const std::string asof = queue(std::nullopt, asof_spec());
  const std::string training = queue(tenant_b(), fine_tune_spec());
  // B cannot see A's source: its job fails in B's scope, not in A's.
  const std::string foreign = queue(tenant_b(), lexical_spec("docs"));

  ASSERT_NO_FATAL_FAILURE(spawn());
  for (const auto& id : {lexical, asof, training, foreign})
    ASSERT_TRUE(eventually([&] { return terminal(id); })) << id << " " << job_column(id, "status");

  EXPECT_EQ(job_column(lexical, "status"), "completed") << job_column(lexical, "error");
  EXPECT_EQ(job_column(asof, "status"), "completed") << job_column(asof, "error");
  for (const auto& id : {lexical, asof, training, foreign}) {
    EXPECT_EQ(job_column(id, "CAST(attempts AS TEXT)"), "1") << id;
    EXPECT_EQ(job_column(id, "claimed_by"), env_.ai->instance_id()) << id;
    EXPECT_EQ(job_column(id, "lease_expires_at"), "NULL") << id;
  }

  auto result = job::JobResult::from_json(job_column(lexical, "result"));
  ASSERT_TRUE(result.has_value());
  const std::string table = std::get<job::TableResult>(result->value).table;
  const std::string sql =
      fmt::format("SELECT _row_id FROM tavro.{} ORDER BY _row_id", quote_ident(table));
  EXPECT_EQ(rows(tenant_a(), sql), "1,2");
  EXPECT_EQ(rows(tenant_b(), sql), "ERROR");
  EXPECT_EQ(rows(std::nullopt, sql), "ERROR");
  EXPECT_EQ(text("SELECT tenant_id FROM result_tables WHERE table_name = $1", table).value_or(""),
            tenant_a().to_string());

  EXPECT_EQ(job_column(training, "status"), "failed");
  EXPECT_NE(job_column(training, "error")
                .find("training job kind 'fine_tune' is not available in this build"),
            std::string::npos)
      << job_column(training, "error");
  EXPECT_EQ(job_column(foreign, "status"), "failed");

  EXPECT_EQ(worker_state(), "claiming");
  EXPECT_EQ(text("SELECT kinds FROM workers").value_or(""), worker_->settings().kinds_text());
  EXPECT_EQ(text("SELECT devices FROM workers").value_or(""), R"([{"kind":"cpu","ordinal":0}])");
  EXPECT_EQ(worker_->state(), LoopState::Running);
}

TEST_P(EmbeddedWorkerTest, DrainEndsTheLoopAndDeletesTheRowAndASecondLoopIsRefused) {
  ASSERT_NO_FATAL_FAILURE(spawn());
  ASSERT_TRUE(eventually([&] { return worker_state() == "claiming"; }));
  auto second = EmbeddedWorker::spawn(parts());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().display().find(env_.ai->instance_id()), std::string::npos);

  // The loop idles for 30 s; the drain wakes it at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(worker_->drain_and_stop(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(worker_->state(), LoopState::Stopped);
  EXPECT_TRUE(worker_->shared()->exited.is_set());
  EXPECT_EQ(worker_state(), "none");
  EXPECT_EQ(env_.ai->worker_control()->host_stop.value(), StopSignal::kDrain);

  // A queued job waits for the next loop.
  add_source("docs", std::nullopt);
  const std::string id = queue(std::nullopt, lexical_spec("docs"));
  worker_.reset();
  ASSERT_NO_FATAL_FAILURE(spawn());
  EXPECT_EQ(worker_->loop_id(), 3u);
  ASSERT_TRUE(eventually([&] { return terminal(id); }));
  EXPECT_EQ(job_column(id, "status"), "completed");
}

TEST_P(EmbeddedWorkerTest, AClaimLandingAfterReleaseIsHandedBackUnrun) {
  add_source("docs", std::nullopt);
  const std::string id = queue(std::nullopt, lexical_spec("docs"));
  auto control = env_.ai->worker_control();
  ClaimLoopShared shared(control, control->release_epoch.load());
  auto settings = ClaimLoopSettings::from_config(*config_, env_.ai->instance_id());
  ASSERT_OK(settings);
  auto guard = enter_claiming(control);
  ASSERT_TRUE(guard);
  auto row = catalog::JobsRepo(*env_.catalog)
                 .claim_next(settings->worker_id, settings->kinds, catalog::Duration::seconds(3));
  ASSERT_OK(row);
  ASSERT_TRUE(*row);
  control->release_epoch.fetch_add(1);
  run_claimed_job(parts(), *settings, shared, **row);
  // The lease is handed back; the next reclaim puts the job back in the
  // queue for any worker.
  EXPECT_EQ(job_column(id, "lease_expires_at"), "NULL");
  EXPECT_EQ(job_column(id, "CAST(releases AS TEXT)"), "1");
  EXPECT_EQ(job_column(id, "result"), "NULL");
  ASSERT_OK(catalog::JobsRepo(*env_.catalog).reclaim_expired_jobs(catalog::Duration::seconds(3)));
  EXPECT_EQ(job_column(id, "status"), "queued");
  EXPECT_EQ(catalog::testing::scalar_int(*env_.catalog, "SELECT COUNT(*) FROM result_tables"), 0);
  EXPECT_EQ(control->current(), ClaimLoopState{ClaimLoopState::Claiming{}});
}

TEST_P(EmbeddedWorkerTest, AFailedRowWriteRevertsTheRegistrationCell) {
  auto& registry = *env_.ai->worker_control()->instance;
  const catalog::WorkerRegistrationValue warming{
      env_.ai->instance_id(), "lexical_index", {}, catalog::WorkerState::Warming};
  EXPECT_TRUE(write_worker_row(warming, *env_.catalog, registry, "warming"));
  EXPECT_EQ(worker_state(), "warming");

  auto closed = catalog::open_catalog(*config_);
  ASSERT_OK(closed);
  closed->close();
  auto claiming = warming;
  claiming.state = catalog::WorkerState::Claiming;
  EXPECT_FALSE(write_worker_row(claiming, *closed, registry, "claiming"));
  auto held = registry.worker->snapshot();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->state, catalog::WorkerState::Warming);
  EXPECT_EQ(worker_state(), "warming");

  // From an empty cell, a failed write leaves it empty.
  registry.worker->take(std::nullopt);
  EXPECT_FALSE(write_worker_row(claiming, *closed, registry, "claiming"));
  EXPECT_FALSE(registry.worker->snapshot());
}

}  // namespace
}  // namespace tavro::worker
