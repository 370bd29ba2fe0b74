// The fine-tune replay: the recorded spec is queued again as a training job
// and its row is read until it ends, with WaitJob's back-off, never past
// the caller's deadline; a job that outlives the call keeps running.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "ai/job/spec_canonical.h"
#include "ai/pipeline/recompute/derived_table_replay.h"
#include "ai/pipeline/recompute/testing/refusing_verbs.h"
#include "db/catalog/testing/catalog_test_support.h"

namespace tavro::pipeline::recompute {
namespace {

using Clock = std::chrono::steady_clock;
using PD = store::ProducingDescriptor;

// A job whose row goes through the given statuses, the last one for good.
class JobVerbs final : public testing::RefusingVerbs {
 public:
  explicit JobVerbs(std::vector<JobState> states) : states_(std::move(states)) {}
  Result<SubmittedJob> submit_training_job(job::TrainingSpec spec) const override {
    submitted.push_back(std::move(spec));
    return SubmittedJob{"job-1", "acme/tuned"};
  }
  Result<JobState> read_job(std::string_view job_id) const override {
    EXPECT_EQ(job_id, "job-1");
    std::lock_guard lock(mu_);
    reads.push_back(Clock::now());
    return states_[std::min(reads.size(), states_.size()) - 1];
  }
  mutable std::vector<job::TrainingSpec> submitted;
  mutable std::vector<Clock::time_point> reads;

 private:
  std::vector<JobState> states_;
  mutable std::mutex mu_;
};

class FineTuneReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job::FineTune ft;
    ft.source = "docs";
    ft.columns = {"text"};
    spec_ = job::TrainingSpec{ft};
    auto canonical = job::canonicalise_fine_tune_spec(spec_);
    ASSERT_TRUE(canonical) << canonical.error().display();
    recorded_.spec_canonical = *canonical;
    recorded_.spec_schema_version = job::kSpecSchemaVersion;
    row_.table_name = "tuned";
    catalog_.emplace(place_.open_migrated());
  }
  void TearDown() override { catalog_->close(); }
  Result<ReplayedTable> replay(const std::shared_ptr<JobVerbs>& verbs,
                               std::optional<Clock::time_point> deadline = std::nullopt) const {
    // The replay reads no catalog and no store: the job's row comes through
    // the verbs.
    RecomputeEnv env{catalog::TenantCatalog(*catalog_, nullptr), std::nullopt, nullptr, verbs};
    env.deadline = deadline;
    return replay_descriptor(PD{recorded_}, env, row_);
  }
  catalog::testing::CatalogPlace place_{catalog::testing::Backend::Sqlite};
  std::optional<catalog::Catalog> catalog_;
  job::TrainingSpec spec_;
  PD::FineTune recorded_;
  catalog::ResultTableRow row_;
};

TEST_F(FineTuneReplayTest, TheJobsEndDecidesTheReplay) {
  const JobState running{"running", std::nullopt};
  struct Case {
    const char* name;
    std::vector<JobState> states;
    std::string error;  // empty: replayed
  };
  const Case cases[] = {
      {"completed", {{"queued", {}}, running, {"completed", {}}}, ""},
      {"failed with its text", {running, {"failed", "loss went NaN"}}, "loss went NaN"},
      {"failed without one", {{"failed", {}}}, "job failed"},
      {"cancelled", {running, {"cancelled", {}}}, "job-1"},
      {"a status that does not parse", {{"paused", {}}}, "'paused'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verbs = std::make_shared<JobVerbs>(c.states);
    auto r = replay(verbs);
    ASSERT_EQ(verbs->submitted.size(), 1u);
    EXPECT_EQ(verbs->submitted[0], spec_) << "the recorded spec is submitted again";
    EXPECT_EQ(verbs->reads.size(), c.states.size());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->produced, "acme/tuned");
      EXPECT_EQ(r->outcome, std::nullopt);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
  // The first read again after 100 ms, then twice as long each time.
  auto verbs = std::make_shared<JobVerbs>(
      std::vector<JobState>{running, running, running, {"completed", {}}});
  ASSERT_TRUE(replay(verbs));
  ASSERT_EQ(verbs->reads.size(), 4u);
  for (std::size_t i = 1; i < verbs->reads.size(); ++i)
    EXPECT_GE(verbs->reads[i] - verbs->reads[i - 1], std::chrono::milliseconds(100 << (i - 1)))
        << i;
}

TEST_F(FineTuneReplayTest, AJobThatNeverEndsIsLeftAtTheCallersDeadline) {
  auto verbs = std::make_shared<JobVerbs>(std::vector<JobState>{{"running", {}}});
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(2000);
  auto r = replay(verbs, deadline);
  const auto returned = Clock::now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TavroError::Kind::FineTune);
  EXPECT_NE(r.error().display().find("it keeps running"), std::string::npos) << r.error().display();
  EXPECT_GE(returned, deadline);
  EXPECT_LT(returned - deadline, std::chrono::milliseconds(300)) << "the wait overran the deadline";
  // 100, 200, 400, 800 ms, then once a second: never a longer gap, no read
  // after the call gave up.
  ASSERT_GE(verbs->reads.size(), 5u);
  for (std::size_t i = 1; i < verbs->reads.size(); ++i)
    EXPECT_LE(verbs->reads[i] - verbs->reads[i - 1], std::chrono::milliseconds(1100)) << i;
  EXPECT_LE(verbs->reads.back(), deadline);

  auto undecodable = recorded_;
  undecodable.spec_canonical = "{not json";
  recorded_ = undecodable;
  auto refused = replay(verbs, deadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TavroError::Kind::NotRecomputable);
  EXPECT_TRUE(
      refused.error().display().starts_with("table `tuned (undecodable fine-tune spec_canonical: "))
      << refused.error().display();
}

}  // namespace
}  // namespace tavro::pipeline::recompute
