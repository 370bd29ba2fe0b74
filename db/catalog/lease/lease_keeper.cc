// The lease keeper: one thread with its own catalog connection that renews
// every lease this process holds, and hands job leases back on request.

#include <pthread.h>

#include <future>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "db/catalog/lease/lease_keeper.h"

#include "db/catalog/lease/building_leases.h"
#include "db/catalog/lease/release.h"
#include "platform/telemetry/log.h"

namespace tavro::catalog {
namespace {
constexpr std::string_view kTarget = "tavro_db::catalog::lease_keeper";
}

struct HoldEntry {
  LeaseHold hold;
  std::shared_ptr<std::atomic<bool>> lost;
  std::shared_ptr<std::atomic<std::uint64_t>> renewed;
  bool released = false;
  std::shared_ptr<std::atomic<std::int64_t>> deadline;
};

struct KeeperShared {
  explicit KeeperShared(LeaseTiming t) : timing(t), started_at(std::chrono::steady_clock::now()) {}

  LeaseTiming timing;
  std::chrono::steady_clock::time_point started_at;

  std::mutex holds_mu;
  std::unordered_map<std::uint64_t, HoldEntry> holds;
  std::atomic<std::uint64_t> next_id{0};

  std::atomic<bool> stop{false};
  std::atomic<bool> alive{false};
  std::atomic<std::uint64_t> last_pass_ms{0};
  std::atomic<std::uint64_t> last_success_ms{0};

  // The wake signal keeps one permit.
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  bool permit = false;

  // The release request: requested flag, counts and a done signal that wakes
  // every waiter present when it fires.
  std::atomic<bool> requested{false};
  std::mutex release_mu;
  std::condition_variable release_cv;
  std::uint64_t release_generation = 0;
  HoldRelease counts;

  std::mutex panic_mu;
  std::optional<std::string> panic;

