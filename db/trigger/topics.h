#pragma once

// Topics: named, typed streams of record batches. Every published batch is
// stored for good in the topic's backing table (a mutable table named
// "__topic_" + the topic id in hex, whose Int64 columns _offset, _row_idx
// and _produced_at precede the topic's own) under a per-topic offset, one
// per batch, assigned and stored in one catalog transaction; only then is
// the broker told. The backing table is the record of truth: subscribers
// read back from it whatever a broker lost.
//
// Subscribers read through one shared tail per topic and tenant in the
// process: a thread that holds one broker subscription, turns its events and
// wake-ups into a gap-free sequence in offset order (reading the backing
// table whenever anything is missing) and hands it to every subscription of
// that key. A subscriber never receives another tenant's rows: replays are
// scoped by the backing table's tenant stamps, and live events published
// under a tenant reach only that tenant's tail.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/mutable/mutable_source.h"
#include "db/trigger/trigger.h"

#include "db/session/session.h"

namespace tavro::trigger {

// "__topic_" and the id as 32 lower-case hex digits.
std::string backing_table_name(const TopicId& topic_id);
// _offset, _row_idx, _produced_at (Int64, not null), then the topic's fields;
// no schema metadata.
arrow::SchemaPtr backing_schema(const arrow::Schema& topic_schema);
[[nodiscard]] TriggerResult<arrow::RecordBatch> build_backing_batch(
    const arrow::Schema& topic_schema, const arrow::RecordBatch& batch, std::int64_t offset,
    std::int64_t produced_at_micros);
// Scanned backing rows back into events: one per run of equal _offset.
[[nodiscard]] TriggerResult<std::vector<TopicEvent>> decode_backing_batches(
    const std::vector<arrow::RecordBatch>& batches, const arrow::Schema& topic_schema);

// The most rows one published batch may hold (a replay page carries a
// published batch whole, so this bounds a subscriber's memory).
inline constexpr std::int64_t kMaxPublishRows = 65'536;

// One per session: publishes through the session's broker and catalog.
class TopicPublisher {
 public:
  TopicPublisher(std::shared_ptr<BrokerDriver> broker,
                 std::shared_ptr<const store::MutableTableSource> source)
      : broker_(std::move(broker)), source_(std::move(source)) {}

  const std::shared_ptr<BrokerDriver>& broker() const { return broker_; }
  const std::shared_ptr<const store::MutableTableSource>& source() const { return source_; }
  // The topic's publish mutex; entries are never removed.
  std::shared_ptr<std::mutex> topic_lock(const TopicId& topic_id);

 private:
  std::shared_ptr<BrokerDriver> broker_;
  std::shared_ptr<const store::MutableTableSource> source_;
  std::mutex locks_mu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// Checks the batch against the topic (rows, schema, tenant), assigns the
// next offset and appends the backing rows in one transaction, then fans
// the batch out. A failed fan-out is logged, never the publish's failure.
[[nodiscard]] TriggerResult<PublishReceipt> publish_scoped(TopicPublisher& publisher,
                                                           const Topic& topic,
                                                           arrow::RecordBatch batch,
                                                           std::optional<TenantId> publish_tenant);

// Registers the topic with the broker, then stores its row and creates its
// backing table in one transaction, and shows the table to SQL when a
// session is given. The name must be free among the tenant's and the global
// topics.
[[nodiscard]] TriggerResult<Topic> create_topic(TopicPublisher& publisher, db::Session* session,
                                                std::string_view name, arrow::SchemaPtr schema,
                                                std::optional<TenantId> tenant);
// Deletes the tenant's own topic (without a tenant: a global one) and its
// backing table, then tells the broker. TopicNotFound when the caller owns
// no topic of that name.
[[nodiscard]] TriggerResult<void> delete_topic(TopicPublisher& publisher, db::Session* session,
                                               std::string_view name,
                                               std::optional<TenantId> tenant);
// The tenant's own topic of that name, else the global one.
[[nodiscard]] TriggerResult<std::optional<Topic>> find_topic(const catalog::Catalog& catalog,
                                                             std::string_view name,
                                                             std::optional<TenantId> tenant);

// Rows per replay read.
inline constexpr std::uint64_t kReplayPageRows = 500;
// Messages a tail keeps for subscriptions that have not taken them.
inline constexpr std::size_t kTailChannelCapacity = 256;

// MAX(column) of the backing table; none when it is empty.
[[nodiscard]] TriggerResult<std::optional<std::int64_t>> read_head_offset(
    const store::MutableTableSource& source, std::string_view column, std::string_view table);

struct TailKey {
  TopicId topic_id{};
  std::optional<TenantId> tenant;
  bool operator==(const TailKey&) const = default;
};

class TailHandle;
class TailReceiver;

// The process's tails, one per topic and tenant while some subscription
// holds it.
class TailRegistry {
 public:
  TailRegistry(std::shared_ptr<BrokerDriver> broker,
               std::shared_ptr<const store::MutableTableSource> source)
      : broker_(std::move(broker)), source_(std::move(source)) {}

  const std::shared_ptr<BrokerDriver>& broker() const { return broker_; }
  const std::shared_ptr<const store::MutableTableSource>& source() const { return source_; }
  // Living tails (tests and diagnostics).
  std::size_t live_tails();

