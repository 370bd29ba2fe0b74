#pragma once

// Topics and triggers, the records and the broker: the one error of the
// subsystem, a published batch as an event, the receipt of a publish, and
// the trigger broker that carries the news of published batches to live
// subscribers, with its two kinds (in-memory for one process; Postgres
// notifications across the instances that share one database) and the
// start-up choice between them.
//
// The broker is best effort. Every published batch is stored in its topic's
// backing table before the broker hears of it, and a subscriber that misses
// anything the broker should have brought reads it back from that table: a
// broker never stores, retries or acknowledges, and never fails a publish.
//
// Streams are pulled by their consumer's thread: next() blocks until an
// item, the stream's end, a stop request or the deadline.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/mutable_table_error.h"
#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/catalog/repo/topic_rows.h"
#include "platform/arrow/arrow.h"

namespace tavro::config {
struct TavroConfig;
}
namespace tavro::engine {
class Engine;
}

namespace tavro::trigger {

using TopicId = std::array<std::uint8_t, 16>;
// A topic as the registry resolved it: id, name, decoded schema, tenant.
using Topic = catalog::TopicDef;
using Clock = std::chrono::system_clock;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// "01890a5d-ac96-774b-bcce-b302099a8057".
std::string topic_id_text(const TopicId& id);

struct TriggerErrorKinds {
  struct TopicNotFound {
    std::string text;
  };
  struct SchemaConflict {
    std::string topic;
    std::string detail;
  };
  struct UnsupportedSchemaType {
    std::string column;
    std::string data_type;
  };
  struct BatchSchemaMismatch {
    std::string text;
  };
  struct PublishTenantMismatch {
    std::string topic;
    std::optional<TenantId> topic_tenant;
    std::optional<TenantId> publish_tenant;
  };
  struct PredicateParse {
    std::string text;
  };
  struct PredicateEval {
    std::string text;
  };
  struct PredicateUnsupported {
    std::string text;
  };
  struct BackingTable {
    MutableTableError error;
  };
  struct Backend {
    BackendError error;
  };
  struct Driver {
    std::string text;
  };
  struct Catalog {
    std::string text;
  };
  using Payload =
      std::variant<TopicNotFound, SchemaConflict, UnsupportedSchemaType, BatchSchemaMismatch,
                   PublishTenantMismatch, PredicateParse, PredicateEval, PredicateUnsupported,
                   BackingTable, Backend, Driver, Catalog>;
};

class TriggerError final : public TriggerErrorKinds,
                           public VariantError<TriggerErrorKinds::Payload> {
 public:
  using VariantError::VariantError;
  std::string display() const;
};

template <typename T>
using TriggerResult = std::expected<T, TriggerError>;

// The result of a publish: the assigned offset and the clock reading taken
// for it (the backing table keeps it in whole microseconds).
struct PublishReceipt {
  std::int64_t offset = 0;
  Clock::time_point produced_at;
};

// One published batch, in the topic's schema without reserved columns.
struct TopicEvent {
  std::int64_t offset = 0;
  Clock::time_point produced_at;
  arrow::RecordBatch batch;
};

// A published batch as a broker delivers it.
struct BrokerEvent {
  TopicEvent event;
  // The publish time the subscriber receives on the wire.
  Clock::time_point produced_at;
  // The tenant the batch was published under; none outside tenancy.
  std::optional<TenantId> publish_tenant;
};

// An Event, or (without one) a Wake: "you may have missed something; read
// the backing table from your own position".
struct BrokerSignal {
  std::optional<BrokerEvent> event;
  bool is_wake() const { return !event.has_value(); }
};

using BrokerItem = std::variant<BrokerSignal, TriggerError>;

// A pull stream. next() gives nullopt when the stream ended, or when the
// stop was requested or the deadline passed first (the caller knows which).
template <typename T>
class PullStream {
 public:
  virtual ~PullStream() = default;
  virtual std::optional<T> next(std::stop_token stop = {}, Deadline deadline = std::nullopt) = 0;
};

class CompiledPredicate;

struct BrokerSubscription {
  std::array<std::uint8_t, 16> id{};
  std::unique_ptr<PullStream<BrokerItem>> stream;
};

struct SubscriptionStatus {
  std::string id;
  TopicId topic_id{};
  std::optional<std::uint64_t> last_offset;
  std::optional<std::uint64_t> max_offset;
};

enum class BrokerKind { InMemory, Postgres };
// "in_memory", "postgres": the names of the two [broker] forms.
std::string_view broker_kind_label(BrokerKind kind);

class BrokerDriver {
 public:
  virtual ~BrokerDriver() = default;
  // Before anything is published on or subscribed to the topic.
  [[nodiscard]] virtual TriggerResult<void> register_topic(const Topic& topic) = 0;
  [[nodiscard]] virtual TriggerResult<void> drop_topic(const TopicId& topic_id) = 0;
  // After the batch was stored under its offset, under the topic's publish
  // lock: calls for one topic come in increasing offset order.
  [[nodiscard]] virtual TriggerResult<PublishReceipt> fan_out(
      const TopicId& topic_id, arrow::RecordBatch batch, Clock::time_point produced_at,
      std::int64_t offset, std::optional<TenantId> publish_tenant) = 0;
  [[nodiscard]] virtual TriggerResult<BrokerSubscription> subscribe(
      const TopicId& topic_id, std::shared_ptr<const CompiledPredicate> predicate,
      std::optional<std::uint64_t> from_offset) = 0;
  [[nodiscard]] virtual TriggerResult<std::vector<SubscriptionStatus>> list_subscriptions(
      const TopicId& topic_id) = 0;
  virtual BrokerKind kind() const = 0;
};

// The in-memory broker: one broadcast channel of 1024 events per
// registered topic, carrying every published batch whole to the topic's
// subscriptions in this process.
std::shared_ptr<BrokerDriver> make_in_memory_broker();

// Where the Postgres broker connects and how often it wakes every topic.
struct PostgresBrokerOptions {
  // A Postgres URL or canonical connection string; a secret.
  std::string conninfo;
  std::chrono::milliseconds idle_interval{5000};
  // How long the listener waits before it reconnects after an error.
  std::chrono::milliseconds retry_delay{500};
  // Bounds every connection attempt.
  std::chrono::milliseconds connect_timeout{30'000};
};
// Connects the listener (LISTEN "tavro_trigger") and the notifier, and
// starts both tasks; nothing is left running when it fails. Releasing the
// broker stops both tasks without waiting for the database.
[[nodiscard]] TriggerResult<std::shared_ptr<BrokerDriver>> open_postgres_broker(
    const PostgresBrokerOptions& options);

// The broker the [broker] section names (in-memory when absent); a
// Postgres broker takes [broker.postgres] url, else the catalog's URL.
[[nodiscard]] Result<std::shared_ptr<BrokerDriver>> open_broker(const config::TavroConfig& config);

// A subscriber's filter over a topic's batches: an SQL expression over the
// topic's columns, compiled once against the topic's schema by the query
// engine and applied in memory to each batch, never spliced into SQL.
class CompiledPredicate {
 public:
  virtual ~CompiledPredicate() = default;
  // The trimmed text, as written.
  virtual const std::string& sql() const = 0;
  // The rows that pass, or none when none does; the batch must be in the
  // schema the predicate was compiled against.
  [[nodiscard]] virtual TriggerResult<std::optional<arrow::RecordBatch>> apply(
      const arrow::RecordBatch& batch) const = 0;
};

// The longest predicate text and the deepest expression accepted.
inline constexpr std::size_t kMaxPredicateBytes = 4096;
inline constexpr std::size_t kMaxPredicateDepth = 64;

// None for an empty (all blank) text.
[[nodiscard]] TriggerResult<std::shared_ptr<const CompiledPredicate>> compile_predicate(
    engine::Engine& engine, const arrow::Schema& schema, std::string_view text);
// No predicate: the batch itself.
[[nodiscard]] TriggerResult<std::optional<arrow::RecordBatch>> apply_predicate(
    const CompiledPredicate* predicate, const arrow::RecordBatch& batch);

}  // namespace tavro::trigger
