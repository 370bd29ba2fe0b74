// The fine-tune completions on both backends: the job row, the output model,
// the epoch checkpoints and the retirement change together or not at all;
// a model is written only for the job's own tenant; a reuse picks the newest
// matching published artifact; and a reuse racing a reclaim of that artifact
// never leaves a model pointing at an artifact on its way out.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/overloaded.h"
#include "db/catalog/repo/model_repo.h"
#include "db/catalog/testing/jobs_test_support.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::JobsTest;
using testing::loaded;
using testing::tenant_a;
using testing::tenant_b;

// Anchor lists compared as sets of JSON values.
AnchorMatcher matcher(std::string wanted) {
  return [wanted](std::string_view stored) -> std::expected<bool, std::string> {
    try {
      auto a = nlohmann::json::parse(stored), b = nlohmann::json::parse(wanted);
      if (!a.is_array()) return std::unexpected("input anchors must be a list");
      if (a.size() != b.size()) return false;
      for (const auto& x : a)
        if (std::find(b.begin(), b.end(), x) == b.end()) return false;
      return true;
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
}

ModelRegistrationRequest request(std::string name, std::string prefix, StagingOwner owner) {
  ModelRegistrationRequest r;
  r.spec.name = std::move(name);
  r.spec.model_type = "fine-tuned";
  r.spec.base_model_id = "base";
  r.artifact_prefix = std::move(prefix);
  r.owner = std::move(owner);
  r.identity = ArtifactIdentity{"hash1", R"(["x","y"])"};
  return r;
}

class FineTuneTest : public JobsTest {
 protected:
  ArtifactRepo artifacts() const { return ArtifactRepo(tc()); }
  // Sorted here: the backends' collations differ.
  std::vector<std::string> models() const {
    return sorted(column(
        "SELECT name || ':' || status || ':' || COALESCE(artifact_prefix, '-') FROM models"));
  }
  std::vector<std::string> artifact_states() const {
    return sorted(column("SELECT prefix || ':' || state FROM model_artifacts"));
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // A running fine-tune job of the tenant with its staged bundle and
  // checkpoints; returns its lease.
  JobLease running_job(const std::optional<TenantId>& tenant,
                       const std::vector<std::string>& checkpoints) {
    db::TenantScope scope(tenant);
    const std::string kind = fmt::format("ft{}", n_++);
    queued(kind);
    JobLease l = claim(kind, "w");
    EXPECT_TRUE(artifacts().stage(bundle(l), {l.job_id, static_cast<std::uint32_t>(l.attempts)}));
    for (const auto& ck : checkpoints) EXPECT_TRUE(artifacts().stage(ck, {l.job_id, std::nullopt}));
    return l;
  }
  static std::string bundle(const JobLease& l) { return "s3://b/" + l.job_id + "/out"; }
  int n_ = 0;
};
INSTANTIATE_TEST_SUITE_P(Both, FineTuneTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

TEST_P(FineTuneTest, CompletionRegistersTheModelAndFreeCheckpoints) {
  const std::vector<std::string> cks = {"s3://b/ck/1/epoch_1", "s3://b/ck/1/epoch_2",
                                        "s3://b/ck/1/epoch_3", "s3://b/ck/1/epoch_4"};
  JobLease l = running_job(tenant_a(), cks);
  // "b" is taken in this tenant; the same name elsewhere does not count.
  {
    db::TenantScope scope(tenant_a());
    ASSERT_TRUE(ModelRepo(tc()).register_loaded_model(tenant_a(), loaded("b", "huggingface")));
  }
  ASSERT_TRUE(ModelRepo(tc()).register_loaded_model(tenant_b(), loaded("c", "huggingface")));
  auto done = jobs().finish_job_with_model(l, R"({"kind":"model"})",
                                           request("out", bundle(l), {l.job_id, 1}),
                                           {request("a", cks[0], {l.job_id, std::nullopt}),
                                            request("b", cks[1], {l.job_id, std::nullopt}),
                                            request("c", cks[2], {l.job_id, std::nullopt})},
                                           tenant_a());
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(*done);
  std::vector<std::string> retired;
  for (const auto& loc : **done) retired.push_back(loc.url.text());
  // b was occupied; epoch_4 was never offered.
  EXPECT_EQ(retired, (std::vector<std::string>{cks[1], cks[3]}));
  EXPECT_EQ(col(l.job_id, "status"), "completed");
  EXPECT_EQ(models(), sorted({"a:checkpoint:" + cks[0], "b:registered:-", "c:checkpoint:" + cks[2],
                              "c:registered:-", "out:registered:" + bundle(l)}));
  EXPECT_EQ(artifact_states(),
            sorted({bundle(l) + ":published", cks[0] + ":published", cks[2] + ":published"}));
}

TEST_P(FineTuneTest, AnythingAmissRollsTheWholeCompletionBack) {
  const std::string ck = "s3://b/ck/1/epoch_1";
  JobLease l = running_job(tenant_a(), {ck});
  const auto before_models = models();
  const auto before_artifacts = artifact_states();
  struct Case {
    const char* what;
    JobLease lease;
    ModelRegistrationRequest output;
    std::optional<TenantId> tenant;
    bool error;
  };
  for (const auto& k : std::vector<Case>{
           {"stale attempt",
            {l.job_id, "w", l.attempts - 1},
            request("m", bundle(l), {l.job_id, 1}),
            tenant_a(),
            false},
           {"other claimer",
            {l.job_id, "x", l.attempts},
            request("m", bundle(l), {l.job_id, 1}),
            tenant_a(),
            false},
           {"bundle of another attempt", l, request("m", bundle(l), {l.job_id, 2}), tenant_a(),
            true},
           {"a checkpoint as the bundle", l, request("m", ck, {l.job_id, 1}), tenant_a(), true},
           {"model of another tenant", l, request("m", bundle(l), {l.job_id, 1}), tenant_b(), true},
           {"global model of a tenant's job", l, request("m", bundle(l), {l.job_id, 1}),
            std::nullopt, true},
           {"name spelling an id", l, request("x::m", bundle(l), {l.job_id, 1}), tenant_a(),
            true}}) {
    auto r = jobs().finish_job_with_model(k.lease, "{}", k.output, {}, k.tenant);
    if (k.error) {
      EXPECT_FALSE(r) << k.what;
    } else {
      ASSERT_TRUE(r) << k.what << ": " << r.error().display();
      EXPECT_FALSE(*r) << k.what;
    }
    EXPECT_EQ(col(l.job_id, "status"), "running") << k.what;
    EXPECT_EQ(models(), before_models) << k.what;
    EXPECT_EQ(artifact_states(), before_artifacts) << k.what;
  }
  // The owner guard of the models upsert: a row squatting on the id the
  // job's model would get, owned by another tenant, is never taken over.
  CatalogArgs sq;
  sq.push(CatalogValue::text(model_cache_key(tenant_a(), "m", 1)));
  sq.push(tenant_value(tenant_b()));
  sq.push(CatalogValue::text(testing::kStamp));
  run("INSERT INTO models (model_id, name, model_type, task, backend, version, status, metadata, "
      "tenant_id, created_at, updated_at) VALUES ($1, 'm', 'local', 'text_embedding', 'candle', 1, "
      "'registered', '{}', $2, $3, $3)",
      sq);
  const auto squatted = models();
  auto taken =
      jobs().finish_job_with_model(l, "{}", request("m", bundle(l), {l.job_id, 1}), {}, tenant_a());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "busy: the models row for 'm' was not written");
  EXPECT_EQ(col(l.job_id, "status"), "running");
  EXPECT_EQ(models(), squatted);
  EXPECT_EQ(artifact_states(), before_artifacts);
  run("DELETE FROM models WHERE name = 'm'");

  auto mismatch =
      jobs().finish_job_with_model(l, "{}", request("m", bundle(l), {l.job_id, 1}), {}, tenant_b());
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().is<BackendError::TenantMismatch>()) << mismatch.error().display();
  auto busy =
      jobs().finish_job_with_model(l, "{}", request("m", bundle(l), {l.job_id, 2}), {}, tenant_a());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(),
            fmt::format("busy: model artifact '{}' is not this writer's staged bundle", bundle(l)));
}

TEST_P(FineTuneTest, ReuseTakesTheNewestMatchingPublishedArtifact) {
  JobLease l = running_job(std::nullopt, {"s3://b/ck/1/epoch_1"});
  CatalogArgs t;
  run("INSERT INTO model_artifacts (prefix, state, definition_hash, input_anchors_json, "
      "created_at) VALUES "
      "('s3://b/r1', 'published', 'h', '[\"y\",\"x\"]', '2024-01-01T00:00:00.000000Z'), "
      "('s3://b/r2', 'published', 'h', '[\"x\",\"y\"]', '2024-02-01T00:00:00.000000Z'), "
      "('s3://b/r3', 'published', 'h', '[\"x\",\"y\"]', '2024-02-01T00:00:00.000000Z'), "
      "('s3://b/r4', 'published', 'h', NULL, '2025-01-01T00:00:00.000000Z'), "
      "('s3://b/r5', 'published', 'h', '[\"x\"]', '2025-01-01T00:00:00.000000Z'), "
      "('s3://b/r6', 'staged', 'h', '[\"x\",\"y\"]', '2025-01-01T00:00:00.000000Z')");
  TrainedModelSpec out;
  out.name = "reused";
  out.model_type = "fine-tuned";
  auto builder = [](const storage::StorageUrl& u) -> Result<std::string> {
    return fmt::format(R"({{"kind":"model","artifact":"{}"}})", u.text());
  };
  auto none = jobs().finish_job_with_reused_artifact(l, out, "other-hash", matcher(R"(["x","y"])"),
                                                     std::nullopt, builder);
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<ReuseCompletion::NothingToReuse>(none->value));
  EXPECT_EQ(col(l.job_id, "status"), "running");

  auto failing =
      jobs().finish_job_with_reused_artifact(l, out, "h", matcher(R"(["x","y"])"), std::nullopt,
                                             [](const storage::StorageUrl&) -> Result<std::string> {
                                               return fail(TavroError::other("no result"));
                                             });
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().is<BackendError::Execution>());
  EXPECT_EQ(col(l.job_id, "status"), "running");

  auto stale = jobs().finish_job_with_reused_artifact(
      {l.job_id, "w", l.attempts + 1}, out, "h", matcher(R"(["x","y"])"), std::nullopt, builder);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(std::holds_alternative<ReuseCompletion::NotFinished>(stale->value));

  auto reused = jobs().finish_job_with_reused_artifact(l, out, "h", matcher(R"(["x","y"])"),
                                                       std::nullopt, builder);
  ASSERT_TRUE(reused) << reused.error().display();
  const auto* r = std::get_if<ReuseCompletion::Reused>(&reused->value);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->artifact, "s3://b/r3");
  ASSERT_EQ(r->retired.size(), 1u);
  EXPECT_EQ(col(l.job_id, "result"), R"({"kind":"model","artifact":"s3://b/r3"})");
  EXPECT_EQ(models(), (std::vector<std::string>{"reused:registered:s3://b/r3"}));

  // Unreadable anchors on any candidate fail the lookup.
  JobLease l2 = running_job(std::nullopt, {});
  run("UPDATE model_artifacts SET input_anchors_json = 'not json' WHERE prefix = 's3://b/r1'");
  auto bad = jobs().finish_job_with_reused_artifact(l2, out, "h", matcher(R"(["x","y"])"),
                                                    std::nullopt, builder);
  ASSERT_FALSE(bad);
  const auto* tc = bad.error().as<BackendError::TypeConversion>();
  ASSERT_NE(tc, nullptr) << bad.error().display();
  EXPECT_EQ(tc->column, "input_anchors_json");
}

