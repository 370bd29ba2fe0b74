#include "server/limits.h"

#include <fmt/format.h>
#include <grpcpp/server_context.h>

#include "server/status_mapping.h"
#include "wire/error_detail.h"

namespace tavro::server {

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

std::uint64_t DeadlineTimer::schedule(std::chrono::steady_clock::time_point at,
                                      std::function<void()> fn) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  entries_.emplace(id, std::move(fn));
  queue_.emplace(at, id);
  cv_.notify_all();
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
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lock, at);
      continue;
    }
    queue_.erase(queue_.begin());
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    auto fn = std::move(it->second);
    entries_.erase(it);
    fn();
  }
}

RequestLimits::RequestLimits(const config::LimitsConfig& limits,
                             std::shared_ptr<ServerMetrics> metrics)
    : metrics_(std::move(metrics)), per_connection_(limits.max_in_flight_per_connection) {
  if (limits.max_in_flight > 0) server_budget_ = std::make_shared<Budget>(limits.max_in_flight);
  if (limits.request_timeout_secs) {
    // A value too large to add to the clock fires about 30 years ahead.
    constexpr std::uint64_t kCap = 30ull * 365 * 24 * 3600;
    request_timeout_ = std::chrono::seconds(std::min(*limits.request_timeout_secs, kCap));
  }
}

