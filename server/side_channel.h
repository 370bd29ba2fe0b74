#pragma once

// The HTTP side channel for supervisors and scrapers: /healthz (are the
// process's background loops sound), /readyz (should traffic come here now)
// and /metrics (the registry in the Prometheus text format). GET and HEAD
// only; another method on those paths is 405, any other path 404.
//
// The readiness check asks the catalog, but never waits on it for more than
// two seconds: a hung catalog answers 503, never a hung probe. One catalog
// ask is in flight at a time; probes that arrive meanwhile share it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/server_error.h"
#include "server/server_metrics.h"

namespace tavro::server {

// What /readyz asks once the process is neither draining nor preloading:
// nothing when ready, else the reason.
class ReadinessCheck {
 public:
  virtual ~ReadinessCheck() = default;
  virtual std::optional<std::string> check() = 0;
};

// Runs a blocking check on a thread of its own and waits for it at most the
// timeout; a check still running is joined by the next caller instead of
// started again.
class BoundedCheck final : public ReadinessCheck {
 public:
  BoundedCheck(std::function<std::optional<std::string>()> check, std::chrono::milliseconds timeout)
      : check_(std::move(check)), timeout_(timeout) {}
  std::optional<std::string> check() override;

 private:
  std::function<std::optional<std::string>()> check_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::shared_future<std::optional<std::string>> in_flight_;
};

class Readiness {
 public:
  explicit Readiness(std::shared_ptr<ReadinessCheck> gate) : gate_(std::move(gate)) {}
  void begin_preload(std::uint64_t total) {
    preload_total_.exchange(total);
    preloaded_.exchange(0);
    preload_complete_.exchange(false);
  }
  void note_preloaded() { preloaded_.fetch_add(1); }
  void finish_preload() { preload_complete_.exchange(true); }
  void mark_draining() { draining_.exchange(true); }
  bool draining() const { return draining_.load(); }
  // Nothing when ready, else the detail /readyz shows.
  std::optional<std::string> detail();

 private:
  std::shared_ptr<ReadinessCheck> gate_;
  std::atomic<std::uint64_t> preloaded_{0};
  std::atomic<std::uint64_t> preload_total_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> preload_complete_{true};
};

struct HealthSnapshot {
  std::string claim_loop = "none";
  bool lease_keeper = false;
};

class HealthProbe {
 public:
  virtual ~HealthProbe() = default;
  virtual HealthSnapshot snapshot() = 0;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The router: the answer to one request, by method and target.
class HealthRouter {
 public:
  HealthRouter(std::shared_ptr<Readiness> readiness, std::shared_ptr<ServerMetrics> metrics,
               std::shared_ptr<HealthProbe> probe)
      : readiness_(std::move(readiness)), metrics_(std::move(metrics)), probe_(std::move(probe)) {}
  // HEAD is answered like GET; the caller leaves the body out.
  HttpResponse route(std::string_view method, std::string_view target);

 private:
  HttpResponse healthz();
  HttpResponse readyz();
  HttpResponse metrics();

  std::shared_ptr<Readiness> readiness_;
  std::shared_ptr<ServerMetrics> metrics_;
  std::shared_ptr<HealthProbe> probe_;
};

// The listener and its serving threads.
class SideChannel {
 public:
  // Binds the listener; nothing is served before start(). At most
  // max_connections are held open; past them /healthz and /readyz still
  // answer, one request a connection, and anything else gets 503.
  static ServerResult<std::unique_ptr<SideChannel>> bind(const std::string& address,
                                                         std::size_t max_connections = 512);
  ~SideChannel();

  std::string local_address() const;
  // Serves the router. on_failure is called once, from a serving thread, if
  // the listener fails for good.
  void start(std::shared_ptr<HealthRouter> router, std::function<void(std::string)> on_failure);
  // Stops accepting, lets open requests finish (bounded), ends the threads.
  void stop();
  // The listening socket (tests plant a listener failure through it).
  int listener_fd() const;

  struct Impl;

 private:
  explicit SideChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::server
