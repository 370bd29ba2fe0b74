// The Postgres trigger broker: publishes become notifications on one
// channel, and every instance's listener turns them into wake-ups of its
// local subscriptions, which then read the backing table. Lost
// notifications are made good by waking every topic on an idle tick and
// after every listener error or reconnection.
//
// Both connections are driven through their sockets (non-blocking connect,
// send and receive, each wait a poll that also watches the broker's stop
// event), so no thread ever blocks on the database: releasing the broker
// stops both threads at their next wait even while the server hangs.

#include "db/trigger/postgres_broker.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/uuid_text.h"
#include "db/config/config.h"
#include "db/config/postgres_url.h"
#include "db/trigger/broadcast.h"
#include "db/trigger/topic_key.h"
#include "platform/telemetry/log.h"

namespace tavro::trigger {
namespace {

constexpr std::string_view kPgTarget = "tavro_db::trigger::postgres";
using SteadyClock = std::chrono::steady_clock;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<TopicId> parse_uuid_text(std::string_view s) {
  if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  }
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) digits += s[i];
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return std::nullopt;
  }
  TopicId out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// A stop event every wait of the broker's threads also watches.
class StopEvent {
 public:
  StopEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~StopEvent() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  void fire() {
    fired_.store(true);
    std::uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  bool fired() const { return fired_.load(); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> fired_{false};
};

// Waits until the socket is ready for `events`, the stop event fires, or
// the deadline passes. True only when the socket is ready.
bool wait_socket(int sock, short events, const StopEvent& stop, SteadyClock::time_point deadline) {
  for (;;) {
    if (stop.fired()) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{sock, events, 0}, {stop.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

// One libpq connection driven without blocking.
class AsyncConn {
 public:
  AsyncConn() = default;
  AsyncConn(const AsyncConn&) = delete;
  AsyncConn& operator=(const AsyncConn&) = delete;
  ~AsyncConn() { reset(); }

  void reset() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }
  bool ok() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }
  int socket() const { return conn_ ? PQsocket(conn_) : -1; }
  PGconn* raw() { return conn_; }

  // The error text, or nullopt once connected.
  std::optional<std::string> connect(const std::string& conninfo, const char* application,
                                     const StopEvent& stop, std::chrono::milliseconds timeout) {
    reset();
    const char* keys[] = {"dbname", "application_name", nullptr};
    const char* values[] = {conninfo.c_str(), application, nullptr};
    conn_ = PQconnectStartParams(keys, values, 1);
    if (!conn_) return std::string("out of memory");
    if (PQstatus(conn_) == CONNECTION_BAD) return error_text();
    auto deadline = SteadyClock::now() + timeout;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
      if (state == PGRES_POLLING_OK) break;
      if (state == PGRES_POLLING_FAILED) return error_text();
      short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (!wait_socket(PQsocket(conn_), events, stop, deadline))
        return stop.fired() ? std::string("stopped") : std::string("connection timed out");
      state = PQconnectPoll(conn_);
    }
    if (PQsetnonblocking(conn_, 1) != 0) return error_text();
    return std::nullopt;
  }

  // Runs one statement to completion; the error text on failure.
  std::optional<std::string> exec(const char* sql, const std::vector<std::string>& params,
                                  const StopEvent& stop, std::chrono::milliseconds timeout) {
    if (!conn_) return std::string("not connected");
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    if (!PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                           nullptr, nullptr, 0))
      return error_text();
    auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      int f = PQflush(conn_);
      if (f < 0) return error_text();
      if (f == 0) break;
      if (!wait_socket(PQsocket(conn_), POLLOUT | POLLIN, stop, deadline))
        return stop.fired() ? std::string("stopped") : std::string("statement timed out");
      if (!PQconsumeInput(conn_)) return error_text();
    }
    std::optional<std::string> failure;
    for (;;) {
      while (PQisBusy(conn_)) {
        if (!wait_socket(PQsocket(conn_), POLLIN, stop, deadline))
          return stop.fired() ? std::string("stopped") : std::string("statement timed out");
        if (!PQconsumeInput(conn_)) return error_text();
      }
      PGresult* r = PQgetResult(conn_);
      if (!r) break;
      auto status = PQresultStatus(r);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !failure)
        failure = trimmed(PQresultErrorMessage(r));
      PQclear(r);
    }
    return failure;
  }

 private:
  static std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  std::string error_text() const { return trimmed(conn_ ? PQerrorMessage(conn_) : nullptr); }
  PGconn* conn_ = nullptr;
};

struct PgSubscriptionState {
  std::string id;
  TopicId topic_id{};
  std::atomic<std::uint64_t> last_offset{0};
  std::atomic<bool> has_offset{false};
};

using WakeHint = std::optional<std::uint64_t>;

