#include "server/call_gate.h"

#include <algorithm>

#include <fmt/format.h>

#include "wire/error_detail.h"

namespace tavro::server {

namespace {

using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;

constexpr std::string_view kFlightPrefix = "/arrow.flight.protocol.FlightService/";
constexpr std::string_view kSearchPath = "/tavro.v1.embedding.EmbeddingService/Search";

// How long an interrupted call may take to end before it is cancelled.
constexpr auto kCancelGrace = std::chrono::seconds(2);
// A time limit too large to add to the clock fires about 30 years ahead.
constexpr std::uint64_t kCapSecs = 30ull * 365 * 24 * 3600;

std::optional<std::chrono::seconds> capped(const std::optional<std::uint64_t>& secs) {
  if (!secs) return std::nullopt;
  return std::chrono::seconds(std::min(*secs, kCapSecs));
}

// A status that gRPC itself gave for a request over max_message_bytes.
bool is_message_size_refusal(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::OUT_OF_RANGE ||
         (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
          status.error_message().starts_with("Received message larger than max"));
}

// The remote address a call's per-connection budget is kept under. A
// gRPC-Web call reaches the server on the in-process channel, where the
// front names the client's own connection; that name is believed only
// there, so a network client cannot choose its budget.
std::string front_peer(const grpc::ServerContextBase& context) {
  std::string peer = context.peer();
  if (peer != "inproc") return peer;
  const auto& metadata = context.client_metadata();
  auto it = metadata.find(grpc::string_ref(kFrontPeerHeader.data(), kFrontPeerHeader.size()));
  if (it == metadata.end()) return peer;
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

RouteClass route_class(std::string_view path) {
  auto q = path.find('?');
  if (q != std::string_view::npos) path = path.substr(0, q);
  if (path == "/tavro.v1.job.JobService/WaitJob") return RouteClass::JobWait;
  if (path == "/tavro.v1.trigger.TriggerService/Subscribe") return RouteClass::Subscription;
  if (path == "/tavro.v1.gang.GangService/RunRank") return RouteClass::GangRank;
  return RouteClass::Ordinary;
}

bool is_long_stream_path(std::string_view path) {
  return route_class(path) != RouteClass::Ordinary;
}

std::string_view refusal_reason(RefusedBound bound) {
  switch (bound) {
    case RefusedBound::InFlight: return "in_flight";
    case RefusedBound::InFlightPerConnection: return "in_flight_per_connection";
    case RefusedBound::Subscriptions: return "subscriptions";
    case RefusedBound::JobWaits: return "job_waits";
    case RefusedBound::Timeout: return "timeout";
    case RefusedBound::Draining: return "draining";
  }
  return "unknown";
}

grpc::Status limit_status(grpc::StatusCode code, const std::string& message) {
  return wire::status_with_tavro_error_detail(code, message, TavroError::config(message));
}

bool Budget::try_take() {
  std::int64_t n = available_.load();
  while (n > 0) {
    if (available_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

DeadlineTimer::DeadlineTimer() : thread_([this] { run(); }) {}

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::uint64_t DeadlineTimer::schedule(Steady::time_point at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  entries_.emplace(id, std::move(fn));
  // Only an entry that becomes the earliest moves the thread's wake-up.
  bool earliest = queue_.empty() || at < queue_.begin()->first;
  queue_.emplace(at, id);
  if (earliest) cv_.notify_all();
  return id;
}

void DeadlineTimer::cancel(std::uint64_t id) {
  // Callbacks run under the lock, so once this returns the entry can neither
  // be running nor run later.
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

void DeadlineTimer::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto [at, id] = *queue_.begin();
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      // Cancelled: its queue entry goes without waiting for its time.
      queue_.erase(queue_.begin());
      continue;
    }
    if (Steady::now() < at) {
      cv_.wait_until(lock, at);
      continue;
    }
    queue_.erase(queue_.begin());
    auto fn = std::move(it->second);
    entries_.erase(it);
    fn();
  }
}

// ---- GateCall ---------------------------------------------------------------

GateCall::GateCall(CallGate& gate, grpc::ServerContextBase* context, std::string_view path)
    : gate_(gate), context_(context), class_(route_class(path)), search_(path == kSearchPath) {
  if (search_) start_ = Steady::now();
  touch();
}

GateCall::~GateCall() {
  retire();
}

void GateCall::touch() {
  last_progress_.store(Steady::now().time_since_epoch().count());
}

void GateCall::attach_connection(const std::shared_ptr<engine::Connection>& connection) {
  {
    std::lock_guard lock(mu_);
    connections_.push_back(connection);
  }
  if (stop_.stop_requested()) connection->interrupt();
}

bool GateCall::stop() {
  stop_.request_stop();
  std::vector<std::shared_ptr<engine::Connection>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : connections_)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (const auto& c : live) c->interrupt();
  return !live.empty();
}

void GateCall::cancel_context() {
  std::lock_guard lock(mu_);
  if (context_) context_->TryCancel();
}

void GateCall::retire() {
  // A timer entry that is running may schedule the next (the cancel after
  // the grace); cancelling it waits for that, so repeat until none is left.
  // The call's lock is not held while waiting: the entry may need it.
  for (;;) {
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(mu_);
      ids.swap(timers_);
    }
    if (ids.empty()) break;
    for (auto id : ids) gate_.timer().cancel(id);
  }
  std::lock_guard lock(mu_);
  context_ = nullptr;
}

grpc::Status GateCall::finish(grpc::Status status) {
  if (finished_.exchange(true)) return status;
  // The call's work is over: its permits go back before the status can
  // reach the client, which may send its next call at once.
  server_permit_.reset();
  connection_permit_.reset();
  stream_permit_.reset();
  if (search_) {
    gate_.metrics().search_latency().observe(
        std::chrono::duration<double>(Steady::now() - start_).count());
  }
  if (timed_out_.load()) {
    auto secs = gate_.request_timeout().value_or(std::chrono::seconds(0)).count();
    return limit_status(
        grpc::StatusCode::DEADLINE_EXCEEDED,
        fmt::format("request exceeded server.limits.request_timeout_secs ({}s)", secs));
  }
  if (!refusal_ && is_message_size_refusal(status)) gate_.metrics().record_refusal("message_size");
  return status;
}

void GateCall::schedule_limits() {
  std::weak_ptr<GateCall> weak = weak_from_this();
  auto timeout = gate_.request_timeout();
  if (!timeout || class_ != RouteClass::Ordinary) return;
  auto id = gate_.timer().schedule(Steady::now() + *timeout, [weak] {
    auto call = weak.lock();
    // Only a call that has not begun its answer is cut short; a stream that
    // has started keeps streaming. Its queries are interrupted and the call
    // ends with its own status once that work has returned; a call with
    // nothing to interrupt, or one that does not end soon, is cancelled.
    if (!call || call->head_sent_.load()) return;
    call->timed_out_.store(true);
    call->gate_.metrics().record_refusal(refusal_reason(RefusedBound::Timeout));
    // A handler that watches the stop token ends within the grace and the
    // client gets the limit's answer.
    call->stop();
    auto grace = call->gate_.timer().schedule(Steady::now() + kCancelGrace, [weak] {
      if (auto c = weak.lock()) c->cancel_context();
    });
    std::lock_guard lock(call->mu_);
    call->timers_.push_back(grace);
  });
  std::lock_guard lock(mu_);
  timers_.push_back(id);
}

// ---- CallGate ---------------------------------------------------------------

std::shared_ptr<CallGate> CallGate::create(const config::LimitsConfig& limits,
                                           std::shared_ptr<ServerMetrics> metrics,
                                           std::optional<SessionStoreResolver> tenants) {
  return std::shared_ptr<CallGate>(new CallGate(limits, std::move(metrics), std::move(tenants)));
}

CallGate::CallGate(const config::LimitsConfig& limits, std::shared_ptr<ServerMetrics> metrics,
                   std::optional<SessionStoreResolver> tenants)
    : metrics_(std::move(metrics)),
      tenants_(std::move(tenants)),
      per_connection_(limits.max_in_flight_per_connection),
      request_timeout_(capped(limits.request_timeout_secs)),
      wait_timeout_(capped(limits.wait_timeout_secs)) {
  if (limits.max_in_flight > 0) server_budget_ = std::make_shared<Budget>(limits.max_in_flight);
  if (limits.max_subscriptions > 0)
    subscriptions_ = std::make_shared<Budget>(limits.max_subscriptions);
  if (limits.max_job_waits > 0) job_waits_ = std::make_shared<Budget>(limits.max_job_waits);
}

std::shared_ptr<Budget> CallGate::connection_budget(std::string_view peer) {
  std::lock_guard lock(connections_mu_);
  auto it = connections_.find(std::string(peer));
  if (it != connections_.end()) return it->second;
  // A new address sweeps the entries of addresses with nothing in flight, so
  // the map follows the live connections instead of every one ever seen.
  for (auto i = connections_.begin(); i != connections_.end();) {
    if (i->second->idle())
      i = connections_.erase(i);
    else
      ++i;
  }
  auto budget = std::make_shared<Budget>(per_connection_);
  connections_.emplace(std::string(peer), budget);
  return budget;
}

std::size_t CallGate::tracked_connections() {
  std::lock_guard lock(connections_mu_);
  return connections_.size();
}

std::size_t CallGate::calls_inside() const {
  std::lock_guard lock(calls_mu_);
  return calls_.size();
}

void CallGate::admit(GateCall& call, const std::optional<std::string>& given_peer) {
  auto refuse = [&](grpc::StatusCode code, RefusedBound bound, const std::string& message) {
    call.server_permit_.reset();
    call.connection_permit_.reset();
    metrics_->record_refusal(refusal_reason(bound));
    call.refusal_ = limit_status(code, message);
  };
  if (call.class_ == RouteClass::Ordinary) {
    if (server_budget_) {
      if (!server_budget_->try_take())
        return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, RefusedBound::InFlight,
                      "server-wide in-flight request limit reached (server.limits.max_in_flight)");
      call.server_permit_ = std::make_unique<Permit>(server_budget_);
    }
    if (per_connection_ > 0) {
      std::string peer;
      if (given_peer)
        peer = *given_peer;
      else if (call.context_)
        peer = front_peer(*call.context_);
      if (!peer.empty()) {
        auto budget = connection_budget(peer);
        if (!budget->try_take())
          return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, RefusedBound::InFlightPerConnection,
                        "per-connection in-flight request limit reached "
                        "(server.limits.max_in_flight_per_connection)");
        call.connection_permit_ = std::make_unique<Permit>(std::move(budget));
      }
    }
    return;
  }
  // A long-lived stream: a deadline longer than the wait timeout is refused
  // before any budget is touched.
  if (wait_timeout_ && call.deadline_ && *call.deadline_ - System::now() > *wait_timeout_)
    return refuse(grpc::StatusCode::DEADLINE_EXCEEDED, RefusedBound::Timeout,
                  fmt::format("requested deadline exceeds server.limits.wait_timeout_secs ({}s)",
                              wait_timeout_->count()));
  std::shared_ptr<Budget> budget;
  RefusedBound bound = RefusedBound::JobWaits;
  std::string_view key;
  if (call.class_ == RouteClass::JobWait) {
    budget = job_waits_;
    key = "max_job_waits";
  } else if (call.class_ == RouteClass::Subscription) {
    budget = subscriptions_;
    bound = RefusedBound::Subscriptions;
    key = "max_subscriptions";
  }
  if (!budget) return;
  if (!budget->try_take())
    return refuse(grpc::StatusCode::RESOURCE_EXHAUSTED, bound,
                  fmt::format("concurrent stream budget exhausted (server.limits.{})", key));
  call.stream_permit_ = std::make_unique<Permit>(std::move(budget));
}

