#pragma once

// Leases: the catalog timestamp form and the SQL of lease times, the job,
// instance and worker rows of this process, the lease keeper thread, and the
// RELEASE sweeps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/catalog/catalog.h"

namespace tavro::config {
struct LeaseConfig;
}

namespace tavro::catalog {

// ---------------------------------------------------------------------------
// Lease time rules.

// The system's real-time clock.
Instant utc_now();
// "%Y-%m-%dT%H:%M:%S%.6fZ", microseconds truncated; instants outside years
// 0000-9999 are clamped to the first or last stamp.
std::string format_catalog_timestamp(Instant t);
// Reads "%Y-%m-%dT%H:%M:%S%.fZ" (fraction optional, any digits, first nine kept).
std::optional<Instant> parse_catalog_timestamp(std::string_view text);
// format_catalog_timestamp(utc_now()).
std::string now_stamp();

// The Postgres rendering of an instant expression as a catalog stamp.
std::string pg_stamp_expr(std::string_view inner);
// The stamp of the database clock on Postgres ("now()", the start of the
// transaction); liveness stamps are written with it so that writers and
// readers on different hosts compare one clock.
std::string pg_now_stamp();

enum class AgeColumn : std::uint8_t { LastSeenAt, UpdatedAt, CreatedAt };
std::string_view age_column_name(AgeColumn c);

// Now plus the duration, as a stamp. The arithmetic is checked: a duration
// that would carry the instant past the last stamp gives the last stamp.
std::string lease_expiry_value(SqlDialect dialect, Duration duration, CatalogArgs& args);
// column < now minus age (strict); an age reaching before the first stamp
// gives the first stamp, which no stamp is older than.
std::string older_than_predicate(AgeColumn column, std::optional<std::string_view> alias,
                                 SqlDialect dialect, Duration age, CatalogArgs& args);
// (column IS NULL OR column < now).
std::string lease_free_predicate(std::string_view column, SqlDialect dialect, CatalogArgs& args);

bool is_recent_stamp(std::string_view stamp, Duration window, Instant now);

struct LeaseRemaining {
  enum class Kind : std::uint8_t { NoLease, Unreadable, Remaining } kind;
  Duration remaining;
};
LeaseRemaining lease_remaining(const std::optional<std::string>& stamp, Instant now);

Duration double_span(Duration d);
Duration triple_span(Duration d);

enum class JobStatus : std::uint8_t { Queued, Running, Completed, Failed, Cancelled };
std::string_view job_status_text(JobStatus s);
std::string terminal_sql_list();
std::string live_sql_list();

// The lease timing of [lease]: the lease duration and the heartbeat interval.
struct LeaseTiming {
  Duration duration = Duration::seconds(30);
  Duration heartbeat = Duration::seconds(10);
};

// The validated [lease] section as lease timing; its Config error otherwise.
[[nodiscard]] Result<LeaseTiming> lease_timing_from_config(const config::LeaseConfig& lease);

// ---------------------------------------------------------------------------
// Job lease settlement and process rows.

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

enum class WorkerState : std::uint8_t { Warming, Claiming, Draining };
std::string_view worker_state_text(WorkerState s);

struct WorkerDevice {
  std::string kind;
  std::uint32_t ordinal = 0;
};
// Compact JSON: [{"kind":"cuda","ordinal":0}], "[]" when empty.
std::string encode_devices(const std::vector<WorkerDevice>& devices);

struct WorkerRegistrationValue {
  std::string instance_id;
  std::string kinds;
  std::vector<WorkerDevice> devices;
  WorkerState state = WorkerState::Claiming;
};

// This process's current worker registration, shared with the keeper's
// re-registration of the instance.
class WorkerRegistration {
 public:
  std::optional<WorkerRegistrationValue> snapshot() const;
  // Replaces the held value and returns the old one.
  std::optional<WorkerRegistrationValue> take(std::optional<WorkerRegistrationValue> value);

 private:
  mutable std::mutex mu_;
  std::optional<WorkerRegistrationValue> value_;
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
  Result<std::vector<SettledJob>> settle_job(std::string_view job_id, Duration lease) const;
  [[nodiscard]] Result<bool> renew_job_lease(const JobLease& lease, Duration duration) const;
  Result<bool> release_job_lease(std::string_view job_id, std::string_view claimed_by,
                                 std::int64_t attempts) const;
  [[nodiscard]] Result<std::uint64_t> release_instance_job_leases(std::string_view claimed_by) const;
  // tenant: nullopt outside any tenant scope; inside one, the scope's tenant
  // (which may itself be none).
  [[nodiscard]] Result<std::uint64_t> prune_jobs(Duration retention,
                                   std::optional<std::optional<TenantId>> tenant_scope) const;
  [[nodiscard]] Result<void> register_instance(const InstanceFields& fields) const;
  Result<bool> heartbeat_instance(std::string_view instance_id) const;
  [[nodiscard]] Result<void> reregister_instance(const InstanceFields& fields,
                                   const std::optional<WorkerRegistrationValue>& worker) const;
  [[nodiscard]] Result<std::uint64_t> prune_stale_instances(Duration lease) const;
  Result<void> upsert_worker(std::string_view instance_id, std::string_view kinds,
                             WorkerState state, const std::vector<WorkerDevice>& devices) const;
  [[nodiscard]] Result<void> delete_worker(std::string_view instance_id) const;