std::shared_ptr<Budget> RequestLimits::connection_budget(std::string_view peer) {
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

std::size_t RequestLimits::tracked_connections() {
  std::lock_guard lock(connections_mu_);
  return connections_.size();
}

RequestLimits::Admission RequestLimits::admit(std::string_view path, std::string_view peer) {
  Admission a;
  if (is_long_stream_path(path)) return a;
  if (server_budget_) {
    if (!server_budget_->try_take()) {
      a.refused = RefusedBound::InFlight;
      a.message = "server-wide in-flight request limit reached (server.limits.max_in_flight)";
      return a;
    }
    a.server_permit = std::make_unique<Permit>(server_budget_);
  }
  if (per_connection_ > 0 && !peer.empty()) {
    auto budget = connection_budget(peer);
    if (!budget->try_take()) {
      a.server_permit.reset();
      a.refused = RefusedBound::InFlightPerConnection;
      a.message =
          "per-connection in-flight request limit reached "
          "(server.limits.max_in_flight_per_connection)";
      return a;
    }
    a.connection_permit = std::make_unique<Permit>(std::move(budget));
  }
  return a;
}

std::optional<grpc::Status> RequestLimits::refusal_for(const void* context) const {
  std::lock_guard lock(refusals_mu_);
  auto it = refusals_.find(context);
  if (it == refusals_.end()) return std::nullopt;
  return it->second;
}

void RequestLimits::note_refusal(const void* context, grpc::Status status) {
  std::lock_guard lock(refusals_mu_);
  refusals_.insert_or_assign(context, std::move(status));
}

void RequestLimits::forget(const void* context) {
  std::lock_guard lock(refusals_mu_);
  refusals_.erase(context);
  connections_of_.erase(context);
}

void RequestLimits::attach_connection(const void* context,
                                      const std::shared_ptr<engine::Connection>& connection) {
  std::lock_guard lock(refusals_mu_);
  connections_of_[context].push_back(connection);
}

bool RequestLimits::interrupt_connections(const void* context) {
  std::vector<std::shared_ptr<engine::Connection>> live;
  {
    std::lock_guard lock(refusals_mu_);
    auto it = connections_of_.find(context);
    if (it == connections_of_.end()) return false;
    for (const auto& w : it->second)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (const auto& c : live) c->interrupt();
  return !live.empty();
}

void RequestLimits::track(grpc::ServerContextBase* context, std::shared_ptr<CallState> state) {
  std::lock_guard lock(calls_mu_);
  calls_.insert_or_assign(context, std::pair{context, std::move(state)});
}

void RequestLimits::untrack(const void* context) {
  std::lock_guard lock(calls_mu_);
  calls_.erase(context);
}

std::size_t RequestLimits::cancel_stalled(std::chrono::steady_clock::time_point since,
                                          std::chrono::steady_clock::duration quiet) {
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t floor = since.time_since_epoch().count();
  const std::int64_t horizon = (now - quiet).time_since_epoch().count();
  std::vector<const void*> stalled;
  {
    std::lock_guard lock(calls_mu_);
    for (const auto& [key, call] : calls_) {
      const auto& state = call.second;
      if (!state->head_sent.load()) continue;
      if (std::max(state->last_progress.load(), floor) <= horizon) stalled.push_back(key);
    }
  }
  std::size_t cancelled = 0;
  for (const void* key : stalled) {
    // Looked up again under the lock: the call may have ended meanwhile, and
    // its context must not be touched after that.
    std::lock_guard lock(calls_mu_);
    auto it = calls_.find(key);
    if (it == calls_.end()) continue;
    it->second.first->TryCancel();
    ++cancelled;
  }
  return cancelled;
}

namespace {

using grpc::experimental::InterceptionHookPoints;

// How long an interrupted call may take to end before it is cancelled.
constexpr auto kCancelGrace = std::chrono::seconds(2);

class LimitsInterceptor final : public grpc::experimental::Interceptor {
 public:
  LimitsInterceptor(std::shared_ptr<RequestLimits> limits, grpc::experimental::ServerRpcInfo* info)
      : limits_(std::move(limits)), context_(info->server_context()) {
    std::string_view path = info->method() ? info->method() : "";
    count_request(limits_->metrics(), path);
    std::string peer = context_ ? context_->peer() : std::string();
    admission_ = limits_->admit(path, peer);
    state_->touch();
    if (context_) limits_->track(context_, state_);
    if (admission_.refused) {
      limits_->metrics().record_refusal(refusal_reason(*admission_.refused));
      limits_->note_refusal(context_,
                            limit_status(grpc::StatusCode::RESOURCE_EXHAUSTED, admission_.message));
      return;
    }
    if (auto timeout = limits_->request_timeout();
        timeout && context_ && !is_long_stream_path(path)) {
      auto* ctx = context_;
      auto state = state_;
      auto* limits = limits_.get();
      timer_id_ = limits->timer().schedule(
          std::chrono::steady_clock::now() + *timeout, [ctx, state, limits] {
            // Only a call that has not begun its answer is cut short; a stream
            // that has started keeps streaming. Its queries are interrupted and
            // the call ends with its own status once that work has returned;
            // a call with nothing to interrupt, or one that does not end soon,
            // is cancelled.
            if (state->head_sent.load()) return;
            state->timed_out.store(true);
            limits->metrics().record_refusal(refusal_reason(RefusedBound::Timeout));
            bool hit = limits->interrupt_connections(ctx);
            if (!hit) {
              ctx->TryCancel();
              return;
            }
            state->cancel_id.store(limits->timer().schedule(
                std::chrono::steady_clock::now() + kCancelGrace, [ctx] { ctx->TryCancel(); }));
          });
    }
  }

  ~LimitsInterceptor() override {
    // The first entry may schedule the second while it runs; cancelling the
    // first waits for that.
    if (timer_id_) limits_->timer().cancel(*timer_id_);
    if (auto id = state_->cancel_id.load()) limits_->timer().cancel(id);
    limits_->untrack(context_);
    limits_->forget(context_);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA))
      state_->head_sent.store(true);
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE) ||
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE))
      state_->touch();
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      // The call's work is over: its permits go back before the status can
      // reach the client, which may send its next call at once.
      admission_.server_permit.reset();
      admission_.connection_permit.reset();
      auto status = methods->GetSendStatus();
      if (state_->timed_out.load()) {
        auto secs = limits_->request_timeout().value_or(std::chrono::seconds(0)).count();
        methods->ModifySendStatus(limit_status(
            grpc::StatusCode::DEADLINE_EXCEEDED,
            fmt::format("request exceeded server.limits.request_timeout_secs ({}s)", secs)));
      } else if (status.error_code() == grpc::StatusCode::OUT_OF_RANGE ||
                 (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
                  status.error_message().starts_with("Received message larger than max"))) {
        limits_->metrics().record_refusal("message_size");
      }
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<RequestLimits> limits_;
  grpc::ServerContextBase* context_;
  RequestLimits::Admission admission_;
  std::shared_ptr<CallState> state_ = std::make_shared<CallState>();
  std::optional<std::uint64_t> timer_id_;
};

}  // namespace

grpc::experimental::Interceptor* LimitsInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  return new LimitsInterceptor(limits_, info);
}

}  // namespace tavro::server