// The reclaim of a published artifact lands between a reuse's lookup of it
// and its commit. At most one of them may take effect: a model must never end
// up pointing at an artifact that is being reclaimed.
TEST_P(FineTuneTest, ReuseRacingReclaimNeverStrandsAModel) {
  JobLease l = running_job(std::nullopt, {});
  run("INSERT INTO model_artifacts (prefix, state, definition_hash, input_anchors_json, "
      "created_at) VALUES ('s3://b/shared', 'published', 'h', '[]', "
      "'2024-01-01T00:00:00.000000Z')");
  TrainedModelSpec out;
  out.name = "reused";
  out.model_type = "fine-tuned";
  int builds = 0;
  std::optional<Result<ReclaimOutcome>> reclaimed;
  std::jthread reclaimer;
  auto builder = [&](const storage::StorageUrl& u) -> Result<std::string> {
    if (++builds == 1) {
      std::atomic<bool> done{false};
      reclaimer = std::jthread([&] {
        reclaimed = artifacts().reclaim("s3://b/shared", std::nullopt, std::nullopt);
        done = true;
      });
      // On Postgres the reclaim commits while this transaction is open; on
      // SQLite it waits for this transaction's write lock.
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::seconds(postgres() ? 20 : 1);
      while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (postgres()) {
        EXPECT_TRUE(done) << "the reclaim waited for the reuse";
      }
    }
    return fmt::format(R"({{"artifact":"{}"}})", u.text());
  };
  auto r =
      jobs().finish_job_with_reused_artifact(l, out, "h", matcher("[]"), std::nullopt, builder);
  reclaimer.join();
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(reclaimed && *reclaimed);
  const bool model_points = !column(
                                 "SELECT model_id FROM models WHERE artifact_prefix = "
                                 "'s3://b/shared'")
                                 .empty();
  const auto state =
      testing::scalar_text(c(), "SELECT state FROM model_artifacts WHERE prefix = 's3://b/shared'");
  if (postgres()) {
    // The reclaim committed first; the reuse's commit failed, its retry
    // found nothing to reuse, and the job stays to be trained.
    EXPECT_EQ(builds, 1);
    EXPECT_TRUE(std::holds_alternative<ReuseCompletion::NothingToReuse>(r->value));
    EXPECT_TRUE(std::holds_alternative<ReclaimOutcome::Reclaiming>((*reclaimed)->value));
  } else {
    // The write lock orders them: the reuse commits, the reclaim finds the
    // artifact referenced.
    EXPECT_TRUE(std::holds_alternative<ReuseCompletion::Reused>(r->value));
    EXPECT_TRUE(std::holds_alternative<ReclaimOutcome::Referenced>((*reclaimed)->value));
  }
  EXPECT_FALSE(model_points && state == "reclaiming")
      << "a models row points at an artifact being reclaimed";
  EXPECT_EQ(col(l.job_id, "status"), model_points ? "completed" : "running");
}

}  // namespace
}  // namespace tavro::catalog
