// Races on the job road, on both backends: concurrent claimers never both
// win a job (threads, and separate processes on Postgres), and cancellation
// racing completion ends every job in exactly one outcome.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "db/catalog/testing/jobs_test_support.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::JobsTest;
using testing::new_job_id;
using testing::submission;

class JobRaceTest : public JobsTest {
 protected:
  // Every claim each claimer won, until the queue of `kind` is empty.
  static std::vector<std::string> drain(const JobsRepo& repo, const std::string& claimer,
                                        const std::string& kind, std::atomic<int>* errors) {
    std::vector<std::string> won;
    for (int idle = 0; idle < 3;) {
      auto r = repo.claim_next(claimer, {kind}, Duration::seconds(60));
      if (!r) {
        ++*errors;
        continue;
      }
      if (!*r) {
        ++idle;
        continue;
      }
      idle = 0;
      won.push_back((*r)->job_id);
    }
    return won;
  }
};
INSTANTIATE_TEST_SUITE_P(Both, JobRaceTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

TEST_P(JobRaceTest, ConcurrentClaimersNeverBothWin) {
  constexpr int kJobs = 120, kClaimers = 8;
  for (int i = 0; i < kJobs; ++i) queued("race");
  std::atomic<int> errors{0};
  std::vector<std::vector<std::string>> won(kClaimers);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kClaimers; ++t)
      threads.emplace_back(
          [&, t] { won[t] = drain(jobs(), fmt::format("w{}", t), "race", &errors); });
  }
  EXPECT_EQ(errors.load(), 0);
  std::map<std::string, int> times;
  for (const auto& w : won)
    for (const auto& id : w) ++times[id];
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id << " claimed " << n << " times";
  EXPECT_EQ(testing::scalar_int(c(), "SELECT COUNT(*) AS n FROM jobs WHERE attempts = 1"), kJobs);
}

TEST_P(JobRaceTest, ClaimersInSeparateProcessesNeverBothWin) {
  if (!postgres()) GTEST_SKIP() << "one process owns a SQLite catalog";
  constexpr int kJobs = 120, kProcesses = 4;
  for (int i = 0; i < kJobs; ++i) queued("proc");
  const std::string url = place.url();
  std::vector<std::string> outs;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    outs.push_back((std::filesystem::temp_directory_path() /
                    fmt::format("{}-{}", ::tavro::testing::unique_name("tavro-claims-"), p))
                       .string());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child: its own catalog, its own claims, written one per line.
      auto cat = Catalog::open_postgres({url, 2, std::nullopt});
      if (!cat) _exit(2);
      std::atomic<int> errors{0};
      auto won = drain(JobsRepo(*cat), fmt::format("proc{}", p), "proc", &errors);
      std::ofstream out(outs.back());
      for (const auto& id : won) out << id << "\n";
      out.close();
      cat->close();
      _exit(errors.load() == 0 && out ? 0 : 3);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::map<std::string, int> times;
  std::set<std::size_t> winners;
  for (std::size_t p = 0; p < outs.size(); ++p) {
    std::ifstream in(outs[p]);
    for (std::string id; std::getline(in, id);) {
      ++times[id];
      winners.insert(p);
    }
    std::filesystem::remove(outs[p]);
  }
  EXPECT_EQ(times.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id;
  EXPECT_GT(winners.size(), 1u) << "the processes did not overlap";
}

TEST_P(JobRaceTest, RacingResubmissionsCreateOneJob) {
  constexpr int kSubmitters = 8, kKeys = 10;
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = fmt::format("race-key-{}", k);
    std::vector<std::string> got(kSubmitters), ids(kSubmitters);
    {
      std::atomic<bool> go{false};
      std::vector<std::jthread> threads;
      for (int t = 0; t < kSubmitters; ++t)
        threads.emplace_back([&, t] {
          ids[t] = new_job_id();
          while (!go) std::this_thread::yield();
          db::TenantScope scope(testing::tenant_a());
          auto r = jobs().submit_job(submission(ids[t], "embedding", JobExecution::Queued, key));
          got[t] = r ? *r : "error: " + r.error().display();
        });
      go = true;
    }
    // Every submitter is told the one job that holds the key.
    for (int t = 0; t < kSubmitters; ++t) EXPECT_EQ(got[t], got[0]) << key;
    EXPECT_NE(std::find(ids.begin(), ids.end(), got[0]), ids.end()) << got[0];
  }
  EXPECT_EQ(testing::scalar_int(c(), "SELECT COUNT(*) AS n FROM jobs"), kKeys);
}

TEST_P(JobRaceTest, CancellationRacingCompletionEndsInOneOutcome) {
  // A queued job: the worker claims and finishes while a client cancels.
  constexpr int kRounds = 40;
  int cancelled_first = 0, completed = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string kind = fmt::format("cr{}", i);
    const std::string id = queued(kind);
    std::optional<bool> finished;
    bool claimed = false;
    std::atomic<bool> go{false};
    std::jthread worker([&] {
      while (!go) std::this_thread::yield();
      auto r = jobs().claim_next("w", {kind}, Duration::seconds(60));
      if (!r || !*r) return;
      claimed = true;
      auto f = jobs().finish_job({id, "w", (*r)->attempts}, R"({"kind":"table"})");
      if (f) finished = *f;
    });
    std::jthread client([&] {
      while (!go) std::this_thread::yield();
      // True when it cancelled or flagged the job; false only once the
      // job had already completed.
      auto c = jobs().cancel_job(id);
      EXPECT_TRUE(c.has_value());
    });
    go = true;
    worker.join();
    client.join();
    const auto status = col(id, "status");
    if (status == "cancelled") {
      ++cancelled_first;
      EXPECT_FALSE(claimed) << id;
      EXPECT_FALSE(col(id, "result")) << id;
    } else {
      ++completed;
      EXPECT_EQ(status, "completed") << id;
      EXPECT_TRUE(claimed && finished == true) << id;
      EXPECT_EQ(col(id, "error"), std::nullopt) << id;
    }
  }
  EXPECT_EQ(cancelled_first + completed, kRounds);

  // A running job: the executor's cancellation checkpoint records the
  // cancellation while the worker records its result; one write wins.
  for (int i = 0; i < kRounds; ++i) {
    const std::string kind = fmt::format("run{}", i);
    const std::string id = queued(kind);
    JobLease l = claim(kind, "w");
    std::atomic<bool> go{false};
    std::optional<bool> fin, can;
    {
      std::jthread a([&] {
        while (!go) std::this_thread::yield();
        auto r = jobs().finish_job(l, R"({"kind":"table"})");
        if (r) fin = *r;
      });
      std::jthread b([&] {
        while (!go) std::this_thread::yield();
        auto r = jobs().record_failure(l, JobStatus::Cancelled, "cancelled");
        if (r) can = *r;
      });
      go = true;
    }
    ASSERT_TRUE(fin && can) << id;
    EXPECT_NE(*fin, *can) << id << ": both or neither outcome";
    EXPECT_EQ(col(id, "status"), *fin ? "completed" : "cancelled");
    EXPECT_EQ(col(id, "result").has_value(), *fin);
    EXPECT_EQ(col(id, "error").has_value(), *can);
  }
}

}  // namespace
}  // namespace tavro::catalog
