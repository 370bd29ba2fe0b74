// Reconcile of model artifacts, on both catalog backends, a local root and
// the S3 emulator: a writer killed at each artifact step leaves a state the
// reconcile pass, run with the clock advanced past the grace, cleans up
// completely, while a referenced bundle beside it is never touched; and
// each row state is judged as its age, references and liveness say.

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "db/store/artifact/artifact_store.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/testing/artifact_test_env.h"
#include "db/store/write/failpoint.h"

extern char** environ;

namespace tavro::store {
namespace {

using testing::ArtifactTestBase;

const catalog::StagingOwner kOwner{"job-1", 1};
// A directory no row describes, shaped as an artifact's.
const std::string kStray = "models/_global/5c1e7a90-2b3d-4f6e-8a1b-9c0d2e3f4a5b";

class ArtifactReconcileTest : public ArtifactTestBase {
 protected:
  storage::StorageUrl bundle(const std::string& id, std::vector<ArtifactFile> files = {
                                                        {"w", "weights"}, {"c", "config"}}) {
    auto prefix = stage_artifact_bundle(models_root(), tc(), {id}, kOwner, files, *registry_);
    EXPECT_TRUE(prefix) << prefix.error().display();
    return *prefix;
  }
  std::string key(const storage::StorageUrl& prefix, std::string_view name) const {
    return fmt::format("models/_global/{}/{}", prefix.text().substr(prefix.text().rfind('/') + 1),
                       name);
  }
};

TEST_P(ArtifactReconcileTest, EachRowIsJudgedByStateAgeAndReferences) {
  // Young and unreferenced (staged by a job that does not run): deferred.
  const auto young = bundle("young");
  // Published, unreferenced, old: reclaimable.
  const auto old = bundle("old");
  // Referenced, with its manifest gone: damaged, never deleted.
  const auto used = bundle("used");
  // Referenced and whole, with one listed file gone: that file is damaged.
  const auto partial = bundle("partial");
  // Reclaiming, young: a reclaim that did not finish is taken up again.
  const auto halfway = bundle("halfway");
  set_state(old, "published");
  set_state(used, "published");
  set_state(partial, "published");
  set_state(halfway, "reclaiming");
  reference(used, "m-used");
  reference(partial, "m-partial");
  exec(
      fmt::format("UPDATE model_artifacts SET created_at = '2000-01-01T00:00:00.000000Z' WHERE "
                  "prefix IN ('{}', '{}', '{}')",
                  old.text(), used.text(), partial.text()));
  ASSERT_TRUE(handle().delete_object(under(used, "manifest.json")));
  ASSERT_TRUE(handle().delete_object(under(partial, "w")));
  // A stray directory no row describes: left whole while an object in it is
  // younger than the pass cutoff, adopted and reclaimed once the clock has
  // moved past it.
  ASSERT_OK(handle().put(root_path() + "/" + kStray + "/x", "x"));
  const auto before = keys();
  auto young_stray = reconcile(false);
  EXPECT_EQ(young_stray.deferred.back(), kStray + "/x");
  EXPECT_FALSE(young_stray.reclaimed.contains(kStray + "/x"));

  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto dry = reconcile(false, later);
  EXPECT_EQ(keys(), before);
  EXPECT_EQ(dry.deferred, (std::vector<std::string>{key(young, "c"), key(young, "manifest.json"),
                                                    key(young, "w")}));
  EXPECT_EQ(dry.damaged_artifacts,
            (std::vector<std::string>{key(partial, "w"), key(used, "c"), key(used, "w"),
                                      key(used, "manifest.json")}));
  EXPECT_TRUE(dry.reclaimed.contains(key(old, "w")));
  EXPECT_TRUE(dry.reclaimed.contains(key(halfway, "manifest.json")));
  EXPECT_TRUE(dry.reclaimed.contains(kStray + "/x"));
  EXPECT_EQ(dry.reclaimed.size(), 7u);
  EXPECT_EQ(state_of(halfway), "reclaiming");

  auto applied = reconcile(true, later);
  EXPECT_EQ(applied.reclaimed, dry.reclaimed);
  EXPECT_FALSE(state_of(old));
  EXPECT_FALSE(state_of(halfway));
  EXPECT_EQ(state_of(young), "staged");
  EXPECT_EQ(state_of(used), "published");
  for (const auto& k : keys()) {
    EXPECT_FALSE(k.starts_with(key(old, ""))) << k;
    EXPECT_FALSE(k.starts_with(kStray)) << k;
  }
  EXPECT_TRUE(present(under(used, "w")));
  EXPECT_TRUE(present(under(partial, "c")));
  EXPECT_EQ(catalog::testing::scalar_int(*catalog_, "SELECT COUNT(*) FROM model_artifacts"), 3);
}

TEST_P(ArtifactReconcileTest, LiveStagingJobsAndShortGracesKeepBundles) {
  const auto live = bundle("live");
  age_artifacts();
  exec(
      "INSERT INTO jobs (job_id, kind, status, execution, spec, attempts, created_at, updated_at) "
      "VALUES ('job-1', 'fine_tune', 'running', 'queued', '{}', 1, '2024-01-02T03:04:05.000000Z', "
      "'2024-01-02T03:04:05.000000Z')");
  auto f = reconcile(true);
  EXPECT_EQ(state_of(live), "staged");
  EXPECT_TRUE(f.deferred.empty() && f.reclaimed.empty() && f.set_aside_artifacts.empty());

  // The job's attempt moved on: the bundle is no longer its writer's.
  exec("UPDATE jobs SET attempts = 2");
  // A grace below the lease is refused before any row is read.
  auto o = reconcile_options(true);
  o.grace = catalog::Duration{1, 0};
  ArtifactFindings none;
  auto refused = db::run_unscoped([&] {
    return reconcile_model_artifacts(tc(), *registry_, o, group_artifact_listing(listing()), none);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TavroError::Kind::Config);
  EXPECT_EQ(state_of(live), "staged");
  EXPECT_TRUE(present(under(live, "w")));
  reconcile(true);
  EXPECT_FALSE(state_of(live));
  EXPECT_TRUE(keys().empty());
}

TEST_P(ArtifactReconcileTest, AModelRegisteredAfterTheReadSetsTheBundleAside) {
  const auto b = bundle("raced");
  set_state(b, "published");
  age_artifacts();
  auto groups = group_artifact_listing(listing());
  // The read saw it unreferenced; the model arrives before the
  // compare-and-set, which refuses.
  auto rows = catalog::ArtifactRepo(tc()).list_annotated(catalog::Duration{3600, 0});
  ASSERT_OK(rows);
  reference(b, "late");
  ArtifactFindings f;
  auto outcome = catalog::ArtifactRepo(tc()).reclaim(b.text(), std::nullopt, std::nullopt);
  ASSERT_OK(outcome);
  EXPECT_TRUE(std::holds_alternative<catalog::ReclaimOutcome::Referenced>(outcome->value));
  auto again = reconcile(true);
  EXPECT_TRUE(again.reclaimed.empty());
  EXPECT_TRUE(present(under(b, "w")));
  EXPECT_EQ(state_of(b), "published");
}

TEST_P(ArtifactReconcileTest, ATenantsPassLeavesOtherTenantsAlone) {
  const TenantId a = *parse_tenant_id("7d444840-9dc0-11d1-b245-5ffdce74fad2");
  const TenantId b = *parse_tenant_id("0e5d1f33-6a2e-4c1b-9f3d-2b7a4c8e9d10");
  auto of = [&](const TenantId& t, const std::string& id) {
    auto p = stage_artifact_bundle(models_root(), tc(t), {id}, kOwner, {{"w", id}}, *registry_);
    EXPECT_TRUE(p) << p.error().display();
    set_state(*p, "published");
    return *p;
  };
  const auto mine = of(a, "mine");
  const auto theirs = of(b, "theirs");
  age_artifacts();
  const std::string lost = "/1f0c9d8e-7b6a-4c5d-9e4f-3a2b1c0d9e8f/x";
  const std::string lost_a = "models/" + a.to_string() + lost;
  const std::string lost_b = "models/" + b.to_string() + lost;
  // Not shaped as an artifact's directory: nobody's to adopt.
  const std::string odd = "models/" + a.to_string() + "/not-an-id/x";
  for (const auto& k : {lost_a, lost_b, odd}) ASSERT_OK(handle().put(root_path() + "/" + k, "x"));
  auto o = reconcile_options(false);
  o.cutoff = std::chrono::system_clock::now() + std::chrono::hours(1);

  // A dry run limited to one tenant's segment counts that tenant's only.
  o.segment = a.to_string();
  auto dry = reconcile_artifacts(tc(a), *registry_, o, listing());
  ASSERT_OK(dry);
  EXPECT_EQ(dry->reclaimed,
            (KeySet{lost_a, fmt::format("models/{}/mine/manifest.json", a.to_string()),
                    fmt::format("models/{}/mine/w", a.to_string())}));
  // The pass over every tenant counts every tenant's.
  o.segment.reset();
  auto every =
      db::run_unscoped([&] { return reconcile_artifacts(tc(), *registry_, o, listing()); });
  ASSERT_OK(every);
  EXPECT_EQ(every->reclaimed.size(), 6u);
  EXPECT_FALSE(every->reclaimed.contains(odd));

  o.apply = true;
  auto f = reconcile_artifacts(tc(a), *registry_, o, listing());
  ASSERT_OK(f);
  EXPECT_FALSE(state_of(mine));
  EXPECT_EQ(state_of(theirs), "published");
  const std::vector<std::string> left = keys();
  EXPECT_EQ(left, (std::vector<std::string>{
                      lost_b, fmt::format("models/{}/theirs/manifest.json", b.to_string()),
                      fmt::format("models/{}/theirs/w", b.to_string()), odd}));
}

INSTANTIATE_TEST_SUITE_P(Roots, ArtifactReconcileTest, testing::all_artifact_params(),
                         testing::artifact_param_name);

// --- a writer killed at each artifact step ---------------------------------

struct KillPoint {
  std::string_view mode;
  std::string_view name;
  std::string_view state;  // of the dead writer's row afterwards
};
constexpr KillPoint kKillPoints[] = {
    {"stage", failpoints::kArtifactAfterStage, "staged"},
    {"stage", failpoints::kArtifactAfterFirstFile, "staged"},
    {"stage", failpoints::kArtifactBeforeManifest, "staged"},
    {"stage", failpoints::kArtifactAfterManifest, "staged"},
    {"stage", failpoints::kArtifactAfterMaterialization, "staged"},
    {"reclaim", failpoints::kArtifactAfterFirstDelete, "reclaiming"},
    {"reclaim", failpoints::kArtifactBeforeRowDelete, "reclaiming"},
};

using CrashParam = std::tuple<testing::CatalogBackend, testing::RootBackend, std::size_t>;

class ArtifactCrashTest : public ::testing::TestWithParam<CrashParam>, public testing::ArtifactEnv {
 protected:
  ArtifactCrashTest()
      : ArtifactEnv(std::get<0>(GetParam()), std::get<1>(GetParam())),
        point_(kKillPoints[std::get<2>(GetParam())]) {}
  void SetUp() override { open_env(); }
  void TearDown() override { close_env(); }
  KillPoint point_;
};

TEST_P(ArtifactCrashTest, AWriterKilledAtTheStepLeavesNothingAfterReconcile) {
  // A published, referenced bundle that must survive everything.
  auto keep = stage_artifact_bundle(models_root(), tc(), {"keep"}, {"keep-job", 1}, {{"k", "keep"}},
                                    *registry_);
  ASSERT_OK(keep);
  set_state(*keep, "published");
  reference(*keep, "kept-model");

  const std::string where = postgres() ? place_.url() : place_.dir().string();
  // An SQLite catalog is one process's at a time.
  catalog_->close();
  catalog_.reset();
  std::vector<std::string> args = {TAVRO_STORE_ARTIFACT_CRASH, where, root_,
                                   std::string(point_.name), std::string(point_.mode)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the writer did not reach " << point_.name << " (status " << status << ")";

  // Restarted.
  catalog_.emplace(place_.open());
  const auto dead = storage::StorageUrl::parse(models_root() + "/_global/dead-job/w/1").value();
  EXPECT_EQ(state_of(dead), point_.state);
  // A pass within the grace touches nothing of a staged bundle.
  if (point_.state == "staged") {
    const auto before = keys();
    reconcile(true);
    EXPECT_EQ(keys(), before);
    EXPECT_EQ(state_of(dead), "staged");
  }
  // The clock advanced past the grace: everything of the dead writer goes,
  // its row last; the referenced bundle stays whole.
  age_artifacts();
  reconcile(true);
  EXPECT_FALSE(state_of(dead));
  for (const auto& k : keys()) EXPECT_FALSE(k.starts_with("models/_global/dead-job")) << k;
  EXPECT_EQ(handle().get(under(*keep, "k")), "keep");
  EXPECT_TRUE(present(under(*keep, "manifest.json")));
  EXPECT_EQ(state_of(*keep), "published");
  // A second pass finds nothing more.
  auto second = reconcile(true);
  EXPECT_TRUE(second.reclaimed.empty());
}

std::string crash_name(const ::testing::TestParamInfo<CrashParam>& info) {
  return fmt::format("{}_{}",
                     testing::artifact_param_name(::testing::TestParamInfo<testing::ArtifactParam>(
                         {std::get<0>(info.param), std::get<1>(info.param)}, info.index)),
                     kKillPoints[std::get<2>(info.param)].name);
}

INSTANTIATE_TEST_SUITE_P(
    Points, ArtifactCrashTest,
    ::testing::Combine(::testing::Values(testing::CatalogBackend::Sqlite,
                                         testing::CatalogBackend::Postgres),
                       ::testing::Values(testing::RootBackend::Local, testing::RootBackend::S3),
                       ::testing::Range<std::size_t>(0, std::size(kKillPoints))),
    crash_name);

}  // namespace
}  // namespace tavro::store
