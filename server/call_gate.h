#pragma once

// The one gate of the main listener. Every call passes it before a handler
// runs, in this order: it is counted by its path, given its request span,
// refused at once (never queued) when the server-wide or the per-connection
// in-flight budget is spent or a long-lived stream's budget or deadline rule
// says no, and given its tenant from the session header. The router enters
// it for every tavro.v1 call and the Flight front at the entry of every
// Flight method; both answer a refused call with the gate's status and never
// run its handler.
//
// An admitted call holds its permits until its status is about to be sent
// (a DoGet until its stream is done, after the query's work has returned),
// not until its first message: they are back before the client can see the
// call end, so a client's next call never meets its own previous one's
// permit. A call carries an explicit stop token: it is stopped when gRPC
// cancels the call (the client's deadline, ServerContext::deadline(), has
// passed or the client went away; the front that owns the call reports it)
// and when an ordinary call has not begun its answer within
// request_timeout_secs; the engine connections attached to the call are
// interrupted at once. A timed-out call ends with DeadlineExceeded and the
// limit's text; one that does not end shortly after is cancelled. Once DRAIN
// has begun, a call that has begun its answer and then sends and receives
// nothing for drain_timeout_secs is cancelled, so one client that stops
// reading cannot hold the process.
//
// The router sees the end of its own calls. The Flight layer's reactors are
// not ours, so the gate's exit hook (an interceptor installed on the server,
// which acts only on Flight paths) tells the gate when a Flight call sends
// its head, moves a message, sends its status and ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
#include "platform/telemetry/log.h"
#include "server/server_metrics.h"
#include "server/session_store.h"

namespace tavro::server {

// The metadata key under which the main listener's front names the remote
// address of a gRPC-Web caller; believed only on the in-process channel.
inline constexpr std::string_view kFrontPeerHeader = "tavro-front-peer";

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

// The answer to a call whose session header names a session the store does
// not know (expired, forgotten, never issued).
grpc::Status unknown_session_status(std::string_view id);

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

class CallGate;

// One call's passage through the gate, from its entry to its end.
class GateCall : public std::enable_shared_from_this<GateCall> {
 public:
  GateCall(const GateCall&) = delete;
  GateCall& operator=(const GateCall&) = delete;
  ~GateCall();

  // The gate's answer when it refused the call; its handler must not run.
  const std::optional<grpc::Status>& refusal() const { return refusal_; }
  // The tenant of the caller's session: none without a session header, an
  // unknown session, or a gate that resolves no tenants.
  const std::optional<TenantId>& tenant() const { return tenant_; }
  // Whether the call names a live session (bound to a tenant or to none).
  bool has_session() const { return has_session_; }
  // Stopped when gRPC cancels the call (its deadline passed, the client went
  // away) or the request timeout cuts it short.
  std::stop_token stop_token() const { return stop_.get_token(); }
  // The client's deadline (ServerContext::deadline()); none when it set none.
  std::optional<std::chrono::system_clock::time_point> deadline() const { return deadline_; }
  // The request span; handlers on other threads enter it.
  const log::SpanContext& span() const { return span_; }

  // The engine connections the call's queries use: a stop interrupts them,
  // and a call stopped already interrupts one attached afterwards.
  void attach_connection(const std::shared_ptr<engine::Connection>& connection);
  // Stops the call's work (the token and the attached connections); whether
  // a connection was interrupted.
  bool stop();

  // The call has sent its response head / moved a message.
  void note_head_sent() { head_sent_.store(true); }
  void touch();

  // Called just before the call's status is sent: its permits go back and
  // the status to send comes out (a timed-out call's own text replaces the
  // handler's). Runs once; later calls give the status unchanged.
  grpc::Status finish(grpc::Status status);

 private:
  friend class CallGate;
  GateCall(CallGate& gate, grpc::ServerContextBase* context, std::string_view path);
  // The call has ended: its timers can no longer run and its context is no
  // longer touched.
  void retire();
  void cancel_context();
  void schedule_limits();

