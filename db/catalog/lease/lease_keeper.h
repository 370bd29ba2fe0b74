#pragma once

// The lease keeper: one thread with its own catalog connection that renews
// every held lease each heartbeat, and the guards through which holders
// register their leases with it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "db/catalog/backend/handle.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/config/environment.h"

namespace tavro::config {
struct TavroConfig;
}

namespace tavro::catalog {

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
  struct Instance {
    std::shared_ptr<InstanceRegistry> registry;
  };
  struct Job {
    std::string job_id;
    std::string claimed_by;
    std::int32_t attempts = 0;
  };
  // A building result table, renewed through its unscoped row guard.
  struct Table {
    std::string table_name;
    std::string writer_id;
  };
  // A building version of a ready table.
  struct Version {
    std::string table_name;
    std::string writer_id;
    std::int64_t version = 0;
  };
  std::variant<Instance, Job, Table, Version> value;
};

// The last instant (milliseconds on the keeper's clock) at which a writer may
// still trust a lease whose renewal was sent at sent_ms and answered after
// rtt_ms: the expiry as the catalog set it can be no earlier than sent_ms
// plus the lease, and the writer keeps one heartbeat and one more round trip
// in hand for the step it is about to publish. Negative when no such instant
// exists.
std::int64_t writer_lease_deadline_ms(std::uint64_t sent_ms, std::uint64_t rtt_ms,
                                      const LeaseTiming& timing);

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
                 std::shared_ptr<std::atomic<std::uint64_t>> renewed,
                 std::shared_ptr<std::atomic<std::int64_t>> deadline = nullptr);
  ~LeaseHoldGuard();
  LeaseHoldGuard(const LeaseHoldGuard&) = delete;
  LeaseHoldGuard& operator=(const LeaseHoldGuard&) = delete;

  // Lost, keeper dead, or not renewed within one lease duration.
  bool is_stale() const;
  bool is_lost() const { return lost_->load(); }
  // A writer's local test before it publishes under the lease: not lost, the
  // keeper alive, and the keeper's clock not past the writer deadline of the
  // last renewal (writer_lease_deadline_ms). Reads atomics only.
  bool lease_held() const;
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<KeeperShared> shared_;
  std::uint64_t id_;
  std::shared_ptr<std::atomic<bool>> lost_;
  std::shared_ptr<std::atomic<std::uint64_t>> renewed_;
  std::shared_ptr<std::atomic<std::int64_t>> deadline_;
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
  [[nodiscard]] static Result<std::shared_ptr<LeaseKeeper>> spawn(CatalogConnector connector,
                                                                  LeaseTiming timing);
  // Releasing the handle asks the keeper to stop and detaches its thread.
  ~LeaseKeeper();

  std::unique_ptr<LeaseHoldGuard> hold(LeaseHold hold);
  // As hold, for a lease whose current expiry was set by a statement sent at
  // leased_at (before the writer's begin, say): the writer deadline counts
  // from there until the keeper's first renewal.
  std::unique_ptr<LeaseHoldGuard> hold(LeaseHold hold,
                                       std::chrono::steady_clock::time_point leased_at);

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

}  // namespace tavro::catalog
