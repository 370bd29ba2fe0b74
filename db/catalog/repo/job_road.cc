#include "db/catalog/repo/job_road.h"

#include <array>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/job_utilities.h"

namespace tavro::catalog {

std::string_view job_execution_text(JobExecution e) {
  return e == JobExecution::Inline ? "inline" : "queued";
}

std::string_view assembly_outcome_name(AssemblyOutcome o) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Refuted", "AllRootDivergent", "Unavailable", "StoreUnavailable", "ShortListed", "NoBody",
      "Drain",   "Cancelled",        "Success"};
  return kNames[static_cast<std::size_t>(o)];
}

BResult<ClaimState> ClaimState::decode(const CatalogRow& row) {
  ClaimState s;
  std::optional<std::string> lease;
  RowReader in(row);
  // The request document and the lease first: both are derived, and a row whose later
  // columns do not read fails whatever they say.
  in.text("spec", s.spec)
      .then([&]() -> BResult<void> {
        s.world_size = spec_world_size(s.spec);
        return {};
      })
      .opt_text("lease_expires_at", lease)
      .then([&]() -> BResult<void> {
        auto r = catalog::lease_remaining(lease, utc_now());
        if (r.kind == LeaseRemaining::Kind::Remaining) s.lease_remaining = r.remaining;
        return {};
      })
      .text("status", s.status)
      .opt_text("claimed_by", s.claimed_by)
      .i32("attempts", s.attempts)
      .opt_text("tenant_id", s.tenant_id)
      .opt_text("training_set_ref", s.training_set_ref)
      .opt_text("training_set_location", s.training_set_location);
  if (!in.ok()) return bfail(in.status().error());
  return s;
}

BResult<JobKindStatusCount> JobKindStatusCount::decode(const CatalogRow& row) {
  JobKindStatusCount c;
  RowReader in(row);
  in.text("kind", c.kind).text("status", c.status).i64("n", c.n);
  if (!in.ok()) return bfail(in.status().error());
  return c;
}

}  // namespace tavro::catalog
