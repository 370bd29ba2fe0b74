#pragma once

// The [server.limits] edge of the main listener. Every call passes it before
// a handler runs: it is counted, then admitted against the server-wide and
// the per-connection in-flight budgets, which refuse at once and never queue.
// An admitted call holds its permits until it sends its status (a DoGet until
// its stream is done, after the query's work has returned), not until its
// first message; they are back before the client can see the call end, so a
// client's next call never meets its own previous one's permit. An ordinary call that has not
// started its answer within request_timeout_secs has its queries interrupted and ends with
// DeadlineExceeded; a call that still has not ended shortly after is
// cancelled. Once DRAIN has begun, a call that has begun its answer and then
// sends and receives nothing for drain_timeout_secs is cancelled, so one
// client that stops reading cannot hold the process.
//
// gRPC's server interceptors see every call from its start to its end but
// cannot answer a call themselves; so the interceptor decides and holds the
// permits, and the service front asks refusal_for() before it runs a handler.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/support/status.h>

#include "db/config/config.h"
#include "platform/engine/engine.h"
#include "server/server_metrics.h"

namespace tavro::server {

enum class RouteClass : std::uint8_t { Ordinary, JobWait, Subscription, GangRank };
RouteClass route_class(std::string_view path);
bool is_long_stream_path(std::string_view path);

enum class RefusedBound : std::uint8_t {
  InFlight,
  InFlightPerConnection,
  Subscriptions,
  JobWaits,
  Timeout,
  Draining
};
std::string_view refusal_reason(RefusedBound bound);

// The status of every refusal of the limits: the code, the text, and a
// configuration-error detail with the same text.
grpc::Status limit_status(grpc::StatusCode code, const std::string& message);

// A budget of permits taken by an atomic try, never awaited.
class Budget {
 public:
  explicit Budget(std::uint64_t permits)
      : available_(static_cast<std::int64_t>(permits)), total_(permits) {}
  bool try_take();
  void give() { available_.fetch_add(1); }
  bool idle() const { return available_.load() == static_cast<std::int64_t>(total_); }

 private:
  std::atomic<std::int64_t> available_;
  std::uint64_t total_;
};

// One permit, given back when destroyed.
class Permit {
 public:
  explicit Permit(std::shared_ptr<Budget> budget) : budget_(std::move(budget)) {}
  ~Permit() {
    if (budget_) budget_->give();
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  std::shared_ptr<Budget> budget_;
};

// Runs callbacks at their deadlines on one thread; a cancelled entry never
// runs, and cancel() returns only when the entry cannot run any more.
class DeadlineTimer {
 public:
  DeadlineTimer();
  ~DeadlineTimer();
  std::uint64_t schedule(std::chrono::steady_clock::time_point at, std::function<void()> fn);
  void cancel(std::uint64_t id);

 private:
  void run();
  // Recursive: a callback that cancels a call may end it on this thread, and
  // the call's end cancels its own entry.
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::uint64_t> queue_;
  std::unordered_map<std::uint64_t, std::function<void()>> entries_;
  std::uint64_t next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

// What the limits know of one running call, shared between its interceptor
// and the timers that may act on it.
struct CallState {
  std::atomic<bool> head_sent{false};
  std::atomic<bool> timed_out{false};
  std::atomic<std::uint64_t> cancel_id{0};
  // steady_clock nanoseconds of the last message sent or received.
  std::atomic<std::int64_t> last_progress{0};
  void touch() { last_progress.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
};

class RequestLimits : public std::enable_shared_from_this<RequestLimits> {
 public:
  RequestLimits(const config::LimitsConfig& limits, std::shared_ptr<ServerMetrics> metrics);

  // What a call holds while it runs: its permits, or why it was refused.
  struct Admission {
    std::unique_ptr<Permit> server_permit;
    std::unique_ptr<Permit> connection_permit;
    std::optional<RefusedBound> refused;
    std::string message;
  };
  // peer: the connection's remote address as gRPC names it ("ipv4:a.b.c.d:p").
  Admission admit(std::string_view path, std::string_view peer);

  // The refusal of a running call, looked up by its server context.
  std::optional<grpc::Status> refusal_for(const void* context) const;
  void note_refusal(const void* context, grpc::Status status);
  void forget(const void* context);

  // The engine connections a running call's queries use, so that its time
  // limit can interrupt them and the call ends with its own status.
  void attach_connection(const void* context,
                         const std::shared_ptr<engine::Connection>& connection);
  // Interrupts them; false when the call has none.
  bool interrupt_connections(const void* context);

  // The calls under way, so that a drain can end the stalled ones.
  void track(grpc::ServerContextBase* context, std::shared_ptr<CallState> state);
  void untrack(const void* context);
  // Cancels every call that has begun its answer and made no progress since
  // the later of `since` and its last message for `quiet`; the number
  // cancelled.
  std::size_t cancel_stalled(std::chrono::steady_clock::time_point since,
                             std::chrono::steady_clock::duration quiet);

  std::optional<std::chrono::seconds> request_timeout() const { return request_timeout_; }
  ServerMetrics& metrics() { return *metrics_; }
  DeadlineTimer& timer() { return timer_; }
  // Connections with an entry in the per-connection map (tests).
  std::size_t tracked_connections();

 private:
  std::shared_ptr<Budget> connection_budget(std::string_view peer);

  std::shared_ptr<ServerMetrics> metrics_;
  std::shared_ptr<Budget> server_budget_;  // null: unbounded
  std::uint64_t per_connection_ = 0;       // 0: unbounded
  std::optional<std::chrono::seconds> request_timeout_;
  std::mutex connections_mu_;
  std::unordered_map<std::string, std::shared_ptr<Budget>> connections_;
  mutable std::mutex refusals_mu_;
  std::unordered_map<const void*, grpc::Status> refusals_;
  std::unordered_map<const void*, std::vector<std::weak_ptr<engine::Connection>>> connections_of_;
  // Recursive: a cancel may end the call on this thread, and the call's end
  // untracks it.
  std::recursive_mutex calls_mu_;
  std::unordered_map<const void*, std::pair<grpc::ServerContextBase*, std::shared_ptr<CallState>>>
      calls_;
  DeadlineTimer timer_;
};

// Makes the per-call interceptor of the limits.
class LimitsInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit LimitsInterceptorFactory(std::shared_ptr<RequestLimits> limits)
      : limits_(std::move(limits)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;

 private:
  std::shared_ptr<RequestLimits> limits_;
};

}  // namespace tavro::server
