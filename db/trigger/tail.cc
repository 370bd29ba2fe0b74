// Topic tails: one thread per topic and tenant turning broker signals into
// a gap-free sequence of events, reading the backing table whenever
// anything is missing.

#include <fmt/format.h>

#include "base/quoting.h"
#include "db/trigger/tail_channel.h"
#include "platform/telemetry/log.h"

namespace tavro::trigger {
namespace {

constexpr std::string_view kTailTarget = "tavro_db::trigger::tail";

// A failed scan in a tail or a catch-up: a catalog failure is Backend, the
// rest BackingTable. Every failure of a replay body reaches us as a catalog
// error.
TriggerError scan_failure(BackendError e) {
  return TriggerError::Backend{std::move(e)};
}

struct TailTask {
  std::unique_ptr<PullStream<BrokerItem>> stream;
  Broadcast<BrokerEvent>::Sender sender;
  std::int64_t cursor = -1;
  TailKey key;
  arrow::SchemaPtr schema;
  store::MutableDefinitionPtr definition;
  std::shared_ptr<const store::MutableTableSource> source;

  std::int64_t replay(std::int64_t c, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      auto page = store::scan_mutable_for_replay(*definition->order_column, c, kReplayPageRows,
                                                 *source, *definition, key.tenant);
      if (!page) {
        log::warn(kTailTarget, "trigger tail: replay failed; cursor unchanged",
                  {{"error", scan_failure(std::move(page.error())).display()}});
        return c;
      }
      auto events = decode_backing_batches(page->batches, *schema);
      if (!events) {
        log::warn(kTailTarget, "trigger tail: replay group reassembly failed",
                  {{"error", events.error().display()}});
        return c;
      }
      for (auto& e : *events) {
        Clock::time_point at = e.produced_at;
        sender.send(BrokerEvent{std::move(e), at, std::nullopt});
      }
      c = page->next_cursor;
      if (page->caught_up) return c;
    }
    return c;
  }

  void run(const std::stop_token& stop) {
    for (;;) {
      auto item = stream->next(stop);
      if (!item) return;  // stopped, or the broker stream ended
      if (auto* error = std::get_if<TriggerError>(&*item)) {
        log::warn(kTailTarget, "trigger tail: driver stream error; replaying",
                  {{"error", error->display()}});
        cursor = replay(cursor, stop);
        continue;
      }
      auto& signal = std::get<BrokerSignal>(*item);
      if (signal.is_wake()) {
        cursor = replay(cursor, stop);
        continue;
      }
      BrokerEvent& event = *signal.event;
      const std::int64_t o = event.event.offset;
      if (o == cursor + 1) {
        cursor = o;
        // An event published under a tenant reaches only that tenant's
        // tail; one published without a tenant reaches every tail.
        if (!event.publish_tenant || event.publish_tenant == key.tenant)
          sender.send(std::move(event));
      } else if (o > cursor + 1) {
        cursor = replay(cursor, stop);
      }
    }
  }
};

}  // namespace

TailReceiver::TailReceiver() = default;
TailReceiver::TailReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TailReceiver::TailReceiver(TailReceiver&&) noexcept = default;
TailReceiver& TailReceiver::operator=(TailReceiver&&) noexcept = default;
TailReceiver::~TailReceiver() = default;

TriggerResult<std::optional<std::int64_t>> read_head_offset(const store::MutableTableSource& source,
                                                            std::string_view column,
                                                            std::string_view table) {
  auto head = source.catalog().transaction(
      true, catalog::CatalogIsolation::ReadCommitted,
      [&](catalog::CatalogConn& conn) -> catalog::BResult<std::optional<std::int64_t>> {
        auto set = conn.query(
            fmt::format("SELECT MAX({}) AS m FROM {}", quote_ident(column), quote_ident(table)));
        if (!set) return std::unexpected(std::move(set.error()));
        if (set->rows.empty()) return std::optional<std::int64_t>{};
        return catalog::CatalogRow(*set, 0).get_opt_i64("m");
      });
  if (!head) return std::unexpected(TriggerError::Backend{std::move(head.error())});
  return *head;
}

std::size_t TailRegistry::live_tails() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [_, w] : tails_) n += w.expired() ? 0 : 1;
  return n;
}

TriggerResult<std::pair<std::shared_ptr<TailHandle>, TailReceiver>> ensure_tail(
    TailRegistry& registry, const Topic& topic, const std::optional<TenantId>& tenant) {
  std::lock_guard lock(registry.mu_);
  std::erase_if(registry.tails_, [](const auto& e) { return e.second.expired(); });
  TailKey key{topic.topic_id, tenant};
  for (const auto& [k, w] : registry.tails_) {
    if (k != key) continue;
    if (auto handle = w.lock()) {
      auto rx = handle->attach();
      return std::pair{std::move(handle), std::move(rx)};
    }
  }
  auto subscription = registry.broker_->subscribe(topic.topic_id, nullptr, std::nullopt);
  if (!subscription) return std::unexpected(std::move(subscription.error()));
  const std::string backing = backing_table_name(topic.topic_id);
  if (auto st = store::check_mutable_table_id(backing); !st)
    return std::unexpected(TriggerError::Catalog{st.error().display()});
  auto definition = store::resolve_mutable_table(registry.source_->catalog(), backing, tenant);
  if (!definition)
    return std::unexpected(TriggerError::BackingTable{std::move(definition.error())});
  if (!(*definition)->order_column) {
    return std::unexpected(TriggerError::Catalog{
        fmt::format("topic '{}' backing table has no order_column", topic.name)});
  }
  auto head = read_head_offset(*registry.source_, *(*definition)->order_column, backing);
  if (!head) return std::unexpected(std::move(head.error()));

  auto sender = Broadcast<BrokerEvent>::make(kTailChannelCapacity);
  auto task = std::make_shared<TailTask>();
  task->stream = std::move(subscription->stream);
  task->sender = sender;
  task->cursor = head->value_or(-1);
  task->key = key;
  task->schema = topic.schema;
  task->definition = std::move(*definition);
  task->source = registry.source_;
  std::jthread thread([task](std::stop_token stop) { task->run(stop); });
  auto handle = std::make_shared<TailHandle>(std::move(sender), std::move(thread));
  auto rx = handle->attach();
  registry.tails_.emplace_back(key, handle);
  return std::pair{std::move(handle), std::move(rx)};
}

}  // namespace tavro::trigger
