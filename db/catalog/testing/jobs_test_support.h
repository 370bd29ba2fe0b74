#pragma once

// Test support of the job-road tests: a repository case on either backend
// with a tenant-aware catalog, submissions made short, and rows read back by
// column.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/model_repo.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::catalog::testing {

inline std::string new_job_id() {
  return unique_name("job-");
}

inline JobSubmission submission(std::string job_id, std::string kind = "embedding",
                                JobExecution execution = JobExecution::Queued,
                                std::optional<std::string> key = std::nullopt,
                                std::int32_t priority = 0) {
  JobSubmission s;
  s.job_id = std::move(job_id);
  s.kind = std::move(kind);
  s.execution = execution;
  s.spec = R"({"kind":"embedding"})";
  s.priority = priority;
  s.idempotency_key = std::move(key);
  return s;
}

class JobsTest : public RepoTest {
 protected:
  // A tenant-aware catalog with an empty binding: the task's tenant scope
  // decides which tenant an operation runs for.
  TenantCatalog tc() const { return TenantCatalog(c(), db::TenantBinding::make(std::nullopt)); }
  JobsRepo jobs() const { return JobsRepo(tc()); }

  std::string submit(const JobSubmission& s) const {
    auto id = jobs().submit_job(s);
    if (!id) ADD_FAILURE() << id.error().display();
    return id.value_or("");
  }
  std::string queued(std::string kind = "embedding", std::int32_t priority = 0) const {
    return submit(
        submission(new_job_id(), std::move(kind), JobExecution::Queued, std::nullopt, priority));
  }
  // One column of one job, as text (NULL: none).
  std::optional<std::string> col(const std::string& job_id, const std::string& column) const {
    CatalogArgs a;
    a.push(CatalogValue::text(job_id));
    return scalar_text(
        c(), fmt::format("SELECT CAST({} AS TEXT) AS v FROM jobs WHERE job_id = $1", column), a);
  }
  void set(const std::string& job_id, const std::string& assignments) const {
    CatalogArgs a;
    a.push(CatalogValue::text(job_id));
    run(fmt::format("UPDATE jobs SET {} WHERE job_id = $1", assignments), a);
  }
  // Claims the given job for the claimer (the only claimable one of its kind).
  JobLease claim(const std::string& kind, const std::string& claimer,
                 Duration lease = Duration::seconds(60)) const {
    auto row = jobs().claim_next(claimer, {kind}, lease);
    if (!row || !*row) {
      ADD_FAILURE() << "nothing claimed for " << kind
                    << (row ? std::string() : ": " + row.error().display());
      return {};
    }
    return JobLease{(*row)->job_id, claimer, (*row)->attempts};
  }
};

inline LoadedModelRecord loaded(std::string name, std::string model_type) {
  LoadedModelRecord m;
  m.name = std::move(name);
  m.model_type = std::move(model_type);
  return m;
}

inline std::string stamp_ago(std::uint64_t secs) {
  return format_catalog_timestamp(utc_now().checked_sub(Duration::seconds(secs)).value());
}

}  // namespace tavro::catalog::testing
