#pragma once

// Job lease settlement and the process rows: the statements that settle
// abandoned jobs, renew and hand back job leases, and write this process's
// instance and worker rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/catalog_time.h"
#include "db/catalog/handle.h"
#include "db/catalog/worker_registration.h"

namespace tavro::catalog {

struct JobLease {
  std::string job_id;
  std::string claimed_by;
  std::int64_t attempts = 0;
};

struct InstanceFields {
  std::string instance_id;
  std::optional<std::string> label;
  std::optional<std::string> host;
  std::optional<std::string> peer_addr;
  std::optional<std::string> result_root;
  std::optional<std::string> result_root_identity;
};

// A settled job: the row's columns by name, as the settle statements return them.
struct SettledJob {
  std::string job_id;
  std::string status;
  std::string execution;
  std::optional<std::string> error;
  std::optional<std::string> claimed_by;
  std::int64_t attempts = 0;
  std::int64_t releases = 0;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> acceleration_report;
  [[nodiscard]] static BResult<SettledJob> decode(const CatalogRow& row);
};

// The job column list of the settle statements' RETURNING clause.
extern const std::string_view kJobColumns;

class JobsRepo {
 public:
  explicit JobsRepo(Catalog catalog) : catalog_(std::move(catalog)) {}

  [[nodiscard]] Result<std::vector<SettledJob>> reclaim_expired_jobs(Duration lease) const;
  [[nodiscard]] Result<std::vector<SettledJob>> settle_job(std::string_view job_id, Duration lease) const;
  [[nodiscard]] Result<bool> renew_job_lease(const JobLease& lease, Duration duration) const;
  [[nodiscard]] Result<bool> release_job_lease(std::string_view job_id, std::string_view claimed_by,
                                 std::int64_t attempts) const;
  [[nodiscard]] Result<std::uint64_t> release_instance_job_leases(std::string_view claimed_by) const;
  // tenant: nullopt outside any tenant scope; inside one, the scope's tenant
  // (which may itself be none).
  [[nodiscard]] Result<std::uint64_t> prune_jobs(Duration retention,
                                   std::optional<std::optional<TenantId>> tenant_scope) const;
  [[nodiscard]] Result<void> register_instance(const InstanceFields& fields) const;
  [[nodiscard]] Result<bool> heartbeat_instance(std::string_view instance_id) const;
  [[nodiscard]] Result<void> reregister_instance(const InstanceFields& fields,
                                   const std::optional<WorkerRegistrationValue>& worker) const;
  [[nodiscard]] Result<std::uint64_t> prune_stale_instances(Duration lease) const;
  [[nodiscard]] Result<void> upsert_worker(std::string_view instance_id, std::string_view kinds,
                             WorkerState state, const std::vector<WorkerDevice>& devices) const;
  [[nodiscard]] Result<void> delete_worker(std::string_view instance_id) const;

  const Catalog& catalog() const { return catalog_; }

 private:
  [[nodiscard]] Result<std::vector<SettledJob>> settle(std::optional<std::string_view> job_id,
                                         Duration lease) const;
  Catalog catalog_;
};

// Hands back the leases of every running queued-execution job this claimant
// holds, inside the caller's transaction; now is the stamp written.
[[nodiscard]] BResult<std::uint64_t> release_instance_leases_in(CatalogConn& c, const std::string& now,
                                                  std::string_view claimed_by);

// The linked building-table sweep: clears the leases of the building result
// tables that this claimant's running jobs write.
[[nodiscard]] BResult<std::uint64_t> release_linked_building_leases(CatalogConn& conn, std::string_view claimant,
                                                      std::string_view writer);

}  // namespace tavro::catalog
