// The in-memory trigger broker: one broadcast channel per registered topic,
// carrying each published batch whole to the subscriptions of this process.

#include <atomic>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "base/uuid_text.h"
#include "db/trigger/broadcast.h"
#include "db/trigger/topic_key.h"
#include "db/trigger/trigger.h"

namespace tavro::trigger {
namespace {

constexpr std::size_t kChannelCapacity = 1024;

struct SubscriptionState {
  std::string id;
  TopicId topic_id;
  std::atomic<std::uint64_t> last_offset{0};
};

struct InMemoryTopic {
  std::vector<std::weak_ptr<SubscriptionState>> subscriptions;
  Broadcast<BrokerEvent>::Sender sender;
  arrow::SchemaPtr schema;
};

TriggerError not_found(const TopicId& id) {
  return TriggerError::TopicNotFound{topic_id_text(id)};
}

void prune(std::vector<std::weak_ptr<SubscriptionState>>& subscriptions) {
  std::erase_if(subscriptions, [](const auto& w) { return w.expired(); });
}

class InMemoryEventStream final : public PullStream<BrokerItem> {
 public:
  InMemoryEventStream(Broadcast<BrokerEvent>::Receiver receiver,
                      std::shared_ptr<SubscriptionState> state,
                      std::shared_ptr<const CompiledPredicate> predicate,
                      std::optional<std::uint64_t> from_offset)
      : receiver_(std::move(receiver)),
        state_(std::move(state)),
        predicate_(std::move(predicate)),
        from_offset_(from_offset) {}

  std::optional<BrokerItem> next(std::stop_token stop, Deadline deadline) override {
    using S = Broadcast<BrokerEvent>::Status;
    while (!ended_) {
      auto got = receiver_.recv(stop, deadline);
      switch (got.status) {
        case S::Closed: ended_ = true; return std::nullopt;
        case S::Stopped:
        case S::TimedOut: return std::nullopt;
        case S::Lagged: return BrokerItem(BrokerSignal{});
        case S::Item: break;
      }
      BrokerEvent event = std::move(*got.item);
      auto offset = static_cast<std::uint64_t>(event.event.offset);
      if (from_offset_ && offset < *from_offset_) continue;
      state_->last_offset.store(offset, std::memory_order_relaxed);
      auto passed = apply_predicate(predicate_.get(), event.event.batch);
      if (!passed) {
        ended_ = true;
        return BrokerItem(std::move(passed.error()));
      }
      if (!*passed) continue;
      event.event.batch = std::move(**passed);
      return BrokerItem(BrokerSignal{std::move(event)});
    }
    return std::nullopt;
  }

 private:
  Broadcast<BrokerEvent>::Receiver receiver_;
  std::shared_ptr<SubscriptionState> state_;
  std::shared_ptr<const CompiledPredicate> predicate_;
  std::optional<std::uint64_t> from_offset_;
  bool ended_ = false;
};

class InMemoryBroker final : public BrokerDriver {
 public:
  TriggerResult<void> register_topic(const Topic& topic) override {
    std::unique_lock lock(mu_);
    if (auto it = topics_.find(topic.topic_id); it != topics_.end()) {
      if (it->second.schema->equals(*topic.schema, true)) return {};
      return std::unexpected(TriggerError::SchemaConflict{
          topic.name, "in-memory broker already holds a different schema for this topic"});
    }
    topics_.emplace(
        topic.topic_id,
        InMemoryTopic{{}, Broadcast<BrokerEvent>::make(kChannelCapacity), topic.schema});
    return {};
  }

  TriggerResult<void> drop_topic(const TopicId& topic_id) override {
    std::optional<InMemoryTopic> gone;
    {
      std::unique_lock lock(mu_);
      if (auto it = topics_.find(topic_id); it != topics_.end()) {
        gone = std::move(it->second);
        topics_.erase(it);
      }
    }
    // The sender goes outside the lock; the streams then end once they
    // took what was sent to them.
    return {};
  }

  TriggerResult<PublishReceipt> fan_out(const TopicId& topic_id, arrow::RecordBatch batch,
                                        Clock::time_point produced_at, std::int64_t offset,
                                        std::optional<TenantId> publish_tenant) override {
    std::optional<Broadcast<BrokerEvent>::Sender> sender;
    {
      std::shared_lock lock(mu_);
      auto it = topics_.find(topic_id);
      if (it == topics_.end()) return std::unexpected(not_found(topic_id));
      sender = it->second.sender;
    }
    sender->send(BrokerEvent{TopicEvent{offset, produced_at, std::move(batch)}, produced_at,
                             publish_tenant});
    return PublishReceipt{offset, produced_at};
  }

  TriggerResult<BrokerSubscription> subscribe(const TopicId& topic_id,
                                              std::shared_ptr<const CompiledPredicate> predicate,
                                              std::optional<std::uint64_t> from_offset) override {
    auto id = random_uuid_v4();
    auto state = std::make_shared<SubscriptionState>();
    state->id = uuid_text(id);
    state->topic_id = topic_id;
    Broadcast<BrokerEvent>::Receiver receiver;
    {
      std::unique_lock lock(mu_);
      auto it = topics_.find(topic_id);
      if (it == topics_.end()) return std::unexpected(not_found(topic_id));
      prune(it->second.subscriptions);
      it->second.subscriptions.push_back(state);
      receiver = it->second.sender.subscribe();
    }
    return BrokerSubscription{
        id, std::make_unique<InMemoryEventStream>(std::move(receiver), std::move(state),
                                                  std::move(predicate), from_offset)};
  }

  TriggerResult<std::vector<SubscriptionStatus>> list_subscriptions(
      const TopicId& topic_id) override {
    std::unique_lock lock(mu_);
    auto it = topics_.find(topic_id);
    if (it == topics_.end()) return std::unexpected(not_found(topic_id));
    prune(it->second.subscriptions);
    std::vector<SubscriptionStatus> out;
    for (const auto& w : it->second.subscriptions) {
      if (auto s = w.lock()) {
        auto last = s->last_offset.load(std::memory_order_relaxed);
        out.push_back({s->id, s->topic_id, last, last});
      }
    }
    return out;
  }

  BrokerKind kind() const override { return BrokerKind::InMemory; }

 private:
  std::shared_mutex mu_;
  std::unordered_map<TopicId, InMemoryTopic, TopicIdHash> topics_;
};

}  // namespace

std::shared_ptr<BrokerDriver> make_in_memory_broker() {
  return std::make_shared<InMemoryBroker>();
}

}  // namespace tavro::trigger