  std::uint64_t clock_ms() const {
    auto d = std::chrono::steady_clock::now() - started_at;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  std::uint64_t lease_ms() const {
    unsigned __int128 ms = static_cast<unsigned __int128>(timing.duration.secs) * 1000 +
                           timing.duration.nanos / 1'000'000;
    return ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms);
  }
  void wake() {
    {
      std::lock_guard g(wake_mu);
      permit = true;
    }
    wake_cv.notify_one();
  }
  // Waits for the interval or a wake, whichever comes first.
  void wait(Duration interval) {
    std::unique_lock lock(wake_mu);
    wake_cv.wait_for(lock, interval.to_chrono(), [&] { return permit; });
    permit = false;
  }
};

// ---------------------------------------------------------------------------
// Guards.

LeaseHoldGuard::LeaseHoldGuard(std::shared_ptr<KeeperShared> shared, std::uint64_t id,
                               std::shared_ptr<std::atomic<bool>> lost,
                               std::shared_ptr<std::atomic<std::uint64_t>> renewed,
                               std::shared_ptr<std::atomic<std::int64_t>> deadline)
    : shared_(std::move(shared)),
      id_(id),
      lost_(std::move(lost)),
      renewed_(std::move(renewed)),
      deadline_(std::move(deadline)) {}

std::int64_t writer_lease_deadline_ms(std::uint64_t sent_ms, std::uint64_t rtt_ms,
                                      const LeaseTiming& timing) {
  auto ms = [](Duration d) -> __int128 {
    return static_cast<__int128>(d.secs) * 1000 + d.nanos / 1'000'000;
  };
  __int128 v = static_cast<__int128>(sent_ms) + ms(timing.duration) - ms(timing.heartbeat) -
               static_cast<__int128>(rtt_ms);
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

bool LeaseHoldGuard::lease_held() const {
  if (lost_->load() || !shared_->alive.load() || !deadline_) return false;
  return static_cast<std::int64_t>(shared_->clock_ms()) <= deadline_->load();
}

LeaseHoldGuard::~LeaseHoldGuard() {
  lost_->exchange(true);
  std::lock_guard g(shared_->holds_mu);
  shared_->holds.erase(id_);
}

bool LeaseHoldGuard::is_stale() const {
  if (lost_->load() || !shared_->alive.load()) return true;
  std::uint64_t now = shared_->clock_ms();
  std::uint64_t renewed = renewed_->load();
  return (now > renewed ? now - renewed : 0) > shared_->lease_ms();
}

std::shared_ptr<InstanceRegistry> InstanceRegistry::make(
    std::string instance_id, std::optional<std::string> label, std::optional<std::string> host,
    std::optional<std::string> peer_addr,
    std::optional<std::pair<std::string, std::string>> result_root_and_identity) {
  auto r = std::make_shared<InstanceRegistry>();
  r->fields.instance_id = std::move(instance_id);
  r->fields.label = std::move(label);
  r->fields.host = std::move(host);
  r->fields.peer_addr = std::move(peer_addr);
  if (result_root_and_identity) {
    r->fields.result_root = std::move(result_root_and_identity->first);
    r->fields.result_root_identity = std::move(result_root_and_identity->second);
  }
  return r;
}

// ---------------------------------------------------------------------------
// The keeper thread.

namespace {

// Held by the keeper body for as long as it runs: its end marks the keeper
// gone and flags every registration still registered.
class KeeperPresence {
 public:
  explicit KeeperPresence(std::shared_ptr<KeeperShared> s) : s_(std::move(s)) {}
  ~KeeperPresence() {
    s_->alive.exchange(false);
    std::lock_guard g(s_->holds_mu);
    for (auto& [_, e] : s_->holds) e.lost->exchange(true);
  }

 private:
  std::shared_ptr<KeeperShared> s_;
};

Result<Catalog> connect_with_retry(const CatalogConnector& connector, Duration window) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + window.to_chrono();
  auto backoff = std::chrono::milliseconds(50);
  std::uint64_t attempt = 0;
  for (;;) {
    ++attempt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    auto limit = left <= std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : left;

    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Result<Catalog>> result;
    };
    auto slot = std::make_shared<Slot>();
    // An attempt that outlives its limit is abandoned; whatever it opens
    // later is dropped with its slot.
    std::thread([slot, connector] {
      auto r = connector();
      std::lock_guard g(slot->mu);
      slot->result.emplace(std::move(r));
      slot->cv.notify_all();
    }).detach();
    std::optional<Result<Catalog>> outcome;
    {
      std::unique_lock lock(slot->mu);
      if (slot->cv.wait_for(lock, limit, [&] { return slot->result.has_value(); }))
        outcome = std::move(slot->result);
    }
    TavroError last = TavroError::catalog(
        fmt::format("connect attempt {} did not complete within the lease window", attempt));
    if (outcome) {
      if (*outcome) return std::move(**outcome);
      if (outcome->error().kind() == TavroError::Kind::Config)
        return fail(std::move(outcome->error()));
      last = std::move(outcome->error());
    }
    if (clock::now() >= deadline) {
      return fail(TavroError::catalog(fmt::format(
          "lease keeper: could not open its own catalog connection within the {} lease window ({} "
          "attempts; last error: {})",
          window.display(), attempt, last.display())));
    }
    log::warn(kTarget, "lease keeper: catalog connect failed; retrying",
              {{"attempt", attempt}, {"error", last.display()}});
    auto left_now = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    std::this_thread::sleep_for(
        std::min(backoff, std::max(left_now, std::chrono::milliseconds(0))));
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
}

enum class Outcome { Renewed, Lost, Failed };

void renew_all_holds(KeeperShared& s, const Catalog& catalog) {
  struct Copy {
    LeaseHold hold;
    std::shared_ptr<std::atomic<bool>> lost;
    std::shared_ptr<std::atomic<std::uint64_t>> renewed;
    std::shared_ptr<std::atomic<std::int64_t>> deadline;
  };
  std::vector<Copy> copies;
  {
    std::lock_guard g(s.holds_mu);
    for (auto& [_, e] : s.holds)
      if (!e.released) copies.push_back({e.hold, e.lost, e.renewed, e.deadline});
  }
  JobsRepo repo(catalog);
  bool any_failed = false;
  for (auto& c : copies) {
    Outcome outcome = Outcome::Failed;
    const std::uint64_t sent_ms = s.clock_ms();
    // A guard miss means the row is no longer this holder's: lost, and not
    // logged (the holder sees the flag). Errors are logged and retried.
    if (auto* table = std::get_if<LeaseHold::Table>(&c.hold.value)) {
      auto r =
          renew_building_table(catalog, table->table_name, table->writer_id, s.timing.duration);
      if (!r)
        log::warn(kTarget, "lease keeper: result-table heartbeat failed",
                  {{"table", table->table_name}, {"error", r.error().display()}});
      else
        outcome = *r ? Outcome::Renewed : Outcome::Lost;
    } else if (auto* version = std::get_if<LeaseHold::Version>(&c.hold.value)) {
      auto r = renew_building_version(catalog, version->table_name, version->writer_id,
                                      version->version, s.timing.duration);
      if (!r)
        log::warn(kTarget, "lease keeper: version heartbeat failed",
                  {{"table", version->table_name},
                   {"version", version->version},
                   {"error", r.error().display()}});
      else
        outcome = *r ? Outcome::Renewed : Outcome::Lost;
    } else if (auto* job = std::get_if<LeaseHold::Job>(&c.hold.value)) {
      auto r = repo.renew_job_lease(JobLease{job->job_id, job->claimed_by, job->attempts},
                                    s.timing.duration);
      if (!r) {
        log::warn(kTarget, "lease keeper: job heartbeat failed",
                  {{"job_id", job->job_id}, {"error", r.error().display()}});
      } else {
        outcome = *r ? Outcome::Renewed : Outcome::Lost;
      }
    } else if (auto* inst = std::get_if<LeaseHold::Instance>(&c.hold.value)) {
      const InstanceFields& f = inst->registry->fields;
      auto r = repo.heartbeat_instance(f.instance_id);
      if (!r) {
        log::warn(kTarget, "lease keeper: instance heartbeat failed",
                  {{"instance_id", f.instance_id}, {"error", r.error().display()}});
      } else if (*r) {
        outcome = Outcome::Renewed;
      } else {
        std::optional<WorkerRegistrationValue> worker;
        if (inst->registry->worker) worker = inst->registry->worker->snapshot();
        auto rr = repo.reregister_instance(f, worker);
        if (rr)
          outcome = Outcome::Renewed;
        else
          log::warn(kTarget, "lease keeper: instance reregister failed",
                    {{"instance_id", f.instance_id}, {"error", rr.error().display()}});
      }
    }
    switch (outcome) {
      case Outcome::Renewed: {
        const std::uint64_t now = s.clock_ms();
        c.renewed->store(now);
        if (c.deadline)
          c.deadline->store(writer_lease_deadline_ms(sent_ms, now - sent_ms, s.timing));
        break;
      }
      case Outcome::Lost: c.lost->store(true); break;
      case Outcome::Failed: any_failed = true; break;
    }
  }
  std::uint64_t now = s.clock_ms();
  s.last_pass_ms.store(now);
  // A pass in which a renewal failed keeps the health clock where it was: a
  // keeper that cannot reach the catalog must not look healthy.
  if (!any_failed) s.last_success_ms.store(now);
}

void release_pass(KeeperShared& s, const Catalog& catalog) {
  struct Copy {
    std::uint64_t id;
    LeaseHold::Job job;
    std::shared_ptr<std::atomic<bool>> lost;
  };
  std::vector<Copy> copies;
  {
    std::lock_guard g(s.holds_mu);
    for (auto& [id, e] : s.holds)
      if (auto* job = std::get_if<LeaseHold::Job>(&e.hold.value); job && !e.released)
        copies.push_back({id, *job, e.lost});
  }
  HoldRelease counts;
  counts.attempted = copies.size();
  JobsRepo repo(catalog);
  for (auto& c : copies) {
    auto r = repo.release_job_lease(c.job.job_id, c.job.claimed_by, c.job.attempts);
    if (!r) {
      log::warn(kTarget, "lease keeper: job lease release failed; left to expiry",
                {{"job_id", c.job.job_id}, {"error", r.error().display()}});
      ++counts.failed;
    } else if (*r) {
      c.lost->store(true);
      std::lock_guard g(s.holds_mu);
      if (auto it = s.holds.find(c.id); it != s.holds.end()) it->second.released = true;
      ++counts.released;
    } else {
      ++counts.not_required;
    }
  }
  if (counts.released + counts.not_required + counts.failed != counts.attempted)
    throw std::logic_error(
        "every attempted hold must land in exactly one of released/not_required/failed");
  {
    std::lock_guard g(s.release_mu);
    s.counts = counts;
    ++s.release_generation;
  }
  s.release_cv.notify_all();
}

void keeper_body(std::shared_ptr<KeeperShared> s, CatalogConnector connector,
                 std::shared_ptr<std::promise<Status>> ready) {
  KeeperPresence presence(s);
  bool reported = false;
  try {
    auto catalog = connect_with_retry(connector, s->timing.duration);
    if (!catalog) {
      log::error(kTarget, "lease keeper: gave up opening its own catalog connection",
                 {{"error", catalog.error().display()}});
      ready->set_value(fail(std::move(catalog.error())));
      return;
    }
    renew_all_holds(*s, *catalog);
    s->alive.store(true);
    ready->set_value(Status{});
    reported = true;
    for (;;) {
      s->wait(s->timing.heartbeat);
      if (s->stop.load()) break;
      if (s->requested.exchange(false)) release_pass(*s, *catalog);
      renew_all_holds(*s, *catalog);
    }
    catalog->close();
  } catch (const std::exception& e) {
    {
      std::lock_guard g(s->panic_mu);
      s->panic = e.what();
    }
    s->alive.store(false);
    if (!reported)
      ready->set_value(
          fail(TavroError::catalog("lease keeper: thread exited before reporting readiness")));
  } catch (...) {
    {
      std::lock_guard g(s->panic_mu);
      s->panic = "<non-string panic payload>";
    }
    s->alive.store(false);
    if (!reported)
      ready->set_value(
          fail(TavroError::catalog("lease keeper: thread exited before reporting readiness")));
  }
}

}  // namespace

Result<std::shared_ptr<LeaseKeeper>> LeaseKeeper::spawn(CatalogConnector connector,
                                                        LeaseTiming timing) {
  auto shared = std::make_shared<KeeperShared>(timing);
  auto ready = std::make_shared<std::promise<Status>>();
  auto ready_future = ready->get_future();
  std::thread thread;
  try {
    thread = std::thread([shared, connector = std::move(connector), ready] {
      // Linux keeps 15 characters of a thread name.
      pthread_setname_np(pthread_self(), "tavro-lease-kee");
      keeper_body(shared, connector, ready);
    });
  } catch (const std::system_error& e) {
    return fail(
        TavroError::config(fmt::format("lease keeper: failed to spawn its thread: {}", e.what())));
  }
  Status status = ready_future.get();
  if (!status) {
    thread.detach();
    return fail(std::move(status.error()));
  }
  auto keeper = std::shared_ptr<LeaseKeeper>(new LeaseKeeper(shared, timing));
  keeper->thread_.emplace(std::move(thread));
  return keeper;
}

LeaseKeeper::~LeaseKeeper() {
  shared_->stop.exchange(true);
  shared_->wake();
  std::lock_guard g(thread_mu_);
  if (thread_ && thread_->joinable()) thread_->detach();
  thread_.reset();
}

std::unique_ptr<LeaseHoldGuard> LeaseKeeper::hold(LeaseHold hold) {
  return this->hold(std::move(hold), std::chrono::steady_clock::now());
}

std::unique_ptr<LeaseHoldGuard> LeaseKeeper::hold(LeaseHold hold,
                                                  std::chrono::steady_clock::time_point leased_at) {
  std::uint64_t id = shared_->next_id.fetch_add(1);
  auto lost = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t now = shared_->clock_ms();
  auto renewed = std::make_shared<std::atomic<std::uint64_t>>(now);
  const auto since_base = leased_at - shared_->started_at;
  const std::uint64_t leased_ms =
      since_base.count() <= 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since_base).count());
  auto deadline = std::make_shared<std::atomic<std::int64_t>>(
      writer_lease_deadline_ms(std::min(leased_ms, now), 0, shared_->timing));
  {
    std::lock_guard g(shared_->holds_mu);
    shared_->holds.insert_or_assign(id, HoldEntry{std::move(hold), lost, renewed, false, deadline});
  }
  return std::make_unique<LeaseHoldGuard>(shared_, id, lost, renewed, deadline);
}

