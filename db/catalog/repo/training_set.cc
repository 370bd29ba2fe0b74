// The training-set identity of a job (recorded once, confirmed by later
// attempts) and the back-off of its assembly, which keeps a job whose
// training set keeps failing from being claimed again at once.

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/job_utilities.h"
#include "db/catalog/repo/jobs_repo.h"

namespace tavro::catalog {
namespace {

struct IdentityReread {
  std::optional<std::string> claimed_by;
  std::int32_t attempts = 0;
  std::optional<std::string> ref, location;
  [[nodiscard]] static BResult<IdentityReread> decode(const CatalogRow& row) {
    IdentityReread r;
    RowReader in(row);
    in.opt_text("claimed_by", r.claimed_by)
        .i32("attempts", r.attempts)
        .opt_text("training_set_ref", r.ref)
        .opt_text("training_set_location", r.location);
    if (!in.ok()) return bfail(in.status().error());
    return r;
  }
};

struct FailureCount {
  std::int32_t n = 0;
  [[nodiscard]] static BResult<FailureCount> decode(const CatalogRow& row) {
    auto v = row.get_i32("assembly_failures");
    if (!v) return bfail(v.error());
    return FailureCount{*v};
  }
};

}  // namespace

Result<TrainingSetBinding> JobsRepo::record_training_set_identity(
    const JobLease& lease, const TrainingSetIdentityPair& pair) const {
  CatalogArgs a;
  a.push(CatalogValue::text(pair.training_set_ref));
  a.push(CatalogValue::text(pair.training_set_location));
  a.push(CatalogValue::text(now_stamp()));
  a.push(CatalogValue::text(lease.job_id));
  a.push(CatalogValue::text(lease.claimed_by));
  a.push(CatalogValue::integer(lease.attempts));
  CatalogArgs r;
  r.push(CatalogValue::text(lease.job_id));
  return to_tavro(catalog_.transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) -> BResult<TrainingSetBinding> {
        auto n = c.execute(
            "UPDATE jobs SET training_set_ref = $1, training_set_location = $2, updated_at = $3 "
            "WHERE job_id = $4 AND claimed_by = $5 AND attempts = $6 AND training_set_ref IS NULL "
            "AND training_set_location IS NULL",
            a);
        if (!n) return bfail(n.error());
        if (*n == 1) return TrainingSetBinding::Recorded;
        auto row = c.fetch_optional<IdentityReread>(
            "SELECT claimed_by, attempts, training_set_ref, training_set_location FROM jobs WHERE "
            "job_id = $1",
            r);
        if (!row) return bfail(row.error());
        const auto& x = *row;
        if (x && x->claimed_by && x->ref && x->location && *x->claimed_by == lease.claimed_by &&
            x->attempts == lease.attempts && *x->ref == pair.training_set_ref &&
            *x->location == pair.training_set_location)
          return TrainingSetBinding::AlreadyRecorded;
        return TrainingSetBinding::NotRecorded;
      }));
}

Result<bool> JobsRepo::record_assembly_outcome(std::string_view job_id, std::uint32_t attempt,
                                               AssemblyOutcome outcome) const {
  const SqlDialect d = catalog_.dialect();
  const std::string stamp = now_stamp();
  CatalogArgs read;
  read.push(CatalogValue::text(std::string(job_id)));
  read.push(CatalogValue::integer(attempt));
  // The row lock queues concurrent outcomes of one attempt on Postgres; the
  // SQLite write transaction already serialises them.
  std::string read_sql =
      fmt::format("SELECT assembly_failures FROM jobs WHERE job_id = $1 AND attempts = $2{}",
                  d == SqlDialect::Postgres ? " FOR UPDATE" : "");
  return to_tavro(catalog_.transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) -> BResult<bool> {
        auto row = c.fetch_optional<FailureCount>(read_sql, read);
        if (!row) return bfail(row.error());
        if (!*row) return false;
        const std::int32_t stored = (*row)->n;
        // A negative stored count reads as the largest one.
        const std::uint32_t stored_u = stored < 0 ? UINT32_MAX : static_cast<std::uint32_t>(stored);
        std::int32_t count = stored;
        std::optional<std::uint32_t> backoff_of;
        switch (outcome) {
          case AssemblyOutcome::Refuted:
          case AssemblyOutcome::AllRootDivergent:
            count = stored == INT32_MAX ? INT32_MAX : stored + 1;
            backoff_of = count < 0 ? UINT32_MAX : static_cast<std::uint32_t>(count);
            break;
          case AssemblyOutcome::Unavailable:
          case AssemblyOutcome::StoreUnavailable:
          case AssemblyOutcome::ShortListed: backoff_of = stored_u; break;
          case AssemblyOutcome::NoBody:
          case AssemblyOutcome::Drain:
          case AssemblyOutcome::Cancelled: break;
          case AssemblyOutcome::Success: count = 0; break;
        }
        CatalogArgs a;
        a.push(CatalogValue::integer(count));
        std::string next = "NULL";
        if (backoff_of)
          next = lease_expiry_value(d, Duration::seconds(assembly_backoff_secs(*backoff_of)), a);
        a.push(CatalogValue::text(stamp));
        const std::size_t u = a.len();
        a.push(CatalogValue::text(std::string(job_id)));
        a.push(CatalogValue::integer(attempt));
        auto n = c.execute(
            fmt::format("UPDATE jobs SET assembly_failures = $1, next_assembly_after = {}, "
                        "updated_at = ${} WHERE job_id = ${} AND attempts = ${}",
                        next, u, u + 1, u + 2),
            a);
        if (!n) return bfail(n.error());
        return *n == 1;
      }));
}

}  // namespace tavro::catalog
