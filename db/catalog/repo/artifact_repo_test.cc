// The model artifact repository on both backends: staging by one owner,
// the owner's listing, the epoch-checkpoint listing, and the reclaim guard
// with its adoption of orphan prefixes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "db/catalog/repo/artifact_repo.h"
#include "db/catalog/repo/job_checkpoints.h"
#include "db/catalog/testing/jobs_test_support.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::JobsTest;
using testing::tenant_a;
using testing::tenant_b;

class ArtifactRepoTest : public JobsTest {
 protected:
  ArtifactRepo artifacts() const { return ArtifactRepo(tc()); }
  std::optional<std::string> state(const std::string& prefix) const {
    CatalogArgs a;
    a.push(CatalogValue::text(prefix));
    return testing::scalar_text(c(), "SELECT state FROM model_artifacts WHERE prefix = $1", a);
  }
  static std::string outcome(const Result<ReclaimOutcome>& r) {
    if (!r) return "error: " + r.error().display();
    return std::visit(overloaded{[](const ReclaimOutcome::Reclaiming&) { return "Reclaiming"; },
                                 [](const ReclaimOutcome::Referenced&) { return "Referenced"; },
                                 [](const ReclaimOutcome::StillStaging&) { return "StillStaging"; },
                                 [](const ReclaimOutcome::Missing&) { return "Missing"; }},
                      r->value);
  }
};
INSTANTIATE_TEST_SUITE_P(Both, ArtifactRepoTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

TEST_P(ArtifactRepoTest, StagingBelongsToOneOwner) {
  const StagingOwner a1{"job1", 1}, a2{"job1", 2}, job_alone{"job1", std::nullopt};
  const std::string p = "s3://bucket/art/p1";
  {
    db::TenantScope scope(tenant_a());
    ASSERT_TRUE(artifacts().stage(p, a1));
  }
  auto row = *artifacts().get(p);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, ArtifactState::Staged);
  EXPECT_EQ(row->tenant, tenant_a());
  EXPECT_EQ(row->staging->attempt, 1u);
  const std::string created = row->created_at;
  EXPECT_TRUE(parse_catalog_timestamp(created));
  ASSERT_TRUE(artifacts().stage(p, a1));  // again by its owner
  EXPECT_EQ((*artifacts().get(p))->created_at, created);

  const std::string refused = fmt::format(
      "Catalog error: cannot stage model artifact '{}': the prefix is already held by another "
      "writer or is no longer staged",
      p);
  for (const auto& other : {a2, job_alone, StagingOwner{"job2", 1}}) {
    auto r = artifacts().stage(p, other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), refused);
  }
  run(fmt::format("UPDATE model_artifacts SET state = 'published' WHERE prefix = '{}'", p));
  EXPECT_FALSE(artifacts().stage(p, a1));
  // The other form of the same job, the reverse way.
  ASSERT_TRUE(artifacts().stage("s3://bucket/ck/1/epoch_1", job_alone));
  EXPECT_FALSE(artifacts().stage("s3://bucket/ck/1/epoch_1", a1));
}

