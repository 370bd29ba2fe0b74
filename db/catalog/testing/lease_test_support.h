#pragma once

// Test support for lease tests: a migrated catalog per case on either backend,
// job and instance rows made to measure, and short lease timings.

#include <gtest/gtest.h>

#include <thread>

#include "db/catalog/testing/catalog_test_support.h"

namespace tavro::catalog::testing {

using namespace std::chrono_literals;

class LeaseBackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { catalog_.emplace(place.open_migrated()); }
  void TearDown() override {
    if (catalog_) catalog_->close();
  }
  const Catalog& c() { return *catalog_; }

  // A job row; lease_expires_at relative to now (seconds), or none.
  void insert_job(const std::string& id, const std::string& status, const std::string& execution,
                  std::optional<std::string> claimed_by, std::int64_t attempts,
                  std::int64_t releases, std::optional<std::int64_t> lease_in_secs,
                  const std::string& report = R"({"state":"pending"})",
                  std::optional<std::string> partial_result = std::nullopt,
                  std::optional<std::string> tenant = std::nullopt,
                  std::optional<std::string> updated_at = std::nullopt) {
    CatalogArgs a;
    a.push(CatalogValue::text(id));
    a.push(CatalogValue::text(status));
    a.push(CatalogValue::text(execution));
    a.push(CatalogValue::opt_text(claimed_by));
    a.push(CatalogValue::integer(attempts));
    a.push(CatalogValue::integer(releases));
    std::optional<std::string> lease;
    if (lease_in_secs) {
      Instant now = utc_now();
      lease = format_catalog_timestamp(*lease_in_secs >= 0
                                           ? *now.checked_add(Duration::seconds(*lease_in_secs))
                                           : *now.checked_sub(Duration::seconds(-*lease_in_secs)));
    }
    a.push(CatalogValue::opt_text(lease));
    a.push(CatalogValue::text(report));
    a.push(CatalogValue::opt_text(partial_result));
    a.push(CatalogValue::opt_text(tenant));
    a.push(CatalogValue::text(updated_at.value_or(now_stamp())));
    exec(
        c(),
        "INSERT INTO jobs (job_id, kind, status, execution, spec, claimed_by, attempts, releases, "
        "lease_expires_at, acceleration_report, partial_result, tenant_id, created_at, updated_at) "
        "VALUES ($1, 'embedding', $2, $3, '{}', $4, $5, $6, $7, $8, $9, $10, $11, $11)",
        a);
  }
  std::optional<std::string> job_col(const std::string& id, const std::string& col) {
    CatalogArgs a;
    a.push(CatalogValue::text(id));
    return scalar_text(c(), fmt::format("SELECT {} AS v FROM jobs WHERE job_id = $1", col), a);
  }
  std::int64_t job_int(const std::string& id, const std::string& col) {
    CatalogArgs a;
    a.push(CatalogValue::text(id));
    return scalar_int(
        c(), fmt::format("SELECT CAST({} AS BIGINT) AS v FROM jobs WHERE job_id = $1", col), a);
  }
  void register_instance(const std::string& id) {
    ASSERT_TRUE(JobsRepo(c()).register_instance(
        InstanceFields{id, "l", "h", std::nullopt, std::nullopt, std::nullopt}));
  }
  void set_last_seen(const std::string& id, std::int64_t secs_ago) {
    CatalogArgs a;
    a.push(CatalogValue::text(
        format_catalog_timestamp(*utc_now().checked_sub(Duration::seconds(secs_ago)))));
    a.push(CatalogValue::text(id));
    exec(c(), "UPDATE instances SET last_seen_at = $1 WHERE instance_id = $2", a);
  }

  CatalogPlace place{GetParam()};
  std::optional<Catalog> catalog_;
};

constexpr LeaseTiming kShort{Duration::seconds(3), Duration::seconds(1)};

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

}  // namespace tavro::catalog::testing