struct TopicWake {
  std::vector<std::weak_ptr<PgSubscriptionState>> subscriptions;
  Broadcast<WakeHint>::Sender sender;
};

struct WakeRegistry {
  std::shared_mutex mu;
  std::unordered_map<TopicId, TopicWake, TopicIdHash> topics;

  void wake_topic(const TopicId& id, std::uint64_t offset) {
    std::shared_lock lock(mu);
    if (auto it = topics.find(id); it != topics.end()) it->second.sender.send(WakeHint{offset});
  }
  void wake_all() {
    std::shared_lock lock(mu);
    for (auto& [_, t] : topics) t.sender.send(WakeHint{});
  }
};

class WakeStream final : public PullStream<BrokerItem> {
 public:
  WakeStream(Broadcast<WakeHint>::Receiver rx, std::shared_ptr<PgSubscriptionState> state)
      : rx_(std::move(rx)), state_(std::move(state)) {}

  std::optional<BrokerItem> next(std::stop_token stop, Deadline deadline) override {
    using S = Broadcast<WakeHint>::Status;
    if (!started_) {
      // The consumer reads the backing table as soon as it starts.
      started_ = true;
      return BrokerItem(BrokerSignal{});
    }
    if (ended_) return std::nullopt;
    auto got = rx_.recv(stop, deadline);
    switch (got.status) {
      case S::Item:
        if (*got.item) {
          std::uint64_t hint = **got.item;
          std::uint64_t cur = state_->last_offset.load();
          while (hint > cur && !state_->last_offset.compare_exchange_weak(cur, hint)) {
          }
          state_->has_offset.store(true);
        }
        return BrokerItem(BrokerSignal{});
      case S::Lagged: return BrokerItem(BrokerSignal{});
      case S::Closed: ended_ = true; return std::nullopt;
      default: return std::nullopt;
    }
  }

 private:
  Broadcast<WakeHint>::Receiver rx_;
  std::shared_ptr<PgSubscriptionState> state_;
  bool started_ = false;
  bool ended_ = false;
};

// The bounded queue between fan_out and the notifier thread.
struct NotifyQueue {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::pair<TopicId, std::uint64_t>> items;
  bool closed = false;

  void offer(const TopicId& id, std::uint64_t offset) {
    {
      std::lock_guard lock(mu);
      if (closed || items.size() >= kNotifyQueueCapacity) return;  // dropped: the tick covers it
      items.emplace_back(id, offset);
    }
    cv.notify_one();
  }
};

struct Shared {
  PostgresBrokerOptions options;
  StopEvent stop;
  WakeRegistry registry;
  NotifyQueue queue;
};

void run_notifier(std::shared_ptr<Shared> shared, std::unique_ptr<AsyncConn> conn,
                  std::stop_token token) {
  auto& q = shared->queue;
  for (;;) {
    std::map<TopicId, std::uint64_t> pass;
    {
      std::unique_lock lock(q.mu);
      q.cv.wait(lock, token, [&] { return !q.items.empty() || q.closed; });
      if (token.stop_requested() || (q.closed && q.items.empty())) return;
      // Coalesced: the latest queued offset of each topic wins.
      while (!q.items.empty()) {
        pass[q.items.front().first] = q.items.front().second;
        q.items.pop_front();
      }
    }
    for (const auto& [id, offset] : pass) {
      if (shared->stop.fired()) return;
      std::optional<std::string> failure;
      // A connection that broke while idle is only found out by the send:
      // that send is made once more on a fresh connection, so the wake-up
      // is not left to the idle tick.
      for (int attempt = 0; attempt < 2; ++attempt) {
        failure.reset();
        const bool fresh = !conn->ok();
        if (fresh) {
          failure = conn->connect(shared->options.conninfo, "tavro-trigger-notify", shared->stop,
                                  shared->options.connect_timeout);
        }
        if (!failure) {
          failure = conn->exec("SELECT pg_notify($1, $2)",
                               {std::string(kNotifyChannel), format_notify_payload(id, offset)},
                               shared->stop, shared->options.connect_timeout);
        }
        if (!failure || fresh || shared->stop.fired()) break;
        conn->reset();
      }
      if (shared->stop.fired()) return;
      if (failure) {
        log::warn(kPgTarget, "postgres broker: pg_notify failed; idle tick will cover it",
                  {{"error", *failure}, {"topic", uuid_text(id)}});
        if (!conn->ok()) conn->reset();
      }
    }
  }
}