TEST_P(ArtifactRepoTest, ListingsAndCheckpoints) {
  const StagingOwner alone{"ft", std::nullopt}, attempt{"ft", 2};
  EXPECT_TRUE(artifacts().list_staged(alone)->empty());
  for (const char* p : {"s3://b/ck/2/epoch_3", "s3://b/ck/1/epoch_9/", "s3://b/ck/2/epoch_1"})
    ASSERT_TRUE(artifacts().stage(p, alone));
  ASSERT_TRUE(artifacts().stage("s3://b/out/2", attempt));
  ASSERT_TRUE(artifacts().stage("s3://b/pub", attempt));
  run("UPDATE model_artifacts SET state = 'published' WHERE prefix = 's3://b/pub'");
  run("UPDATE model_artifacts SET state = 'reclaiming' WHERE prefix = 's3://b/ck/2/epoch_1'");

  auto by_attempt = artifacts().list_staged(attempt);
  ASSERT_TRUE(by_attempt);
  ASSERT_EQ(by_attempt->size(), 1u);
  EXPECT_EQ((*by_attempt)[0].prefix, "s3://b/out/2");

  auto cks = list_job_checkpoints(artifacts(), "ft");
  ASSERT_TRUE(cks) << cks.error().display();
  std::vector<std::tuple<std::uint32_t, std::uint64_t, ArtifactState>> got;
  for (const auto& k : *cks) got.emplace_back(k.attempt, k.epoch, k.artifact.state);
  EXPECT_EQ(got, (std::vector<std::tuple<std::uint32_t, std::uint64_t, ArtifactState>>{
                     {2, 3, ArtifactState::Staged},
                     {2, 1, ArtifactState::Reclaiming},
                     {1, 9, ArtifactState::Staged}}));

  for (const auto& [prefix, want] :
       std::vector<std::pair<std::string, std::optional<std::pair<std::uint32_t, std::uint64_t>>>>{
           {"s3://b/x/3/epoch_12/", std::pair{3u, 12ull}},
           {"s3://b/x/+3/epoch_+12", std::pair{3u, 12ull}},
           {"s3://b/epoch_12", std::nullopt},
           {"s3://b/x/epoch_12", std::nullopt},
           {"s3://b/3/epoch_", std::nullopt},
           {"s3://b/3/epoch_-1", std::nullopt},
           {"s3://b/4294967296/epoch_1", std::nullopt},
           {"b/3/epoch_1", std::nullopt}})
    EXPECT_EQ(checkpoint_position(prefix), want) << prefix;

  // One prefix of another shape fails the whole listing.
  ASSERT_TRUE(artifacts().stage("s3://b/ck/final", alone));
  auto bad = list_job_checkpoints(artifacts(), "ft");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("a checkpoint prefix ends in `{attempt}/epoch_{N}`"),
            std::string::npos);
}