  const Catalog& catalog() const { return catalog_; }

 private:
  [[nodiscard]] Result<std::vector<SettledJob>> settle(std::optional<std::string_view> job_id, Duration lease) const;
  Catalog catalog_;
};

// The linked building-table sweep: clears the leases of the building result
// tables that this claimant's running jobs write.
[[nodiscard]] BResult<std::uint64_t> release_linked_building_leases(CatalogConn& conn, std::string_view claimant,
                                                      std::string_view writer);

// ---------------------------------------------------------------------------
// Lease keeper.

// This process's instance record, shared by its owner and the keeper's
// Instance hold.
struct InstanceRegistry {
  InstanceFields fields;
  std::shared_ptr<WorkerRegistration> worker;  // may be null: no worker row is written

  static std::shared_ptr<InstanceRegistry> make(
      std::string instance_id, std::optional<std::string> label, std::optional<std::string> host,
      std::optional<std::string> peer_addr,
      std::optional<std::pair<std::string, std::string>> result_root_and_identity);
};

struct LeaseHold {
  struct Instance { std::shared_ptr<InstanceRegistry> registry; };
  struct Job { std::string job_id; std::string claimed_by; std::int32_t attempts = 0; };
  std::variant<Instance, Job> value;
};

struct HoldRelease {
  std::uint64_t released = 0;
  std::uint64_t not_required = 0;
  std::uint64_t failed = 0;
  std::uint64_t attempted = 0;
  bool operator==(const HoldRelease&) const = default;
};

struct KeeperShared;

// The guard a holder keeps while it holds a lease; dropping it removes the
// hold from the keeper.
class LeaseHoldGuard {
 public:
  LeaseHoldGuard(std::shared_ptr<KeeperShared> shared, std::uint64_t id,
                 std::shared_ptr<std::atomic<bool>> lost,
                 std::shared_ptr<std::atomic<std::uint64_t>> renewed);
  ~LeaseHoldGuard();
  LeaseHoldGuard(const LeaseHoldGuard&) = delete;
  LeaseHoldGuard& operator=(const LeaseHoldGuard&) = delete;

  // Lost, keeper dead, or not renewed within one lease duration.
  bool is_stale() const;
  bool is_lost() const { return lost_->load(); }
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<KeeperShared> shared_;
  std::uint64_t id_;
  std::shared_ptr<std::atomic<bool>> lost_;
  std::shared_ptr<std::atomic<std::uint64_t>> renewed_;
};

// Opens a new catalog handle on the session's settings; called once per
// connection attempt of the keeper.
using CatalogConnector = std::function<Result<Catalog>()>;
// A connector that opens catalogs on a copy of the configuration's
// [catalog] settings.
CatalogConnector catalog_connector(const config::TavroConfig& config, EnvLookup env = {});

class LeaseKeeper {
 public:
  // Starts the keeper thread and waits until it reports ready or fails.
  [[nodiscard]] static Result<std::shared_ptr<LeaseKeeper>> spawn(CatalogConnector connector, LeaseTiming timing);
  // Releasing the handle asks the keeper to stop and detaches its thread.
  ~LeaseKeeper();

  std::unique_ptr<LeaseHoldGuard> hold(LeaseHold hold);

  // The keeper thread runs.
  bool is_alive() const;
  // Alive, and its last fully successful renewal pass is no older than one
  // lease duration. Health reports read this.
  bool is_healthy() const;
  // The end of the last renewal pass in which no renewal failed (started_at
  // before the first). The heartbeat-age metric is measured from it.
  std::chrono::steady_clock::time_point last_renewal() const;
  double heartbeat_age_seconds() const;

  // Asks for a release pass over the job holds and waits for its counts.
  [[nodiscard]] Result<HoldRelease> release_job_holds(Duration window);
  // Stops the keeper and joins its thread within the window.
  [[nodiscard]] Status shutdown(Duration window);

  const LeaseTiming& timing() const { return timing_; }

 private:
  LeaseKeeper(std::shared_ptr<KeeperShared> shared, LeaseTiming timing)
      : shared_(std::move(shared)), timing_(timing) {}
  std::shared_ptr<KeeperShared> shared_;
  LeaseTiming timing_;
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;
};

// ---------------------------------------------------------------------------
// RELEASE.

struct ReleaseSweep {
  std::optional<std::uint64_t> jobs;
  std::optional<std::uint64_t> building;
};

// The two bulk statements of RELEASE, each in a transaction of its own.
ReleaseSweep run_release_sweeps(const Catalog& catalog, std::string_view claimant,
                                std::string_view writer);

struct ReleaseReport {
  std::optional<HoldRelease> holds;  // nullopt: Unobserved
  ReleaseSweep sweep;
  // Every lease confirmed handed back: exit status 0, else 3.
  bool confirmed() const;
  int exit_status() const { return confirmed() ? 0 : 3; }
};

// The process's RELEASE when no worker runs: the keeper's pass over its job
// holds (bounded by one heartbeat), then the sweeps.
ReleaseReport release_job_leases(LeaseKeeper& keeper, const Catalog& catalog,
                                 std::string_view claimant, std::string_view writer);

}  // namespace tavro::catalog
