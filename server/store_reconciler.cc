#include "server/store_reconciler.h"

#include "db/store/recovery/reconcile_report.h"
#include "platform/telemetry/log.h"

namespace tavro::server {
namespace {
constexpr std::string_view kTarget = "tavro_server::reconcile";
}

void reconcile_store(const store::ResultStore& store, std::chrono::seconds grace,
                     std::string_view when) {
  const auto started = std::chrono::steady_clock::now();
  auto report = store.reconcile_all_tenants(
      catalog::Duration::seconds(static_cast<std::uint64_t>(grace.count())), true);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (!report) {
    log::warn(kTarget, "reconcile pass failed; the next pass tries again",
              {{"when", when}, {"error", report.error().display()}});
    return;
  }
  log::info(kTarget, "reconcile pass done",
            {{"when", when},
             {"reclaimed", report->reclaimed_count},
             {"reclaimed_bytes", report->reclaimed_bytes},
             {"deferred", report->deferred_count},
             {"damaged_tables", report->damaged_tables_count},
             {"unrecognized", report->unrecognized_count},
             {"took_ms", took.count()}});
}

StoreReconciler::StoreReconciler(std::shared_ptr<const store::ResultStore> store,
                                 std::chrono::seconds interval, std::chrono::seconds grace)
    : store_(std::move(store)), interval_(interval), grace_(grace) {
  if (interval_.count() > 0) thread_ = std::thread([this] { run(); });
}

StoreReconciler::~StoreReconciler() {
  stop();
}

void StoreReconciler::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StoreReconciler::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, interval_, [this] { return stop_; })) return;
    lock.unlock();
    reconcile_store(*store_, grace_, "interval");
    lock.lock();
  }
}

}  // namespace tavro::server
