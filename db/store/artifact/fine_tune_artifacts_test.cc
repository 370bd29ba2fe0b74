// The store's steps of a fine-tune's publication: the trainer's output
// directory staged as the attempt's adapter, and the choice of the epoch
// checkpoints kept as models (complete ones only, newest first, one per
// epoch, none that is being reclaimed).

#include <gtest/gtest.h>

#include <fstream>

#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/testing/jobs_test_support.h"
#include "db/store/artifact/fine_tune_artifacts.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/testing/artifact_test_env.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;

class FineTuneArtifactsTest : public testing::ArtifactTestBase {
 protected:
  storage::StorageUrl checkpoint(std::uint32_t attempt, std::uint64_t epoch) {
    auto p = stage_artifact_bundle(
        models_root(), tc(),
        {"job", "_checkpoints", fmt::format("{}", attempt), fmt::format("epoch_{}", epoch)},
        {"job", std::nullopt}, {{"state", fmt::format("{}/{}", attempt, epoch)}}, *registry_);
    EXPECT_TRUE(p) << p.error().display();
    return *p;
  }
  std::vector<std::string> retained(std::uint32_t retention) {
    auto r = retained_job_checkpoints(tc(), *registry_, "job", retention);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> out;
    if (r)
      for (const auto& c : *r)
        out.push_back(fmt::format("{}@{}", c.epoch, c.prefix.text().substr(models_root().size())));
    return out;
  }
};

TEST_P(FineTuneArtifactsTest, TheOutputDirectoryBecomesTheAttemptsStagedAdapter) {
  const fs::path out = fs::temp_directory_path() / ("trainer-" + storage::testing::unique_name());
  fs::create_directories(out / "logs");
  std::ofstream(out / "adapter_model.safetensors") << "weights";
  std::ofstream(out / "adapter_config.json") << "{}";
  std::ofstream(out / "logs" / "ignored") << "x";
  const ArtifactMaterializationInputs in{
      ProducingDescriptor{ProducingDescriptor::Statement{"train"}},
      materialization_env_host(),
      {InputAnchor{"pairs", "v1", AnchorKind::MutableVersion}},
      "2024-01-02T03:04:05+00:00"};
  auto staged = stage_fine_tuned_adapter(tc(), *registry_, models_root(), out, "job", "w:1", 3, in);
  ASSERT_OK(staged);
  EXPECT_EQ(staged->prefix.text(), models_root() + "/_global/job/w_1/3");
  EXPECT_EQ(staged->input_anchors_json, InputAnchor::list_to_json(in.input_anchors));
  EXPECT_EQ(state_of(staged->prefix), "staged");
  auto manifest = read_artifact_manifest(handle(), staged->prefix);
  ASSERT_OK(manifest);
  ASSERT_EQ(manifest->files.size(), 2u);
  EXPECT_EQ(manifest->files[0].name, "adapter_config.json");
  EXPECT_TRUE(present(under(staged->prefix, "materialization.json")));

  // A trainer that wrote a file named like the bundle's metadata is refused
  // before anything is staged.
  std::ofstream(out / "manifest.json") << "{}";
  auto refused =
      stage_fine_tuned_adapter(tc(), *registry_, models_root(), out, "job", "w:1", 4, in);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(state_of(storage::StorageUrl::parse(models_root() + "/_global/job/w_1/4").value()));
  fs::remove_all(out);
}

TEST_P(FineTuneArtifactsTest, RetainsCompleteCheckpointsNewestFirstOncePerEpoch) {
  for (std::uint64_t e : {1, 2, 3}) checkpoint(1, e);
  checkpoint(2, 1);
  const auto incomplete = checkpoint(2, 2);
  ASSERT_TRUE(handle().delete_object(under(incomplete, "manifest.json")));
  set_state(checkpoint(2, 4), "reclaiming");
  // Another job's checkpoint and this job's attempt-owned adapter are not
  // checkpoints of the job.
  ASSERT_OK(stage_artifact_bundle(models_root(), tc(), {"other", "_checkpoints", "1", "epoch_9"},
                                  {"other", std::nullopt}, {}, *registry_));
  ASSERT_OK(
      stage_artifact_bundle(models_root(), tc(), {"job", "w", "2"}, {"job", 2}, {}, *registry_));

  EXPECT_TRUE(retained(0).empty());
  EXPECT_EQ(retained(2), (std::vector<std::string>{"1@/_global/job/_checkpoints/2/epoch_1",
                                                   "3@/_global/job/_checkpoints/1/epoch_3"}));
  EXPECT_EQ(retained(9), (std::vector<std::string>{"1@/_global/job/_checkpoints/2/epoch_1",
                                                   "3@/_global/job/_checkpoints/1/epoch_3",
                                                   "2@/_global/job/_checkpoints/1/epoch_2"}));
}