void run_listener(std::shared_ptr<Shared> shared, std::unique_ptr<AsyncConn> conn) {
  const auto& options = shared->options;
  auto next_tick = SteadyClock::now() + options.idle_interval;
  auto listen = [&]() -> std::optional<std::string> {
    if (auto e = conn->connect(options.conninfo, "tavro-trigger-listener", shared->stop,
                               options.connect_timeout))
      return e;
    return conn->exec("LISTEN \"tavro_trigger\"", {}, shared->stop, options.connect_timeout);
  };
  auto pause = [&](std::chrono::milliseconds d) {
    pollfd fd{shared->stop.fd(), POLLIN, 0};
    (void)::poll(&fd, 1, static_cast<int>(d.count()));
  };
  auto on_error = [&](const std::string& error) {
    log::warn(kPgTarget, "postgres broker: listener error; waking every topic and retrying",
              {{"error", error}});
    shared->registry.wake_all();
    pause(options.retry_delay);
  };
  while (!shared->stop.fired()) {
    if (!conn->ok()) {
      if (auto e = listen()) {
        if (shared->stop.fired()) return;
        conn->reset();
        on_error(*e);
        continue;
      }
      // Re-established: whatever was sent meanwhile is lost.
      shared->registry.wake_all();
    }
    auto now = SteadyClock::now();
    if (now >= next_tick) {
      shared->registry.wake_all();
      // Missed ticks do not burst: the next one is a full interval away.
      next_tick = now + options.idle_interval;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    pollfd fds[2] = {{conn->socket(), POLLIN, 0}, {shared->stop.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno != EINTR) {
      on_error(fmt::format("poll: {}", std::strerror(errno)));
      continue;
    }
    if (fds[1].revents || shared->stop.fired()) return;
    if (!fds[0].revents) continue;
    if (!PQconsumeInput(conn->raw()) || PQstatus(conn->raw()) == CONNECTION_BAD) {
      // Lost: reconnect and LISTEN again before reporting it.
      conn->reset();
      if (auto e = listen()) {
        if (shared->stop.fired()) return;
        conn->reset();
        on_error(*e);
      } else {
        shared->registry.wake_all();
      }
      continue;
    }
    while (PGnotify* n = PQnotifies(conn->raw())) {
      std::string payload = n->extra ? n->extra : "";
      PQfreemem(n);
      if (auto parsed = parse_notify_payload(payload)) {
        shared->registry.wake_topic(parsed->first, parsed->second);
      } else {
        log::warn(kPgTarget, "postgres broker: malformed NOTIFY payload; waking every topic",
                  {{"payload", payload}});
        shared->registry.wake_all();
      }
    }
  }
}

class PostgresBroker final : public BrokerDriver {
 public:
  PostgresBroker(std::shared_ptr<Shared> shared, std::unique_ptr<AsyncConn> listener,
                 std::unique_ptr<AsyncConn> notifier)
      : shared_(std::move(shared)) {
    listener_ = std::jthread([s = shared_, c = std::move(listener)](std::stop_token) mutable {
      run_listener(std::move(s), std::move(c));
    });
    notifier_ = std::jthread([s = shared_, c = std::move(notifier)](std::stop_token t) mutable {
      run_notifier(std::move(s), std::move(c), t);
    });
  }

  // Stops both threads: each ends at its next wait, and no wait is on the
  // database alone, so this never waits for a remote.
  ~PostgresBroker() override {
    shared_->stop.fire();
    listener_.request_stop();
    notifier_.request_stop();
    {
      std::lock_guard lock(shared_->queue.mu);
      shared_->queue.closed = true;
    }
    shared_->queue.cv.notify_all();
  }

  TriggerResult<void> register_topic(const Topic&) override { return {}; }

  TriggerResult<void> drop_topic(const TopicId& topic_id) override {
    std::optional<TopicWake> gone;
    {
      std::unique_lock lock(shared_->registry.mu);
      if (auto it = shared_->registry.topics.find(topic_id); it != shared_->registry.topics.end()) {
        gone = std::move(it->second);
        shared_->registry.topics.erase(it);
      }
    }
    return {};
  }

  TriggerResult<PublishReceipt> fan_out(const TopicId& topic_id, arrow::RecordBatch,
                                        Clock::time_point produced_at, std::int64_t offset,
                                        std::optional<TenantId>) override {
    shared_->queue.offer(topic_id, static_cast<std::uint64_t>(offset));
    return PublishReceipt{offset, produced_at};
  }

  TriggerResult<BrokerSubscription> subscribe(const TopicId& topic_id,
                                              std::shared_ptr<const CompiledPredicate>,
                                              std::optional<std::uint64_t>) override {
    auto id = random_uuid_v4();
    auto state = std::make_shared<PgSubscriptionState>();
    state->id = uuid_text(id);
    state->topic_id = topic_id;
    Broadcast<WakeHint>::Receiver rx;
    {
      std::unique_lock lock(shared_->registry.mu);
      auto& entry = shared_->registry.topics[topic_id];
      if (!entry.sender.valid()) entry.sender = Broadcast<WakeHint>::make(kWakeChannelCapacity);
      std::erase_if(entry.subscriptions, [](const auto& w) { return w.expired(); });
      entry.subscriptions.push_back(state);
      rx = entry.sender.subscribe();
    }
    return BrokerSubscription{id, std::make_unique<WakeStream>(std::move(rx), std::move(state))};
  }

  TriggerResult<std::vector<SubscriptionStatus>> list_subscriptions(
      const TopicId& topic_id) override {
    std::unique_lock lock(shared_->registry.mu);
    std::vector<SubscriptionStatus> out;
    auto it = shared_->registry.topics.find(topic_id);
    if (it == shared_->registry.topics.end()) return out;
    std::erase_if(it->second.subscriptions, [](const auto& w) { return w.expired(); });
    for (const auto& w : it->second.subscriptions) {
      if (auto s = w.lock()) {
        std::optional<std::uint64_t> last;
        if (s->has_offset.load()) last = s->last_offset.load();
        out.push_back({s->id, s->topic_id, last, last});
      }
    }
    return out;
  }

  BrokerKind kind() const override { return BrokerKind::Postgres; }

 private:
  std::shared_ptr<Shared> shared_;
  std::jthread listener_;
  std::jthread notifier_;
};

TavroError trigger_kind(TriggerError e) {
  return TavroError::other(fmt::format("Trigger error: {}", e.display()));
}

}  // namespace

std::string format_notify_payload(const TopicId& topic_id, std::uint64_t offset) {
  return fmt::format("{}:{}", uuid_text(topic_id), offset);
}

std::optional<std::pair<TopicId, std::uint64_t>> parse_notify_payload(std::string_view payload) {
  auto colon = payload.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto id = parse_uuid_text(payload.substr(0, colon));
  if (!id) return std::nullopt;
  std::string_view digits = payload.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{*id, value};
}

TriggerResult<std::shared_ptr<BrokerDriver>> open_postgres_broker(
    const PostgresBrokerOptions& options) {
  if (options.idle_interval.count() <= 0)
    return std::unexpected(TriggerError::Driver{"[broker.postgres] idle_poll_secs must be >= 1"});
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  auto listener = std::make_unique<AsyncConn>();
  if (auto e = listener->connect(options.conninfo, "tavro-trigger-listener", shared->stop,
                                 options.connect_timeout))
    return std::unexpected(
        TriggerError::Driver{fmt::format("postgres broker: listener connect: {}", *e)});
  if (auto e =
          listener->exec("LISTEN \"tavro_trigger\"", {}, shared->stop, options.connect_timeout))
    return std::unexpected(
        TriggerError::Driver{fmt::format("postgres broker: LISTEN {}: {}", kNotifyChannel, *e)});
  auto notifier = std::make_unique<AsyncConn>();
  if (auto e = notifier->connect(options.conninfo, "tavro-trigger-notify", shared->stop,
                                 options.connect_timeout))
    return std::unexpected(
        TriggerError::Driver{fmt::format("postgres broker: notify pool connect: {}", *e)});
  return std::shared_ptr<BrokerDriver>(std::make_shared<PostgresBroker>(
      std::move(shared), std::move(listener), std::move(notifier)));
}

Result<std::shared_ptr<BrokerDriver>> open_broker(const config::TavroConfig& config) {
  const auto* pg = config.broker.postgres();
  if (!pg) return make_in_memory_broker();
  if (pg->idle_poll_secs == 0)
    return fail(TavroError::config(
        "[broker.postgres] idle_poll_secs must be >= 1 (a zero interval is a busy-loop)"));
  std::string url;
  if (pg->url) {
    url = pg->url->expose();
  } else if (const auto* catalog = config.catalog.postgres()) {
    url = catalog->url.expose();
  } else {
    return fail(TavroError::config(
        "[broker.postgres] has no `url` and `[catalog]` is not `postgres` -- set "
        "`broker.postgres.url` explicitly, or `catalog.postgres.url` for `[broker.postgres]` to "
        "default from it"));
  }
  if (auto parsed = config::PostgresUrl::parse(url); !parsed)
    return fail(TavroError::config(fmt::format("[broker.postgres] url: {}", parsed.error())));
  auto canonical = config::PostgresUrl::to_canonical(url);
  if (!canonical)
    return fail(trigger_kind(
        TriggerError::Driver{fmt::format("postgres broker: parse url: {}", canonical.error())}));
  PostgresBrokerOptions options;
  options.conninfo = canonical->expose();
  options.idle_interval =
      std::chrono::milliseconds(std::min<std::uint64_t>(pg->idle_poll_secs, 86'400) * 1000);
  auto broker = open_postgres_broker(options);
  if (!broker) return fail(trigger_kind(std::move(broker.error())));
  return std::move(*broker);
}

}  // namespace tavro::trigger