  CallGate& gate_;                    // outlives every call: the server is shut down first
  grpc::ServerContextBase* context_;  // null once retired
  RouteClass class_;
  bool search_ = false;
  std::chrono::steady_clock::time_point start_;
  std::optional<grpc::Status> refusal_;
  std::optional<TenantId> tenant_;
  bool has_session_ = false;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  log::SpanContext span_;
  std::unique_ptr<Permit> server_permit_;
  std::unique_ptr<Permit> connection_permit_;
  std::unique_ptr<Permit> stream_permit_;
  std::stop_source stop_;

  std::atomic<bool> finished_{false};
  std::atomic<bool> head_sent_{false};
  std::atomic<bool> timed_out_{false};
  // steady_clock nanoseconds of the last message sent or received.
  std::atomic<std::int64_t> last_progress_{0};

  // Recursive: cancelling the context may end the call on this thread, and
  // the call's end retires it.
  std::recursive_mutex mu_;
  std::vector<std::weak_ptr<engine::Connection>> connections_;
  std::vector<std::uint64_t> timers_;
};

class CallGate : public std::enable_shared_from_this<CallGate> {
 public:
  // tenants: resolves each admitted call's tenant; none: calls carry none.
  static std::shared_ptr<CallGate> create(const config::LimitsConfig& limits,
                                          std::shared_ptr<ServerMetrics> metrics,
                                          std::optional<SessionStoreResolver> tenants = {});

  // Passes one call through the gate. The call stays known to the gate (for
  // the exit hook and for DRAIN) until leave(). peer: the connection's
  // remote address as gRPC names it ("ipv4:a.b.c.d:p"); none: the context's.
  std::shared_ptr<GateCall> enter(grpc::ServerContextBase* context, std::string_view path,
                                  std::optional<std::string> peer = std::nullopt);
  // The call entered under this context, if it has not left.
  std::shared_ptr<GateCall> call_of(const void* context) const;
  // The call has ended; nothing of it is touched afterwards.
  void leave(const void* context);

  // Cancels every call that has begun its answer and made no progress since
  // the later of `since` and its last message for `quiet`; the number
  // cancelled.
  std::size_t cancel_stalled(std::chrono::steady_clock::time_point since,
                             std::chrono::steady_clock::duration quiet);

  // The interceptor factory that reports Flight calls' progress and end to
  // the gate; install it on the server that serves the Flight front.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> exit_hook();

  std::optional<std::chrono::seconds> request_timeout() const { return request_timeout_; }
  ServerMetrics& metrics() { return *metrics_; }
  DeadlineTimer& timer() { return timer_; }
  // Connections with an entry in the per-connection map, and calls in the
  // gate (tests).
  std::size_t tracked_connections();
  std::size_t calls_inside() const;

 private:
  friend class GateCall;
  CallGate(const config::LimitsConfig& limits, std::shared_ptr<ServerMetrics> metrics,
           std::optional<SessionStoreResolver> tenants);
  std::shared_ptr<Budget> connection_budget(std::string_view peer);
  // The refusal of the budgets and stream rules, or none with the permits
  // taken into the call.
  void admit(GateCall& call, const std::optional<std::string>& peer);

  std::shared_ptr<ServerMetrics> metrics_;
  std::optional<SessionStoreResolver> tenants_;
  std::shared_ptr<Budget> server_budget_;  // null: unbounded
  std::uint64_t per_connection_ = 0;       // 0: unbounded
  std::shared_ptr<Budget> subscriptions_;  // null: unbounded
  std::shared_ptr<Budget> job_waits_;      // null: unbounded
  std::optional<std::chrono::seconds> request_timeout_;
  std::optional<std::chrono::seconds> wait_timeout_;
  std::mutex connections_mu_;
  std::unordered_map<std::string, std::shared_ptr<Budget>> connections_;
  // Recursive: a cancel may end a call on this thread, and its end leaves.
  mutable std::recursive_mutex calls_mu_;
  std::unordered_map<const void*, std::shared_ptr<GateCall>> calls_;
  DeadlineTimer timer_;
};

}  // namespace tavro::server