grpc::Status unknown_session_status(std::string_view id) {
  // The id is the caller's own; a long one is shown cut.
  constexpr std::size_t kShown = 64;
  std::string shown(id.substr(0, kShown));
  if (id.size() > kShown) shown += "...";
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                      fmt::format("session '{}' is not known to this server (expired, or the "
                                  "server restarted): call SetTenant again",
                                  shown));
}

std::shared_ptr<GateCall> CallGate::enter(grpc::ServerContextBase* context, std::string_view path,
                                          std::optional<std::string> peer) {
  // Counted first, so refused and unknown calls count too.
  count_request(*metrics_, path);
  std::shared_ptr<GateCall> call(new GateCall(*this, context, path));
  if (log::enabled(log::Level::Info)) {
    // The span is carried by the call, not left open on this thread:
    // handlers enter it wherever they run.
    // A caller's W3C trace context, when it sends one, is continued.
    std::optional<log::RemoteParent> parent;
    if (context) {
      const auto& metadata = context->client_metadata();
      if (auto it = metadata.find("traceparent"); it != metadata.end())
        parent = log::parse_traceparent(std::string_view(it->second.data(), it->second.size()));
    }
    std::optional<log::Span> span;
    if (parent) {
      span.emplace("grpc_request", log::Fields{{"path", path}}, *parent);
    } else {
      span.emplace("grpc_request", log::Fields{{"path", path}});
    }
    call->span_ = log::SpanContext::current();
  }
  if (context && context->deadline() != System::time_point::max())
    call->deadline_ = context->deadline();
  admit(*call, peer);
  if (!call->refusal_) {
    if (tenants_ && context) {
      const auto& metadata = context->client_metadata();
      auto it = metadata.find(grpc::string_ref(kSessionHeader.data(), kSessionHeader.size()));
      SessionStoreResolver::Resolved resolved;
      if (it != metadata.end()) {
        std::string value(it->second.data(), it->second.size());
        resolved = tenants_->resolve_session(&value);
        // A session the store does not know is never taken for no session:
        // the call would run outside the tenant it was bound to (and write
        // into the shared scope).
        if (!resolved.session) {
          call->server_permit_.reset();
          call->connection_permit_.reset();
          call->refusal_ = unknown_session_status(value);
        }
      } else {
        resolved = tenants_->resolve_session(nullptr);
      }
      call->tenant_ = std::move(resolved.tenant);
      call->has_session_ = resolved.session;
    }
    if (!call->refusal_) call->schedule_limits();
  }
  if (context) {
    std::lock_guard lock(calls_mu_);
    calls_.insert_or_assign(context, call);
  }
  return call;
}