bool LeaseKeeper::is_alive() const {
  return shared_->alive.load();
}

bool LeaseKeeper::is_healthy() const {
  if (!is_alive()) return false;
  std::uint64_t now = shared_->clock_ms();
  std::uint64_t last = shared_->last_success_ms.load();
  return (now > last ? now - last : 0) <= shared_->lease_ms();
}

std::chrono::steady_clock::time_point LeaseKeeper::last_renewal() const {
  return shared_->started_at + std::chrono::milliseconds(shared_->last_success_ms.load());
}

double LeaseKeeper::heartbeat_age_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - last_renewal()).count();
}

Result<HoldRelease> LeaseKeeper::release_job_holds(Duration window) {
  if (!is_alive())
    return fail(TavroError::catalog("lease keeper: cannot release job holds, its thread is dead"));
  std::unique_lock lock(shared_->release_mu);
  const std::uint64_t generation = shared_->release_generation;
  shared_->requested.store(true);
  shared_->wake();
  if (!shared_->release_cv.wait_for(lock, window.to_chrono(),
                                    [&] { return shared_->release_generation != generation; }))
    return fail(TavroError::catalog(fmt::format(
        "lease keeper: release_job_holds did not complete within {}", window.display())));
  return shared_->counts;
}

Status LeaseKeeper::shutdown(Duration window) {
  shared_->stop.exchange(true);
  shared_->wake();
  std::optional<std::thread> thread;
  {
    std::lock_guard g(thread_mu_);
    thread.swap(thread_);
  }
  if (!thread) return {};
  // The join blocks; it runs on a thread of its own so the wait is bounded.
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread joiner([t = std::move(*thread), joined]() mutable {
    if (t.joinable()) t.join();
    joined->set_value();
  });
  if (done.wait_for(window.to_chrono()) != std::future_status::ready) {
    joiner.detach();
    return fail(TavroError::catalog(fmt::format(
        "lease keeper: thread did not exit within the {} shutdown window; its own catalog "
        "connection may still be open",
        window.display())));
  }
  joiner.join();
  std::optional<std::string> panic;
  {
    std::lock_guard g(shared_->panic_mu);
    panic = shared_->panic;
  }
  if (panic) {
    log::error(
        kTarget,
        "lease keeper: thread panicked during shutdown; its catalog connection may still be open",
        {{"panic", *panic}});
    return fail(TavroError::catalog(fmt::format(
        "lease keeper: thread panicked before it could close its own catalog connection: {}",
        *panic)));
  }
  return {};
}

}  // namespace tavro::catalog
