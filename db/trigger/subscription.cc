// Subscriptions: replays from the backing table and live subscriptions that
// follow a tail, falling back to the backing table whenever they fell
// behind.

#include <fmt/format.h>

#include <thread>

#include "db/trigger/tail_channel.h"

namespace tavro::trigger {
namespace {

std::int64_t cursor_before(std::int64_t start) {
  return start == std::numeric_limits<std::int64_t>::min() ? start : start - 1;
}

TriggerResult<store::MutableDefinitionPtr> backing_definition(
    const store::MutableTableSource& source, const Topic& topic,
    const std::optional<TenantId>& tenant) {
  const std::string backing = backing_table_name(topic.topic_id);
  if (auto st = store::check_mutable_table_id(backing); !st)
    return std::unexpected(TriggerError::Catalog{st.error().display()});
  auto definition = store::resolve_mutable_table(source.catalog(), backing, tenant);
  if (!definition)
    return std::unexpected(TriggerError::BackingTable{std::move(definition.error())});
  if (!(*definition)->order_column) {
    return std::unexpected(TriggerError::Catalog{
        fmt::format("topic '{}' backing table has no order_column", topic.name)});
  }
  return std::move(*definition);
}

}  // namespace

TriggerResult<std::unique_ptr<ReplayStream>> replay_topic(
    std::shared_ptr<const store::MutableTableSource> source, const Topic& topic,
    std::optional<TenantId> tenant, std::optional<std::int64_t> from_offset,
    std::shared_ptr<const CompiledPredicate> predicate) {
  auto stream = std::unique_ptr<ReplayStream>(new ReplayStream());
  const std::string backing = backing_table_name(topic.topic_id);
  if (auto st = store::check_mutable_table_id(backing); !st)
    return std::unexpected(TriggerError::Catalog{st.error().display()});
  stream->source_ = std::move(source);
  stream->topic_ = topic;
  stream->tenant_ = tenant;
  stream->predicate_ = std::move(predicate);
  if (!from_offset) return stream;  // nothing is read
  auto definition = backing_definition(*stream->source_, topic, tenant);
  if (!definition) return std::unexpected(std::move(definition.error()));
  stream->definition_ = std::move(*definition);
  stream->cursor_ = cursor_before(*from_offset);
  stream->caught_up_ = false;
  return stream;
}

std::optional<TriggerResult<BrokerEvent>> ReplayStream::next(std::stop_token stop, Deadline) {
  while (!failed_) {
    while (next_pending_ < pending_.size()) {
      TopicEvent event = std::move(pending_[next_pending_++]);
      auto passed = apply_predicate(predicate_.get(), event.batch);
      if (!passed) {
        failed_ = true;
        return TriggerResult<BrokerEvent>(std::unexpect, std::move(passed.error()));
      }
      if (!*passed) continue;
      event.batch = std::move(**passed);
      Clock::time_point at = event.produced_at;
      return TriggerResult<BrokerEvent>(BrokerEvent{std::move(event), at, std::nullopt});
    }
    pending_.clear();
    next_pending_ = 0;
    if (caught_up_ || stop.stop_requested()) return std::nullopt;
    // One page at a time: the replay never holds more than one page.
    auto page = store::scan_mutable_for_replay(*definition_->order_column, cursor_, kReplayPageRows,
                                               *source_, *definition_, tenant_);
    if (!page) {
      failed_ = true;
      return TriggerResult<BrokerEvent>(
          std::unexpect,
          TriggerError::BackingTable{MutableTableError::Backend{page.error().display()}});
    }
    auto events = decode_backing_batches(page->batches, *topic_.schema);
    if (!events) {
      failed_ = true;
      return TriggerResult<BrokerEvent>(std::unexpect, std::move(events.error()));
    }
    pending_ = std::move(*events);
    cursor_ = page->next_cursor;
    caught_up_ = page->caught_up;
  }
  return std::nullopt;
}

TriggerResult<std::vector<BrokerEvent>> replay_topic_list(
    std::shared_ptr<const store::MutableTableSource> source, const Topic& topic,
    std::optional<TenantId> tenant, std::optional<std::int64_t> from_offset,
    std::shared_ptr<const CompiledPredicate> predicate) {
  auto stream = replay_topic(std::move(source), topic, tenant, from_offset, std::move(predicate));
  if (!stream) return std::unexpected(std::move(stream.error()));
  std::vector<BrokerEvent> out;
  while (auto item = (*stream)->next({}, std::nullopt)) {
    if (!*item) return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

TriggerResult<std::unique_ptr<SubscriptionStream>> subscribe_topic(
    TailRegistry& registry, const Topic& topic, std::optional<TenantId> tenant,
    std::optional<std::int64_t> from_offset, std::shared_ptr<const CompiledPredicate> predicate) {
  // The receiver exists before anything is read: what is published from
  // here on waits in the channel.
  auto tail = ensure_tail(registry, topic, tenant);
  if (!tail) return std::unexpected(std::move(tail.error()));
  auto stream =
      std::make_unique<SubscriptionStream>(std::move(tail->first), std::move(tail->second));
  stream->source_ = registry.source();
  stream->topic_ = topic;
  stream->tenant_ = tenant;
  stream->predicate_ = predicate;
  auto initial = replay_topic(registry.source(), topic, tenant, from_offset, predicate);
  if (!initial) return std::unexpected(std::move(initial.error()));
  if (from_offset && *from_offset != 0) stream->floor_ = cursor_before(*from_offset);
  if (from_offset) {
    stream->initial_ = std::move(*initial);
    stream->last_delivered_ = stream->floor_;
  } else {
    auto head = read_head_offset(*registry.source(), "_offset", backing_table_name(topic.topic_id));
    if (!head) return std::unexpected(std::move(head.error()));
    stream->last_delivered_ = *head;
  }
  return stream;
}

SubscriptionStream::SubscriptionStream(std::shared_ptr<TailHandle> handle, TailReceiver receiver)
    : handle_(std::move(handle)), receiver_(std::move(receiver)) {}

// The receiver goes before the handle: the handle may be the tail's last.
SubscriptionStream::~SubscriptionStream() {
  receiver_ = TailReceiver();
  handle_.reset();
}

std::optional<TriggerResult<BrokerEvent>> SubscriptionStream::take(BrokerEvent event) {
  const std::int64_t o = event.event.offset;
  if (last_delivered_ && o <= *last_delivered_) return std::nullopt;
  last_delivered_ = o;
  auto passed = apply_predicate(predicate_.get(), event.event.batch);
  if (!passed) {
    ended_ = true;
    return TriggerResult<BrokerEvent>(std::unexpect, std::move(passed.error()));
  }
  if (!*passed) return std::nullopt;
  event.event.batch = std::move(**passed);
  return TriggerResult<BrokerEvent>(std::move(event));
}

std::optional<TriggerResult<BrokerEvent>> SubscriptionStream::catch_up_step() {
  auto fail_with = [&](TriggerError e) {
    ended_ = true;
    catching_up_ = false;
    return std::optional<TriggerResult<BrokerEvent>>(
        TriggerResult<BrokerEvent>(std::unexpect, std::move(e)));
  };
  for (;;) {
    while (catch_next_ < catch_events_.size()) {
      TopicEvent event = std::move(catch_events_[catch_next_++]);
      Clock::time_point at = event.produced_at;
      if (auto y = take(BrokerEvent{std::move(event), at, std::nullopt})) return y;
    }
    catch_events_.clear();
    catch_next_ = 0;
    if (catch_last_page_) {
      catching_up_ = false;
      return std::nullopt;
    }
    auto definition = backing_definition(*source_, topic_, tenant_);
    if (!definition) return fail_with(std::move(definition.error()));
    auto page = store::scan_mutable_for_replay(*(*definition)->order_column, catch_cursor_,
                                               kReplayPageRows, *source_, **definition, tenant_);
    if (!page) return fail_with(TriggerError::Backend{std::move(page.error())});
    auto events = decode_backing_batches(page->batches, *topic_.schema);
    if (!events) return fail_with(std::move(events.error()));
    catch_events_ = std::move(*events);
    catch_cursor_ = page->next_cursor;
    catch_last_page_ = page->caught_up;
  }
}

std::optional<TriggerResult<BrokerEvent>> SubscriptionStream::next(std::stop_token stop,
                                                                   Deadline deadline) {
  using S = Broadcast<BrokerEvent>::Status;
  if (ended_) return std::nullopt;
  if (initial_) {
    if (auto item = initial_->next(stop, deadline)) {
      if (!*item) {
        ended_ = true;
        return item;
      }
      last_delivered_ = (*item)->event.offset;
      return item;
    }
    if (stop.stop_requested()) return std::nullopt;
    initial_.reset();
  }
  for (;;) {
    if (catching_up_) {
      if (auto y = catch_up_step()) return y;
      if (ended_) return std::nullopt;
      continue;
    }
    auto got = receiver_.impl().rx.recv(stop, deadline);
    switch (got.status) {
      case S::Item:
        if (auto y = take(std::move(*got.item))) return y;
        continue;
      case S::Lagged:
        catching_up_ = true;
        catch_cursor_ = last_delivered_.value_or(-1);
        if (floor_ && *floor_ > catch_cursor_) catch_cursor_ = *floor_;
        catch_last_page_ = false;
        continue;
      case S::Closed: {
        // The tail's thread ended (topic dropped, broker gone); the
        // subscription stays open and idle until its consumer goes.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        if (deadline)
          cv.wait_until(lock, stop, *deadline, [] { return false; });
        else
          cv.wait(lock, stop, [] { return false; });
        return std::nullopt;
      }
      case S::Stopped:
      case S::TimedOut: return std::nullopt;
    }
  }
}

}  // namespace tavro::trigger