 private:
  friend TriggerResult<std::pair<std::shared_ptr<TailHandle>, TailReceiver>> ensure_tail(
      TailRegistry& registry, const Topic& topic, const std::optional<TenantId>& tenant);
  std::shared_ptr<BrokerDriver> broker_;
  std::shared_ptr<const store::MutableTableSource> source_;
  std::mutex mu_;
  std::vector<std::pair<TailKey, std::weak_ptr<TailHandle>>> tails_;
};

// The receiving end of a tail's channel.
class TailReceiver {
 public:
  struct Impl;
  TailReceiver();
  explicit TailReceiver(std::unique_ptr<Impl> impl);
  TailReceiver(TailReceiver&&) noexcept;
  TailReceiver& operator=(TailReceiver&&) noexcept;
  ~TailReceiver();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Finds the key's living tail or starts one (broker subscription first,
// then the head of the backing table), and attaches a receiver.
[[nodiscard]] TriggerResult<std::pair<std::shared_ptr<TailHandle>, TailReceiver>> ensure_tail(
    TailRegistry& registry, const Topic& topic, const std::optional<TenantId>& tenant);

// The stored events from `from_offset` on, visible to the tenant, each with
// only the rows that pass the predicate, page by page: the whole replay is
// never held at once. Without a start offset the stream is empty.
class ReplayStream final : public PullStream<TriggerResult<BrokerEvent>> {
 public:
  std::optional<TriggerResult<BrokerEvent>> next(std::stop_token stop, Deadline deadline) override;

 private:
  friend TriggerResult<std::unique_ptr<ReplayStream>> replay_topic(
      std::shared_ptr<const store::MutableTableSource>, const Topic&, std::optional<TenantId>,
      std::optional<std::int64_t>, std::shared_ptr<const CompiledPredicate>);
  std::shared_ptr<const store::MutableTableSource> source_;
  Topic topic_;
  std::optional<TenantId> tenant_;
  std::shared_ptr<const CompiledPredicate> predicate_;
  store::MutableDefinitionPtr definition_;
  std::int64_t cursor_ = -1;
  bool caught_up_ = true;
  bool failed_ = false;
  std::vector<TopicEvent> pending_;
  std::size_t next_pending_ = 0;
};

[[nodiscard]] TriggerResult<std::unique_ptr<ReplayStream>> replay_topic(
    std::shared_ptr<const store::MutableTableSource> source, const Topic& topic,
    std::optional<TenantId> tenant, std::optional<std::int64_t> from_offset,
    std::shared_ptr<const CompiledPredicate> predicate);
// The whole replay as a list (small topics and tests).
[[nodiscard]] TriggerResult<std::vector<BrokerEvent>> replay_topic_list(
    std::shared_ptr<const store::MutableTableSource> source, const Topic& topic,
    std::optional<TenantId> tenant, std::optional<std::int64_t> from_offset,
    std::shared_ptr<const CompiledPredicate> predicate);

// A live subscription: the stored events from its start offset, then every
// newer one, each offset at most once and in increasing order. An error item
// ends it.
class SubscriptionStream final : public PullStream<TriggerResult<BrokerEvent>> {
 public:
  SubscriptionStream(std::shared_ptr<TailHandle> handle, TailReceiver receiver);
  ~SubscriptionStream() override;
  std::optional<TriggerResult<BrokerEvent>> next(std::stop_token stop, Deadline deadline) override;
  std::optional<std::int64_t> last_delivered() const { return last_delivered_; }

 private:
  friend TriggerResult<std::unique_ptr<SubscriptionStream>> subscribe_topic(
      TailRegistry&, const Topic&, std::optional<TenantId>, std::optional<std::int64_t>,
      std::shared_ptr<const CompiledPredicate>);
  // Handles one event by the offset rule; the event to yield, if any.
  std::optional<TriggerResult<BrokerEvent>> take(BrokerEvent event);
  std::optional<TriggerResult<BrokerEvent>> catch_up_step();

  std::shared_ptr<TailHandle> handle_;
  TailReceiver receiver_;
  std::shared_ptr<const store::MutableTableSource> source_;
  Topic topic_;
  std::optional<TenantId> tenant_;
  std::shared_ptr<const CompiledPredicate> predicate_;
  std::optional<std::int64_t> last_delivered_;
  std::optional<std::int64_t> floor_;
  std::unique_ptr<ReplayStream> initial_;
  bool ended_ = false;
  // Catch-up in progress: its cursor and the events of its current page.
  bool catching_up_ = false;
  std::int64_t catch_cursor_ = -1;
  std::vector<TopicEvent> catch_events_;
  std::size_t catch_next_ = 0;
  bool catch_last_page_ = false;
};

[[nodiscard]] TriggerResult<std::unique_ptr<SubscriptionStream>> subscribe_topic(
    TailRegistry& registry, const Topic& topic, std::optional<TenantId> tenant,
    std::optional<std::int64_t> from_offset, std::shared_ptr<const CompiledPredicate> predicate);

// What a session keeps of topics: the broker, the publisher and the tails.
struct TopicServices : db::TopicServicesHandle {
  std::shared_ptr<BrokerDriver> broker;
  std::shared_ptr<TopicPublisher> publisher;
  std::shared_ptr<TailRegistry> tails;
};
// Builds the services over the session's mutable tables and registers every
// stored topic with the broker.
[[nodiscard]] Result<TopicServices> open_topic_services(
    std::shared_ptr<BrokerDriver> broker, std::shared_ptr<const store::MutableTableSource> source);
// The services the session was given, if any.
std::shared_ptr<TopicServices> topic_services_of(const db::Session& session);

// The search-audit topic, its tenant's own or a shared one; created (with
// the audit topic's schema, for the tenant) when there is none.
inline constexpr std::string_view kAuditTopicName = "tavro.audit.search.v1";
[[nodiscard]] TriggerResult<Topic> ensure_topic(TopicPublisher& publisher, db::Session* session,
                                                std::string_view name, arrow::SchemaPtr schema,
                                                std::optional<TenantId> tenant);

}  // namespace tavro::trigger
