// The writes that end or annotate a running attempt, and cancellation. Each
// is one guarded statement whose affected-row count is the answer; a miss is
// never re-read here, its callers decide what it means.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/job_utilities.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/row_guards.h"
#include "db/catalog/repo/tenant_guard.h"

namespace tavro::catalog {
namespace {

constexpr std::string_view kPending = R"({"state":"pending"})";
constexpr std::string_view kFinalizedWithout =
    R"({"state":"undetermined","reason":"finalized_without_determination"})";
constexpr std::string_view kFailedBeforeProbe =
    R"({"state":"undetermined","reason":"failed_before_probe"})";

CatalogValue text(std::string_view s) {
  return CatalogValue::text(std::string(s));
}

// The terminal write of an attempt: status, result or error, the pending
// report settled, the lease cleared.
std::string terminal_write(std::string_view payload_column) {
  return fmt::format(
      "UPDATE jobs SET status = $1, {} = $2, {}, lease_expires_at = NULL, updated_at = $5 WHERE "
      "job_id = $6 AND claimed_by = $7 AND status = $8 AND attempts = $9",
      payload_column, acceleration_report_cas_clause(3, 4));
}

void push_terminal_args(CatalogArgs& a, JobStatus status, std::string_view payload,
                        std::string_view report, const JobLease& lease) {
  a.push(text(job_status_text(status)));
  a.push(text(payload));
  a.push(text(kPending));
  a.push(text(report));
  a.push(CatalogValue::text(now_stamp()));
  a.push(CatalogValue::text(lease.job_id));
  a.push(CatalogValue::text(lease.claimed_by));
  a.push(text(job_status_text(JobStatus::Running)));
  a.push(CatalogValue::integer(lease.attempts));
}

}  // namespace

BResult<bool> JobsRepo::finish_job_in_tx(CatalogConn& conn, const JobLease& lease,
                                         std::string_view result_json) {
  CatalogArgs a;
  push_terminal_args(a, JobStatus::Completed, result_json, kFinalizedWithout, lease);
  auto n = conn.execute(terminal_write("result"), a);
  if (!n) return bfail(n.error());
  return *n == 1;
}

Result<bool> JobsRepo::finish_job(const JobLease& lease, std::string_view result_json) const {
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
    return finish_job_in_tx(c, lease, result_json);
  }));
}

Result<bool> JobsRepo::record_failure(const JobLease& lease, JobStatus status,
                                      std::string_view error) const {
  if (status != JobStatus::Failed && status != JobStatus::Cancelled)
    return fail(TavroError::other(fmt::format(
        "record_failure writes a terminal failure, not \"{}\"", job_status_text(status))));
  CatalogArgs a;
  push_terminal_args(a, status, error, kFailedBeforeProbe, lease);
  std::string sql = terminal_write("error");
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted,
                                       [&](CatalogConn& c) -> BResult<bool> {
                                         auto n = c.execute(sql, a);
                                         if (!n) return bfail(n.error());
                                         return *n == 1;
                                       }));
}

Result<bool> JobsRepo::cancel_job(std::string_view job_id) const {
  const RowTenantScope scope = effective_tenant(tenants_.current_tenant());
  CatalogArgs common;
  common.push(CatalogValue::text(now_stamp()));
  common.push(CatalogValue::text(std::string(job_id)));
  std::string tenant_clause = exact_tenant_clause(scope, "", common);
  const std::size_t n = common.len();

  CatalogArgs direct = common;
  direct.push(
      CatalogValue::text(TavroError(TavroError::JobCancelled{std::string(job_id)}).display()));
  direct.push(text(kPending));
  direct.push(text(kFailedBeforeProbe));
  std::string direct_sql = fmt::format(
      "UPDATE jobs SET status = '{}', cancel_requested = TRUE, error = ${}, {}, updated_at = $1 "
      "WHERE job_id = $2 AND status = '{}' AND execution = '{}'{}",
      job_status_text(JobStatus::Cancelled), n + 1, acceleration_report_cas_clause(n + 2, n + 3),
      job_status_text(JobStatus::Queued), job_execution_text(JobExecution::Queued), tenant_clause);
  std::string flag_sql = fmt::format(
      "UPDATE jobs SET cancel_requested = TRUE, updated_at = $1 WHERE job_id = $2 AND status IN "
      "({}){}",
      live_sql_list(), tenant_clause);
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted,
                                       [&](CatalogConn& c) -> BResult<bool> {
                                         auto d = c.execute(direct_sql, direct);
                                         if (!d) return bfail(d.error());
                                         if (*d >= 1) return *d == 1;
                                         // Claimed meanwhile, inline, or running: the executor ends
                                         // it at its next checkpoint; the request is never lost.
                                         auto f = c.execute(flag_sql, common);
                                         if (!f) return bfail(f.error());
                                         return *f == 1;
                                       }));
}

Result<bool> JobsRepo::update_claimed_job_column(ClaimedJobColumn column, std::string_view value,
                                                 const JobLease& lease) const {
  // The column is one of two fixed words, never caller text.
  const char* name = column == ClaimedJobColumn::Ranks ? "ranks" : "acceleration_report";
  std::string sql = fmt::format(
      "UPDATE jobs SET {} = $1, updated_at = $2 WHERE job_id = $3 AND claimed_by = $4 AND status "
      "= $5 AND attempts = $6",
      name);
  CatalogArgs a;
  a.push(text(value));
  a.push(CatalogValue::text(now_stamp()));
  a.push(CatalogValue::text(lease.job_id));
  a.push(CatalogValue::text(lease.claimed_by));
  a.push(text(job_status_text(JobStatus::Running)));
  a.push(CatalogValue::integer(lease.attempts));
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted,
                                       [&](CatalogConn& c) -> BResult<bool> {
                                         auto n = c.execute(sql, a);
                                         if (!n) return bfail(n.error());
                                         return *n == 1;
                                       }));
}

Result<bool> JobsRepo::record_attempt_ranks(const JobLease& lease,
                                            const std::vector<std::string>& ranks) const {
  return update_claimed_job_column(ClaimedJobColumn::Ranks, nlohmann::json(ranks).dump(), lease);
}

Result<bool> JobsRepo::record_acceleration_report(const JobLease& lease,
                                                  std::string_view report) const {
  return update_claimed_job_column(ClaimedJobColumn::AccelerationReport, report, lease);
}

Result<bool> JobsRepo::clear_partial_result(const JobLease& lease,
                                            std::string_view expected) const {
  CatalogArgs a;
  a.push(CatalogValue::text(now_stamp()));
  a.push(CatalogValue::text(lease.job_id));
  a.push(CatalogValue::text(lease.claimed_by));
  a.push(text(job_status_text(JobStatus::Running)));
  a.push(CatalogValue::integer(lease.attempts));
  a.push(text(expected));
  return to_tavro(catalog_.transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) -> BResult<bool> {
        auto n = c.execute(
            "UPDATE jobs SET partial_result = NULL, updated_at = $1 WHERE job_id = $2 AND "
            "claimed_by = $3 AND status = $4 AND attempts = $5 AND partial_result = $6",
            a);
        if (!n) return bfail(n.error());
        return *n == 1;
      }));
}

}  // namespace tavro::catalog
