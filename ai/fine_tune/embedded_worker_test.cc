// The claim loop in-process on both catalogs: queued jobs of several
// tenants claimed and run in their own tenant, a training job settled as
// not available, the `workers` row through warming, claiming and drain, a
// failed row write that reverts the registration cell, a claim that lands
// after RELEASE handed back unrun, and the one loop per session guard.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "ai/compute/testing/inline_job_env.h"
#include "ai/fine_tune/artifact_cleanup.h"
#include "ai/fine_tune/compute_claim.h"
#include "ai/fine_tune/embedded_worker.h"
#include "ai/job/job_result.h"
#include "ai/job/job_spec.h"
#include "base/quoting.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/source_repo.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/store/artifact/artifact_store.h"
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
  return compute::testing::lexical_job_spec(std::move(source));
}
job::JobSpec asof_spec() {
  return compute::testing::asof_job_spec();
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
    // An aborted loop's run ends on its own, soon after its stop.
    EXPECT_TRUE(eventually([&] { return active_.load() == 0; }));
    env_.close();
  }

  void add_source(const std::string& id, const std::optional<TenantId>& owner) {
    ASSERT_OK(compute::testing::add_file_source(*env_.catalog, data_, id, owner));
  }

  // Queues a job in the tenant's scope, as a client's submission leaves it.
  std::string queue(const std::optional<TenantId>& tenant, const job::JobSpec& spec) {
    db::TenantScope scope(tenant);
    auto id = catalog::JobsRepo(*env_.catalog)
                  .submit_job(
                      compute::testing::queued_submission(fmt::format("job-{}", ++queued_), spec));
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  WorkerParts parts() const {
    return WorkerParts{
        env_.ai->compute_context(), env_.ai->worker_control(), DeviceKind::Cpu, {}, run_spec_};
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

  void exec(const std::string& sql, const std::string& arg = {}) const {
    catalog::CatalogArgs a;
    if (!arg.empty()) a.push(catalog::CatalogValue::text(arg));
    catalog::testing::exec(*env_.catalog, sql, a);
  }
  // Puts a finished job back in the queue as a dead attempt leaves it,
  // naming `partial` as the table that attempt began.
  void requeue(const std::string& id, const std::string& partial) const {
    exec(fmt::format("UPDATE jobs SET status = 'queued', claimed_by = NULL, result = NULL, "
                     "error = NULL, lease_expires_at = NULL, partial_result = '{}' "
                     "WHERE job_id = $1",
                     partial),
         id);
  }
  std::string result_table(const std::string& id) const {
    auto result = job::JobResult::from_json(job_column(id, "result"));
    if (!result) return "none";
    return std::get<job::TableResult>(result->value).table;
  }
  // Claims the next job as this instance.
  void claim(catalog::JobRow& out) const {
    auto settings = ClaimLoopSettings::from_config(*config_, env_.ai->instance_id());
    ASSERT_OK(settings);
    auto row = catalog::JobsRepo(*env_.catalog)
                   .claim_next(settings->worker_id, settings->kinds, catalog::Duration::seconds(3));
    ASSERT_OK(row);
    ASSERT_TRUE(*row);
    out = std::move(**row);
  }
  // Runs a claimed row here, to its end, as a loop spawned under the epoch
  // (by default the current one) would.
  void run(const catalog::JobRow& row, std::optional<std::uint64_t> epoch = std::nullopt) {
    auto control = env_.ai->worker_control();
    ClaimLoopShared shared(control, epoch.value_or(control->release_epoch.load()));
    auto settings = ClaimLoopSettings::from_config(*config_, env_.ai->instance_id());
    ASSERT_OK(settings);
    auto guard = enter_claiming(control);
    ASSERT_TRUE(guard);
    run_claimed_job(parts(), *settings, shared, row);
  }
  void claim_and_run() {
    catalog::JobRow row;
    ASSERT_NO_FATAL_FAILURE(claim(row));
    ASSERT_NO_FATAL_FAILURE(run(row));
  }
  std::int64_t count(const std::string& sql) const {
    return catalog::testing::scalar_int(*env_.catalog, sql);
  }

  // A training run that waits on its stop flag (at most a minute), counting
  // its starts and noting whether it saw the stop.
  void wait_on_stop() {
    run_spec_ = [this](const TrainingAttempt& attempt) -> Result<TrainingRunOutcome> {
      ++active_;
      ++runs_;
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!attempt.flags.stop->load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
      saw_stop_ = attempt.flags.stop->load();
      --active_;
      return TrainingRunOutcome{TrainingRunOutcome::Cancelled{}};
    };
  }
  std::atomic<int> runs_ = 0;
  std::atomic<bool> saw_stop_ = false;
  std::atomic<int> active_ = 0;

  tavro::testing::TempDir dir_{"tavro-worker"};
  fs::path data_ = dir_.path() / "data";
  catalog::testing::CatalogPlace place_{GetParam()};
  std::shared_ptr<config::TavroConfig> config_;
  compute::testing::InlineJobEnv env_;
  std::unique_ptr<EmbeddedWorker> worker_;
  RunSpec run_spec_;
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
  worker_->begin_drain();
  auto stopped = worker_->stop_training_worker();
  ASSERT_OK(stopped);
  EXPECT_FALSE(*stopped);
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
  const std::uint64_t epoch = control->release_epoch.load();
  catalog::JobRow row;
  ASSERT_NO_FATAL_FAILURE(claim(row));
  control->release_epoch.fetch_add(1);
  ASSERT_NO_FATAL_FAILURE(run(row, epoch));
  // The lease is handed back; the next reclaim puts the job back in the
  // queue for any worker.
  EXPECT_EQ(job_column(id, "lease_expires_at"), "NULL");
  EXPECT_EQ(job_column(id, "CAST(releases AS TEXT)"), "1");
  EXPECT_EQ(job_column(id, "result"), "NULL");
  ASSERT_OK(catalog::JobsRepo(*env_.catalog).reclaim_expired_jobs(catalog::Duration::seconds(3)));
  EXPECT_EQ(job_column(id, "status"), "queued");
  EXPECT_EQ(catalog::testing::scalar_int(*env_.catalog, "SELECT COUNT(*) FROM result_tables"), 0);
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

// A later attempt of a job whose earlier attempt left a table behind: a
// finished table is adopted without a rerun, one still building under a live
// lease makes the attempt back off without a write, a dead writer's table is
// taken over under a reclaim writer id and failed before the rerun, and a
// table that is gone is forgotten.
TEST_P(EmbeddedWorkerTest, ALaterAttemptAdoptsBacksOffOrTakesOverThePartialResult) {
  add_source("docs", std::nullopt);
  const std::string id = queue(std::nullopt, lexical_spec("docs"));
  ASSERT_NO_FATAL_FAILURE(claim_and_run());
  ASSERT_EQ(job_column(id, "status"), "completed") << job_column(id, "error");
  const std::string first = result_table(id);
  const auto tables = count("SELECT COUNT(*) FROM result_tables");

  // Finished before the kill: adopted, nothing produced again.
  requeue(id, first);
  ASSERT_NO_FATAL_FAILURE(claim_and_run());
  EXPECT_EQ(job_column(id, "status"), "completed") << job_column(id, "error");
  EXPECT_EQ(job_column(id, "CAST(attempts AS TEXT)"), "2");
  EXPECT_EQ(result_table(id), first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables"), tables);

  // A live writer still builds it: this attempt backs off and writes nothing.
  exec(
      "UPDATE result_tables SET status = 'building', writer_id = 'live-writer', "
      "lease_expires_at = '2999-01-01T00:00:00.000000Z' WHERE table_name = $1",
      first);
  requeue(id, first);
  ASSERT_NO_FATAL_FAILURE(claim_and_run());
  EXPECT_EQ(job_column(id, "status"), "running");
  EXPECT_EQ(job_column(id, "result"), "NULL");
  EXPECT_EQ(job_column(id, "partial_result"), first);
  EXPECT_EQ(
      text("SELECT status || ' ' || writer_id FROM result_tables WHERE table_name = $1", first),
      "building live-writer");

  // The writer died: its table is taken over under a reclaim writer id,
  // failed and discarded, and the job runs anew under the same name.
  exec(
      "UPDATE result_tables SET lease_expires_at = '2000-01-01T00:00:00.000000Z' "
      "WHERE table_name = $1",
      first);
  requeue(id, first);
  catalog::JobRow row;
  ASSERT_NO_FATAL_FAILURE(claim(row));
  auto decision = dispatch_partial_result(env_.ai->compute_context(), row, env_.ai->instance_id());
  ASSERT_OK(decision);
  const auto* anew = std::get_if<PartialResultDecision::MaterializeAnew>(&decision->value);
  ASSERT_TRUE(anew);
  ASSERT_TRUE(anew->took_over_as);
  EXPECT_TRUE(std::regex_match(
      *anew->took_over_as,
      std::regex(env_.ai->instance_id() +
                 "/reclaim-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *anew->took_over_as;
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables"), tables - 1);
  EXPECT_EQ(job_column(id, "partial_result"), "NULL");
  ASSERT_NO_FATAL_FAILURE(run(row));
  EXPECT_EQ(job_column(id, "status"), "completed") << job_column(id, "error");
  EXPECT_EQ(result_table(id), first);
  EXPECT_EQ(text("SELECT status FROM result_tables WHERE table_name = $1", first), "ready");

  // A partial result that names nothing any more is forgotten.
  exec("DELETE FROM result_tables WHERE table_name = $1", first);
  requeue(id, first);
  ASSERT_NO_FATAL_FAILURE(claim_and_run());
  EXPECT_EQ(job_column(id, "status"), "completed") << job_column(id, "error");
  EXPECT_EQ(job_column(id, "CAST(attempts AS TEXT)"), "5");
}

// A training attempt whose run waits on its stop flag: a CancelJob made
// while it runs is seen at the watcher's next poll, one heartbeat later, and
// the job is recorded cancelled with its own id in the text.
TEST_P(EmbeddedWorkerTest, ACancelRequestReachesTheRunWithinOneHeartbeat) {
  wait_on_stop();
  const std::string id = queue(tenant_a(), fine_tune_spec());
  ASSERT_NO_FATAL_FAILURE(spawn());
  ASSERT_TRUE(eventually([&] { return runs_.load() == 1; }));
  EXPECT_EQ(job_column(id, "status"), "running");

  const auto asked = std::chrono::steady_clock::now();
  {
    db::TenantScope scope(tenant_a());
    auto cancelled = catalog::JobsRepo(*env_.catalog).cancel_job(id);
    ASSERT_OK(cancelled);
    EXPECT_TRUE(*cancelled);
  }
  ASSERT_TRUE(eventually([&] { return terminal(id); }));
  // One heartbeat (1 s) for the poll, the rest for the reads and the write.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  EXPECT_EQ(job_column(id, "status"), "cancelled");
  EXPECT_EQ(job_column(id, "error"),
            fmt::format("job `{}`: cancelled at the executor's request checkpoint", id));
  EXPECT_EQ(job_column(id, "acceleration_report"),
            R"({"state":"undetermined","reason":"failed_before_probe"})");
  EXPECT_EQ(job_column(id, "lease_expires_at"), "NULL");
}

// RELEASE while a claimed training attempt runs: the loop is aborted at once
// (the attempt sees its stop flag), the job's lease goes back with one more
// release, the row goes and the session may spawn a successor. Idle, the
// loop ends by itself within the heartbeat.
TEST_P(EmbeddedWorkerTest, ReleaseHandsTheLeaseBackAndStopsTheLoop) {
  wait_on_stop();
  const std::string id = queue(std::nullopt, fine_tune_spec());
  ASSERT_NO_FATAL_FAILURE(spawn());
  ASSERT_TRUE(eventually([&] { return runs_.load() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  const WorkerReleaseReport report = worker_->release_and_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(report.confirmed());
  ASSERT_TRUE(report.holds);
  EXPECT_EQ(report.holds->released, 1u);
  EXPECT_EQ(report.loop_state, LoopState::Aborted);
  EXPECT_TRUE(report.stop_witnessed);
  EXPECT_TRUE(eventually([&] { return saw_stop_.load(); }));
  EXPECT_EQ(job_column(id, "status"), "running");
  EXPECT_EQ(job_column(id, "lease_expires_at"), "NULL");
  EXPECT_EQ(job_column(id, "CAST(releases AS TEXT)"), "1");
  EXPECT_EQ(worker_state(), "none");

  // The released job goes back to the queue and a successor runs it.
  ASSERT_OK(catalog::JobsRepo(*env_.catalog).reclaim_expired_jobs(catalog::Duration::seconds(3)));
  EXPECT_EQ(job_column(id, "status"), "queued");
  worker_.reset();
  run_spec_ = {};
  ASSERT_NO_FATAL_FAILURE(spawn());
  ASSERT_TRUE(eventually([&] { return terminal(id); }));
  EXPECT_EQ(job_column(id, "CAST(attempts AS TEXT)"), "2");

  // Idle: the loop ends within the heartbeat and its stop is seen.
  const WorkerReleaseReport idle = worker_->release_and_stop();
  EXPECT_TRUE(idle.confirmed());
  EXPECT_EQ(idle.loop_state, LoopState::Stopped);
  EXPECT_EQ(worker_->loop_slot().tag(), LoopHandleSlot::Tag::Taken);
}

// A stop that took the loop's handle and was dropped before the loop ended
// gives the handle back; the next RELEASE aborts the loop at once. DRAIN
// with nothing to take does nothing.
TEST_P(EmbeddedWorkerTest, AReturnedHandleIsAbortedAtOnceByRelease) {
  wait_on_stop();
  queue(std::nullopt, fine_tune_spec());
  ASSERT_NO_FATAL_FAILURE(spawn());
  ASSERT_TRUE(eventually([&] { return runs_.load() == 1; }));
  {
    auto taken = worker_->loop_slot().take();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->from_returned());
    EXPECT_FALSE(worker_->loop_slot().take());
  }
  EXPECT_EQ(worker_->loop_slot().tag(), LoopHandleSlot::Tag::Returned);
  const WorkerReleaseReport report = worker_->release_and_stop();
  EXPECT_TRUE(report.stop_witnessed);
  EXPECT_EQ(report.loop_state, LoopState::Aborted);
  EXPECT_EQ(worker_->loop_slot().tag(), LoopHandleSlot::Tag::Taken);
  auto again = worker_->stop_training_worker();
  ASSERT_OK(again);
  EXPECT_TRUE(*again);
  // The session's slot is free while the aborted loop may still unwind.
  auto successor = EmbeddedWorker::spawn(parts());
  ASSERT_OK(successor);
}

// An ended attempt's clean-up: its staged artifacts are reclaimed except one
// a model still references; its retired checkpoints' objects are deleted,
// and one that cannot be is passed over without stopping the others.
TEST_P(EmbeddedWorkerTest, AnEndedAttemptReclaimsItsUnpublishedArtifactsAndRetiredCheckpoints) {
  const auto& store = *env_.ai->store();
  const std::string root = store.root_text() + "/models";
  auto stage = [&](const std::string& name, const catalog::StagingOwner& owner) {
    auto url = store::stage_artifact_bundle(root, store.catalog(), {"job-9", name}, owner,
                                            {{"weights.bin", "w"}, {"config.json", "{}"}},
                                            store.registry());
    EXPECT_TRUE(url) << (url ? "" : url.error().display());
    return url.value();
  };
  const catalog::StagingOwner attempt{"job-9", 2};
  const auto loose = stage("a", attempt);
  const auto kept = stage("b", attempt);
  const auto other_attempt = stage("c", catalog::StagingOwner{"job-9", 1});
  exec(fmt::format("INSERT INTO models (model_id, name, model_type, task, backend, version, "
                   "status, metadata, artifact_prefix, created_at, updated_at) VALUES ('m', 'm', "
                   "'fine-tuned', 'text_embedding', 'candle', 1, 'registered', '{{}}', $1, "
                   "'2024-01-02T03:04:05.000000Z', '2024-01-02T03:04:05.000000Z')"),
       kept.text());
  reclaim_unpublished_artifacts(store, "job-9", env_.ai->instance_id(), 2);
  auto state = [&](const storage::StorageUrl& prefix) {
    return text("SELECT state FROM model_artifacts WHERE prefix = $1", prefix.text())
        .value_or("none");
  };
  EXPECT_EQ(state(loose), "none");
  EXPECT_EQ(state(kept), "staged");
  EXPECT_EQ(state(other_attempt), "staged");
  auto present = [&](const storage::StorageUrl& prefix) {
    auto handle = storage::ObjectStoreHandle::resolve(store.registry(), prefix).value();
    return handle.head(*prefix.object_path() + "/manifest.json").value();
  };
  EXPECT_FALSE(present(loose));
  EXPECT_TRUE(present(kept));

  // Two retired checkpoints and one whose location the store cannot delete.
  const auto first = stage("ckpt-1", catalog::StagingOwner{"job-9", std::nullopt});
  const auto second = stage("ckpt-2", catalog::StagingOwner{"job-9", std::nullopt});
  std::vector<catalog::ArtifactLocation> retired;
  for (const auto* url : {&first, &first, &second}) {
    auto l = catalog::artifact_prefix_url(*url);
    ASSERT_TRUE(l);
    retired.push_back(*l);
  }
  retired[1].url = storage::StorageUrl::parse("s3://no-such-bucket/models/x").value();
  retire_job_checkpoints(store, retired, "job-9");
  EXPECT_FALSE(present(first));
  EXPECT_FALSE(present(second));
}

}  // namespace
}  // namespace tavro::worker
