#pragma once

// The job road in the catalog: submission with idempotency keys, reads,
// claims under leases, the guarded writes of a running attempt, completion,
// failure and cancellation, the fine-tune completions, the settlement of
// abandoned jobs, lease renewal and hand-back, and the instance and worker
// rows. Every write of an attempt is guarded by its job id, claimer, attempt
// count and the status "running"; a missed guard is a value, never an error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/backend/catalog_time.h"
#include "db/catalog/backend/handle.h"
#include "db/catalog/lease/job_status.h"
#include "db/catalog/lease/worker_registration.h"
#include "db/catalog/repo/artifact_repo.h"
#include "db/catalog/repo/fine_tune_records.h"
#include "db/catalog/repo/fleet_rows.h"
#include "db/catalog/repo/job_road.h"
#include "db/catalog/repo/job_row.h"
#include "db/catalog/tenant_catalog.h"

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
  // With an empty binding of its own: inside a tenant scope the scope's
  // tenant, else none; a scoped submission is never written as global.
  explicit JobsRepo(Catalog catalog)
      : catalog_(catalog), tenants_(std::move(catalog), db::TenantBinding::make(std::nullopt)) {}
  explicit JobsRepo(TenantCatalog catalog)
      : catalog_(catalog.catalog()), tenants_(std::move(catalog)) {}

  // Submission. Returns the id of the job that holds the submission: the
  // given id when this call inserted it, else the holder of the same
  // (tenant, idempotency key).
  [[nodiscard]] Result<std::string> submit_job(const JobSubmission& submission) const;

  // Reads, under the tenant visibility of the current task.
  [[nodiscard]] Result<std::optional<JobRow>> get_job(std::string_view job_id) const;
  [[nodiscard]] Result<std::vector<JobRow>> list_jobs() const;
  [[nodiscard]] Result<std::vector<WorkerRow>> list_workers() const;
  [[nodiscard]] Result<std::optional<ClaimState>> get_claim_state(std::string_view job_id) const;
  [[nodiscard]] Result<bool> instance_last_seen(std::string_view instance_id,
                                                Duration window) const;
  [[nodiscard]] Result<std::vector<JobKindStatusCount>> count_jobs_by_kind_status() const;
  [[nodiscard]] Result<std::vector<GangCandidate>> list_gang_candidates(
      std::string_view result_root_identity, std::string_view own_instance_id,
      std::string_view kind, Duration window) const;
  [[nodiscard]] Result<std::optional<std::string>> live_peer_addr(std::string_view instance_id,
                                                                  Duration window) const;

  // Claims: the claimed row, or none.
  [[nodiscard]] Result<std::optional<JobRow>> claim_next(std::string_view claimer,
                                                         const std::vector<std::string>& kinds,
                                                         Duration lease) const;
  [[nodiscard]] Result<std::optional<JobRow>> claim_inline_job(std::string_view job_id,
                                                               std::string_view claimer,
                                                               Duration lease) const;

  // Outcomes of an attempt and cancellation: true when this call changed the row.
  [[nodiscard]] Result<bool> finish_job(const JobLease& lease, std::string_view result_json) const;
  [[nodiscard]] static BResult<bool> finish_job_in_tx(CatalogConn& conn, const JobLease& lease,
                                                      std::string_view result_json);
  // status: Failed or Cancelled.
  [[nodiscard]] Result<bool> record_failure(const JobLease& lease, JobStatus status,
                                            std::string_view error) const;
  [[nodiscard]] Result<bool> cancel_job(std::string_view job_id) const;

  // The running attempt's own columns.
  [[nodiscard]] Result<bool> update_claimed_job_column(ClaimedJobColumn column,
                                                       std::string_view value,
                                                       const JobLease& lease) const;
  [[nodiscard]] Result<bool> record_attempt_ranks(const JobLease& lease,
                                                  const std::vector<std::string>& ranks) const;
  [[nodiscard]] Result<bool> record_acceleration_report(const JobLease& lease,
                                                        std::string_view report) const;
  [[nodiscard]] Result<bool> clear_partial_result(const JobLease& lease,
                                                  std::string_view expected) const;
  [[nodiscard]] Result<TrainingSetBinding> record_training_set_identity(
      const JobLease& lease, const TrainingSetIdentityPair& pair) const;
  [[nodiscard]] Result<bool> record_assembly_outcome(std::string_view job_id, std::uint32_t attempt,
                                                     AssemblyOutcome outcome) const;

  // Fine-tune completions: one Serializable transaction each, retried on
  // serialization failures. With a model: none when the job's guard missed,
  // else the locations of the retired checkpoints, whose objects the caller
  // deletes after the commit.
  [[nodiscard]] BResult<std::optional<std::vector<ArtifactLocation>>> finish_job_with_model(
      const JobLease& lease, std::string_view result_json, const ModelRegistrationRequest& output,
      const std::vector<ModelRegistrationRequest>& checkpoints,
      const std::optional<TenantId>& model_tenant) const;
  using ResultBuilder = std::function<Result<std::string>(const storage::StorageUrl&)>;
  [[nodiscard]] BResult<ReuseCompletion> finish_job_with_reused_artifact(
      const JobLease& lease, const TrainedModelSpec& output, std::string_view definition_hash,
      const AnchorMatcher& same_anchors, const std::optional<TenantId>& model_tenant,
      const ResultBuilder& result_builder) const;
  [[nodiscard]] static BResult<void> register_fine_tuned_model_in_tx(
      CatalogConn& conn, const ModelRegistration& registration);
  [[nodiscard]] static BResult<void> upsert_model_row_in_tx(CatalogConn& conn,
                                                            const FineTunedModelRecord& record,
                                                            std::string_view artifact_prefix);
  [[nodiscard]] static BResult<std::vector<ArtifactLocation>> retire_unpublished_checkpoints_in_tx(
      CatalogConn& conn, std::string_view job_id);

  [[nodiscard]] Result<std::vector<SettledJob>> reclaim_expired_jobs(Duration lease) const;
  // Every running inline job that another instance claimed, failed at once
  // ("inline executor died"). Only for a catalog that one process alone can
  // hold open (SQLite's exclusive lock): its opener knows every other
  // instance is gone, without waiting for their liveness to run out.
  [[nodiscard]] Result<std::vector<SettledJob>> fail_inline_jobs_of_other_instances(
      std::string_view own_instance_id) const;
  [[nodiscard]] Result<std::vector<SettledJob>> settle_job(std::string_view job_id,
                                                           Duration lease) const;
  [[nodiscard]] Result<bool> renew_job_lease(const JobLease& lease, Duration duration) const;
  [[nodiscard]] Result<bool> release_job_lease(std::string_view job_id, std::string_view claimed_by,
                                               std::int64_t attempts) const;
  [[nodiscard]] Result<std::uint64_t> release_instance_job_leases(
      std::string_view claimed_by) const;
  // tenant: nullopt outside any tenant scope; inside one, the scope's tenant
  // (which may itself be none).
  [[nodiscard]] Result<std::uint64_t> prune_jobs(
      Duration retention, std::optional<std::optional<TenantId>> tenant_scope) const;
  [[nodiscard]] Result<void> register_instance(const InstanceFields& fields) const;
  [[nodiscard]] Result<bool> heartbeat_instance(std::string_view instance_id) const;
  [[nodiscard]] Result<void> reregister_instance(
      const InstanceFields& fields, const std::optional<WorkerRegistrationValue>& worker) const;
  [[nodiscard]] Result<std::uint64_t> prune_stale_instances(Duration lease) const;
  [[nodiscard]] Result<void> upsert_worker(std::string_view instance_id, std::string_view kinds,
                                           WorkerState state,
                                           const std::vector<WorkerDevice>& devices) const;
  [[nodiscard]] Result<void> delete_worker(std::string_view instance_id) const;

  const Catalog& catalog() const { return catalog_; }

 private:
  [[nodiscard]] Result<std::vector<SettledJob>> settle(std::optional<std::string_view> job_id,
                                                       Duration lease) const;
  Catalog catalog_;
  TenantCatalog tenants_;
};

// Hands back the leases of every running queued-execution job this claimant
// holds, inside the caller's transaction; now is the stamp written.
[[nodiscard]] BResult<std::uint64_t> release_instance_leases_in(CatalogConn& c,
                                                                const std::string& now,
                                                                std::string_view claimed_by);

// The linked building-table sweep: clears the leases of the building result
// tables that this claimant's running jobs write.
[[nodiscard]] BResult<std::uint64_t> release_linked_building_leases(CatalogConn& conn,
                                                                    std::string_view claimant,
                                                                    std::string_view writer);

}  // namespace tavro::catalog