std::shared_ptr<GateCall> CallGate::call_of(const void* context) const {
  std::lock_guard lock(calls_mu_);
  auto it = calls_.find(context);
  return it == calls_.end() ? nullptr : it->second;
}

void CallGate::leave(const void* context) {
  std::shared_ptr<GateCall> call;
  {
    std::lock_guard lock(calls_mu_);
    auto it = calls_.find(context);
    if (it == calls_.end()) return;
    call = std::move(it->second);
    calls_.erase(it);
  }
  call->retire();
}

std::size_t CallGate::cancel_stalled(Steady::time_point since, Steady::duration quiet) {
  const auto now = Steady::now();
  const std::int64_t floor = since.time_since_epoch().count();
  const std::int64_t horizon = (now - quiet).time_since_epoch().count();
  std::vector<std::shared_ptr<GateCall>> stalled;
  {
    std::lock_guard lock(calls_mu_);
    for (const auto& [key, call] : calls_) {
      if (!call->head_sent_.load()) continue;
      if (std::max(call->last_progress_.load(), floor) <= horizon) stalled.push_back(call);
    }
  }
  // A call that has ended meanwhile is retired: cancelling it does nothing.
  for (const auto& call : stalled) call->cancel_context();
  return stalled.size();
}

namespace {

using grpc::experimental::InterceptionHookPoints;

class ExitHook final : public grpc::experimental::Interceptor {
 public:
  ExitHook(CallGate& gate, grpc::ServerContextBase* context) : gate_(gate), context_(context) {}
  ~ExitHook() override { gate_.leave(context_); }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (!call_) call_ = gate_.call_of(context_);
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA) &&
        call_)
      call_->note_head_sent();
    if ((methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE) ||
         methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) &&
        call_)
      call_->touch();
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      auto status = methods->GetSendStatus();
      if (call_) {
        methods->ModifySendStatus(call_->finish(std::move(status)));
      } else if (is_message_size_refusal(status)) {
        // gRPC refused the request before any method was entered.
        gate_.metrics().record_refusal("message_size");
      }
    }
    methods->Proceed();
  }

 private:
  CallGate& gate_;
  grpc::ServerContextBase* context_;
  std::shared_ptr<GateCall> call_;
};

class ExitHookFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit ExitHookFactory(std::shared_ptr<CallGate> gate) : gate_(std::move(gate)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    std::string_view path = info->method() ? info->method() : "";
    // The router sees its own calls' ends; an interceptor on its calls would
    // only cost.
    if (!path.starts_with(kFlightPrefix) || !info->server_context()) return nullptr;
    return new ExitHook(*gate_, info->server_context());
  }

 private:
  std::shared_ptr<CallGate> gate_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> CallGate::exit_hook() {
  return std::make_unique<ExitHookFactory>(shared_from_this());
}

}  // namespace tavro::server
