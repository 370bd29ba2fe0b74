#pragma once

// The process's one metrics registry and the handles of its families. Shared
// by the request layer, which counts into it, and /metrics, which exports it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/telemetry/metrics.h"
#include "server/server_error.h"

namespace tavro::catalog {
class LeaseKeeper;
}
namespace tavro::index {
class PeerSearchFailures;
}

namespace tavro::server {

class ServerMetrics {
 public:
  // The registry with the eight pushed families, in their order.
  static ServerResult<std::shared_ptr<ServerMetrics>> create();

  // tavro_lease_heartbeat_age_seconds, sampled at each scrape from the
  // keeper. A second call does nothing.
  ServerResult<void> register_lease_heartbeat(std::shared_ptr<catalog::LeaseKeeper> keeper);
  // tavro_peer_search_failures_total: the ten ladder outcomes of this
  // instance's placed searches, every label always present, read at each
  // scrape.
  ServerResult<void> register_peer_search_failures(
      std::shared_ptr<const index::PeerSearchFailures> failures);
  // tavro_placement_ring_empty_total, read at each scrape; only for a
  // placement that can fall back to all-local.
  ServerResult<void> register_placement_ring_empty(
      std::shared_ptr<const std::atomic<std::uint64_t>> ring_empty);

  // What this process's job worker shows at a scrape: the sampled per-kind
  // counts of loop-claimable jobs, whether a claimed job runs and whether
  // the claim loop is up.
  struct WorkerGauges {
    std::vector<std::pair<std::string, std::uint64_t>> queued;
    std::vector<std::pair<std::string, std::uint64_t>> running;
    bool in_flight = false;
    bool loop_up = false;
  };
  // tavro_jobs_queued, tavro_jobs_running (by kind), tavro_worker_jobs_in_flight
  // and tavro_worker_claim_loop_up, each read at every scrape.
  ServerResult<void> register_worker_gauges(std::function<WorkerGauges()> read);

  void record_refusal(std::string_view reason) { refused_->with(reason).inc(); }
  // Updates the sampled gauges; called by /metrics before it encodes.
  void refresh_sampled();
  std::string encode() const { return registry_->encode(); }

  metrics::Counter& grpc_requests() { return *grpc_requests_; }
  metrics::Counter& flight_queries() { return *flight_queries_; }
  metrics::Counter& eval_invocations() { return *eval_invocations_; }
  metrics::Histogram& search_latency() { return *search_latency_; }
  metrics::Family<metrics::Counter>& refused() { return *refused_; }
  metrics::Family<metrics::Counter>& peer_requests() { return *peer_requests_; }
  metrics::Family<metrics::Counter>& gang_requests() { return *gang_requests_; }
  // tavro_job_wait_catalog_queries_total: every catalog query a WaitJob
  // watch issues, counted as it is issued, so an operator (and a test) sees
  // what the watchers ask of the catalog, not what its pool lets through.
  metrics::Counter& job_wait_queries() { return *job_wait_queries_; }

 private:
  ServerMetrics() = default;

  std::shared_ptr<metrics::Registry> registry_;
  std::shared_ptr<metrics::Counter> grpc_requests_;
  std::shared_ptr<metrics::Counter> flight_queries_;
  std::shared_ptr<metrics::Counter> eval_invocations_;
  std::shared_ptr<metrics::Histogram> search_latency_;
  std::shared_ptr<metrics::Family<metrics::Counter>> refused_;
  std::shared_ptr<metrics::Family<metrics::Counter>> peer_requests_;
  std::shared_ptr<metrics::Family<metrics::Counter>> gang_requests_;
  std::shared_ptr<metrics::Counter> job_wait_queries_;

  std::mutex heartbeat_mu_;
  std::shared_ptr<catalog::LeaseKeeper> keeper_;
  std::shared_ptr<metrics::Gauge> heartbeat_age_;
};

// The method names a request path may count under in the rpc label; any
// other path counts as "unknown", so a scan of random paths cannot grow the
// series without bound.
std::string_view peer_rpc_label(std::string_view method);
std::string_view gang_rpc_label(std::string_view method);

// Counts one request on the main listener by its path.
void count_request(ServerMetrics& metrics, std::string_view path);

}  // namespace tavro::server