TEST_P(FineTuneArtifactsTest, CompletionPublishesTheAdapterAndTheKeptCheckpointsAndRetiresTheRest) {
  const catalog::JobsRepo jobs(*catalog_);
  const std::string job = catalog::testing::new_job_id();
  ASSERT_OK(jobs.submit_job(catalog::testing::submission(job, "fine_tune")));
  auto claimed = jobs.claim_next("w", {"fine_tune"}, catalog::Duration::seconds(60));
  ASSERT_OK(claimed);
  ASSERT_TRUE(*claimed);
  const catalog::JobLease lease{job, "w", (*claimed)->attempts};
  const auto attempt = static_cast<std::uint32_t>(lease.attempts);
  std::vector<storage::StorageUrl> epochs;
  for (std::uint64_t e : {1, 2, 3}) {
    auto p = stage_artifact_bundle(
        models_root(), tc(),
        {job, "_checkpoints", fmt::format("{}", attempt), fmt::format("epoch_{}", e)},
        {job, std::nullopt}, {{"state", fmt::format("{}", e)}}, *registry_);
    ASSERT_OK(p);
    epochs.push_back(*p);
  }
  const fs::path out = fs::temp_directory_path() / ("trainer-" + storage::testing::unique_name());
  fs::create_directories(out);
  std::ofstream(out / "adapter_model.safetensors") << "weights";
  const ArtifactMaterializationInputs in{
      ProducingDescriptor{ProducingDescriptor::Statement{"train"}},
      materialization_env_host(),
      {},
      "2024-01-02T03:04:05+00:00"};
  auto adapter =
      stage_fine_tuned_adapter(tc(), *registry_, models_root(), out, job, "w", attempt, in);
  ASSERT_OK(adapter);
  auto kept = retained_job_checkpoints(tc(), *registry_, job, 2);
  ASSERT_OK(kept);
  ASSERT_EQ(kept->size(), 2u);

  auto registration = [&](std::string name, const storage::StorageUrl& prefix,
                          std::optional<std::uint32_t> owner_attempt) {
    catalog::ModelRegistrationRequest r;
    r.spec.name = std::move(name);
    r.spec.model_type = "fine-tuned";
    r.spec.base_model_id = "base";
    r.artifact_prefix = prefix.text();
    r.owner = {job, owner_attempt};
    r.identity = catalog::ArtifactIdentity{"hash", adapter->input_anchors_json};
    return r;
  };
  std::vector<catalog::ModelRegistrationRequest> checkpoints;
  for (const auto& k : *kept)
    checkpoints.push_back(
        registration(fmt::format("out:epoch_{}", k.epoch), k.prefix, std::nullopt));
  auto done = jobs.finish_job_with_model(lease, R"({"kind":"model"})",
                                         registration("out", adapter->prefix, attempt), checkpoints,
                                         std::nullopt);
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(*done);
  // The unkept checkpoint lost its row in the completion; its objects go
  // under the permit the completion issued.
  ASSERT_EQ((*done)->size(), 1u);
  EXPECT_EQ((*done)->front().url, epochs[0]);
  auto deleted = reclaim_artifact_bundle(deletion_permit((*done)->front()), *registry_, tc(), {});
  ASSERT_OK(deleted);
  EXPECT_EQ(deleted->size(), 2u);

  EXPECT_EQ(state_of(adapter->prefix), "published");
  EXPECT_EQ(state_of(epochs[1]), "published");
  EXPECT_EQ(state_of(epochs[2]), "published");
  EXPECT_FALSE(state_of(epochs[0]));
  for (const auto& k : keys()) EXPECT_EQ(k.find("epoch_1"), std::string::npos) << k;
  // Published and referenced: however old, a reconcile never takes them.
  const auto before = keys();
  age_artifacts();
  auto f = reconcile(true);
  EXPECT_TRUE(f.reclaimed.empty());
  EXPECT_EQ(keys(), before);
  fs::remove_all(out);
}

INSTANTIATE_TEST_SUITE_P(Roots, FineTuneArtifactsTest, testing::all_artifact_params(),
                         testing::artifact_param_name);

}  // namespace
}  // namespace tavro::store
