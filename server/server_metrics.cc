#include "server/server_metrics.h"

#include "db/catalog/lease.h"
#include "db/index/placed/peer_search.h"
#include "db/index/placed/segment_placement.h"

namespace tavro::server {

namespace {

template <typename T>
ServerResult<std::shared_ptr<T>> registered(Result<std::shared_ptr<T>> r) {
  if (!r) return std::unexpected(ServerError::MetricsRegistry{r.error().display()});
  return std::move(*r);
}

}  // namespace

ServerResult<std::shared_ptr<ServerMetrics>> ServerMetrics::create() {
  std::shared_ptr<ServerMetrics> m(new ServerMetrics());
  m->registry_ = std::make_shared<metrics::Registry>();
  auto& reg = *m->registry_;
#define TAVRO_SET(field, expr)                 \
  {                                            \
    auto r = registered(expr);                 \
    if (!r) return std::unexpected(r.error()); \
    m->field = std::move(*r);                  \
  }
  TAVRO_SET(grpc_requests_,
            reg.counter("tavro_grpc_requests_total",
                        "Total number of gRPC requests served across all tavro.v1 services."))
  TAVRO_SET(flight_queries_, reg.counter("tavro_flight_queries_total",
                                         "Total number of Flight SQL queries executed."))
  TAVRO_SET(eval_invocations_,
            reg.counter("tavro_eval_invocations_total", "Total number of eval RPCs invoked."))
  TAVRO_SET(
      search_latency_,
      reg.histogram("tavro_search_latency_seconds", "Vector-search request latency, in seconds.",
                    {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5}))
  TAVRO_SET(refused_,
            reg.counter_family(
                "tavro_grpc_refused_total",
                "Total number of gRPC/Flight requests refused at the [server.limits] edge, "
                "labelled by refusal reason.",
                "reason"))
  TAVRO_SET(peer_requests_,
            reg.counter_family("tavro_peer_requests_total",
                               "Total number of tavro.v1.peer.PeerService requests served on this "
                               "replica's [server] peer_bind listener, labelled by rpc.",
                               "rpc"))
  TAVRO_SET(gang_requests_,
            reg.counter_family("tavro_gang_requests_total",
                               "Total number of tavro.v1.gang.GangService requests served on this "
                               "replica's [server] peer_bind listener, labelled by rpc.",
                               "rpc"))
  TAVRO_SET(job_wait_queries_,
            reg.counter("tavro_job_wait_catalog_queries_total",
                        "Total number of catalog queries issued by JobService/WaitJob watches."))
#undef TAVRO_SET
  return m;
}

ServerResult<void> ServerMetrics::register_lease_heartbeat(
    std::shared_ptr<catalog::LeaseKeeper> keeper) {
  std::lock_guard lock(heartbeat_mu_);
  if (heartbeat_age_) return {};
  auto g = registered(registry_->gauge("tavro_lease_heartbeat_age_seconds",
                                       "Seconds since this process's lease keeper last completed a "
                                       "renewal pass over every lease it holds."));
  if (!g) return std::unexpected(g.error());
  keeper_ = std::move(keeper);
  heartbeat_age_ = std::move(*g);
  return {};
}

ServerResult<void> ServerMetrics::register_peer_search_failures(
    std::shared_ptr<const index::PeerSearchFailures> failures) {
  auto outcomes = [failures] {
    std::vector<metrics::Sample> out;
    for (std::string_view label : index::PeerSearchFailures::kLabels)
      out.push_back(metrics::Sample{{{"reason", std::string(label)}},
                                    static_cast<double>(failures->value(label).value_or(0))});
    return out;
  };
  if (auto r = registry_->collector("tavro_peer_search_failures_total",
                                    std::string(index::kPeerSearchFailuresHelp),
                                    metrics::Kind::Counter, std::move(outcomes));
      !r)
    return std::unexpected(ServerError::MetricsRegistry{r.error().display()});
  return {};
}

ServerResult<void> ServerMetrics::register_placement_ring_empty(
    std::shared_ptr<const std::atomic<std::uint64_t>> ring_empty) {
  auto count = [ring_empty] {
    return std::vector<metrics::Sample>{
        metrics::Sample{{}, static_cast<double>(ring_empty->load(std::memory_order_relaxed))}};
  };
  if (auto r = registry_->collector("tavro_placement_ring_empty_total",
                                    std::string(index::kPlacementRingEmptyHelp),
                                    metrics::Kind::Counter, std::move(count));
      !r)
    return std::unexpected(ServerError::MetricsRegistry{r.error().display()});
  return {};
}

ServerResult<void> ServerMetrics::register_worker_gauges(std::function<WorkerGauges()> read) {
  using Counts = std::vector<std::pair<std::string, std::uint64_t>> WorkerGauges::*;
  auto by_kind = [read](Counts counts) {
    return [read, counts] {
      std::vector<metrics::Sample> out;
      const WorkerGauges gauges = read();
      for (const auto& [kind, n] : gauges.*counts)
        out.push_back(metrics::Sample{{{"kind", kind}}, static_cast<double>(n)});
      return out;
    };
  };
  auto flag = [read](bool WorkerGauges::*field) {
    return [read, field] {
      return std::vector<metrics::Sample>{metrics::Sample{{}, (read().*field) ? 1.0 : 0.0}};
    };
  };
  struct Family {
    const char* name;
    const char* help;
    metrics::Collector collect;
  };
  const Family families[] = {
      {"tavro_jobs_queued", "Loop-claimable jobs waiting in the catalog, by kind, as last sampled.",
       by_kind(&WorkerGauges::queued)},
      {"tavro_jobs_running", "Loop-claimable jobs running, by kind, as last sampled.",
       by_kind(&WorkerGauges::running)},
      {"tavro_worker_jobs_in_flight", "1 while this process's worker runs a claimed job.",
       flag(&WorkerGauges::in_flight)},
      {"tavro_worker_claim_loop_up", "1 while this process's claim loop runs.",
       flag(&WorkerGauges::loop_up)},
  };
  for (const auto& f : families)
    if (auto r = registry_->collector(f.name, f.help, metrics::Kind::Gauge, f.collect); !r)
      return std::unexpected(ServerError::MetricsRegistry{r.error().display()});
  return {};
}

void ServerMetrics::refresh_sampled() {
  std::lock_guard lock(heartbeat_mu_);
  if (heartbeat_age_ && keeper_) heartbeat_age_->set(keeper_->heartbeat_age_seconds());
}

std::string_view peer_rpc_label(std::string_view method) {
  if (method == "SegmentSearch" || method == "ExactRescore") return method;
  return "unknown";
}

std::string_view gang_rpc_label(std::string_view method) {
  return method == "RunRank" ? method : "unknown";
}

void count_request(ServerMetrics& metrics, std::string_view path) {
  auto starts = [&](std::string_view p) { return path.substr(0, p.size()) == p; };
  if (starts("/tavro.v1.")) metrics.grpc_requests().inc();
  if (path == "/arrow.flight.protocol.FlightService/DoGet") metrics.flight_queries().inc();
  if (starts("/tavro.v1.eval.EvalService/")) metrics.eval_invocations().inc();
  constexpr std::string_view kPeer = "/tavro.v1.peer.PeerService/";
  constexpr std::string_view kGang = "/tavro.v1.gang.GangService/";
  if (starts(kPeer)) metrics.peer_requests().with(peer_rpc_label(path.substr(kPeer.size()))).inc();
  if (starts(kGang)) metrics.gang_requests().with(gang_rpc_label(path.substr(kGang.size()))).inc();
}

}  // namespace tavro::server