TEST_P(ArtifactRepoTest, ReclaimGuardOutcomes) {
  CatalogArgs t;
  t.push(CatalogValue::text(testing::kStamp));
  run("INSERT INTO jobs (job_id, kind, status, execution, spec, attempts, created_at, "
      "updated_at) VALUES ('run', 'fine_tune', 'running', 'queued', '{}', 3, $1, $1), "
      "('q', 'fine_tune', 'queued', 'queued', '{}', 0, $1, $1), "
      "('dead', 'fine_tune', 'failed', 'queued', '{}', 1, $1, $1)",
      t);
  struct Case {
    std::string prefix, state, job;
    std::optional<std::int64_t> attempt;
    std::optional<StagingOwner> caller;
    bool referenced;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"s3://b/pub", "published", "dead", std::nullopt, std::nullopt, false, "Reclaiming"},
      {"s3://b/again", "reclaiming", "dead", std::nullopt, std::nullopt, false, "Reclaiming"},
      {"s3://b/live", "staged", "run", 3, std::nullopt, false, "StillStaging"},
      {"s3://b/own", "staged", "run", 3, StagingOwner{"run", 3}, false, "Reclaiming"},
      {"s3://b/stale", "staged", "run", 2, std::nullopt, false, "Reclaiming"},
      {"s3://b/queued", "staged", "q", std::nullopt, std::nullopt, false, "StillStaging"},
      {"s3://b/inline", "staged", "q", std::nullopt, StagingOwner{"q", std::nullopt}, false,
       "Reclaiming"},
      {"s3://b/failed", "staged", "dead", 1, std::nullopt, false, "Reclaiming"},
      {"s3://b/gone", "staged", "no-row", 1, std::nullopt, false, "Reclaiming"},
      {"s3://b/ref", "published", "dead", std::nullopt, std::nullopt, true, "Referenced"},
      {"s3://b/refstaged", "staged", "dead", 1, std::nullopt, true, "Referenced"},
  };
  for (const auto& k : cases) {
    CatalogArgs a;
    a.push(CatalogValue::text(k.prefix));
    a.push(CatalogValue::text(k.state));
    a.push(CatalogValue::text(k.job));
    a.push(k.attempt ? CatalogValue::integer(*k.attempt)
                     : CatalogValue::null(CatalogNullKind::Int));
    a.push(CatalogValue::text(testing::kStamp));
    run("INSERT INTO model_artifacts (prefix, state, staging_job_id, staging_attempt, created_at) "
        "VALUES ($1, $2, $3, $4, $5)",
        a);
    if (k.referenced) {
      CatalogArgs m;
      m.push(CatalogValue::text(k.prefix));
      m.push(CatalogValue::text("ref::" + k.prefix));
      m.push(CatalogValue::text(testing::kStamp));
      run("INSERT INTO models (model_id, name, model_type, task, backend, version, status, "
          "metadata, artifact_prefix, created_at, updated_at) VALUES ($2, 'r', 'fine-tuned', "
          "'text_embedding', 'candle', 1, 'registered', '{}', $1, $3, $3)",
          m);
    }
  }
  for (const auto& k : cases) {
    const std::string before = state(k.prefix).value_or("?");
    auto r = artifacts().reclaim(k.prefix, k.caller, std::nullopt);
    EXPECT_EQ(outcome(r), k.want) << k.prefix;
    EXPECT_EQ(state(k.prefix), k.want == "Reclaiming" ? "reclaiming" : before) << k.prefix;
    if (k.want == "Reclaiming") {
      const auto& loc = std::get<ReclaimOutcome::Reclaiming>(r->value).location;
      EXPECT_EQ(loc.url.text(), k.prefix);
    }
  }
  // Another tenant's row is missing to a tenant, reclaimable unscoped.
  run("UPDATE model_artifacts SET tenant_id = '" + tenant_a().to_string() +
      "', state = 'published' WHERE prefix = 's3://b/pub'");
  {
    db::TenantScope scope(tenant_b());
    EXPECT_EQ(outcome(artifacts().reclaim("s3://b/pub", std::nullopt, std::nullopt)), "Missing");
  }
  db::run_unscoped([&] {
    EXPECT_EQ(outcome(artifacts().reclaim("s3://b/pub", std::nullopt, std::nullopt)), "Reclaiming");
  });
  // The writer's own entry never adopts.
  EXPECT_EQ(outcome(artifacts().reclaim_staged("s3://b/nothing", {"run", 3})), "Missing");
  EXPECT_FALSE(*artifacts().get("s3://b/nothing"));

  // Adoption: a missing row is inserted reclaiming under the adoption's
  // tenant; an existing live one is left to the guard.
  EXPECT_EQ(outcome(artifacts().reclaim("s3://b/orphan", std::nullopt,
                                        std::optional<std::optional<TenantId>>(tenant_a()))),
            "Reclaiming");
  auto orphan = *artifacts().get("s3://b/orphan");
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->state, ArtifactState::Reclaiming);
  EXPECT_EQ(orphan->tenant, tenant_a());
  EXPECT_FALSE(orphan->staging);
  run("UPDATE model_artifacts SET state = 'staged' WHERE prefix = 's3://b/live'");
  EXPECT_EQ(outcome(artifacts().reclaim("s3://b/live", std::nullopt,
                                        std::optional<std::optional<TenantId>>(std::nullopt))),
            "StillStaging");

  // Only a reclaiming row is deleted; a published one stays.
  EXPECT_EQ(*artifacts().delete_reclaiming("s3://b/orphan"), 1u);
  EXPECT_FALSE(*artifacts().get("s3://b/orphan"));
  EXPECT_EQ(*artifacts().delete_reclaiming("s3://b/ref"), 0u);
  EXPECT_TRUE(*artifacts().get("s3://b/ref"));
}

TEST_P(ArtifactRepoTest, AnnotatedListingFlagsEachRow) {
  CatalogArgs t;
  t.push(CatalogValue::text(testing::kStamp));
  run("INSERT INTO jobs (job_id, kind, status, execution, spec, attempts, created_at, "
      "updated_at) VALUES ('run', 'fine_tune', 'running', 'queued', '{}', 1, $1, $1)",
      t);
  ASSERT_TRUE(artifacts().stage("s3://b/a-live", {"run", 1}));
  ASSERT_TRUE(artifacts().stage("s3://b/b-pub", {"run", 1}));
  run("UPDATE model_artifacts SET state = 'published' WHERE prefix = 's3://b/b-pub'");
  auto rows = artifacts().list_annotated(Duration::seconds(0));
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].row.prefix.text(), "s3://b/a-live");
  EXPECT_TRUE((*rows)[0].live);
  EXPECT_FALSE((*rows)[1].live);
  EXPECT_TRUE((*rows)[1].aged);
  auto young = artifacts().list_annotated(Duration::seconds(3600));
  EXPECT_FALSE((*young)[0].aged);
}

}  // namespace
}  // namespace tavro::catalog
