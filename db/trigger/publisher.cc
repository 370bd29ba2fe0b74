// Topic publishing: the backing table's shape, offsets, and the one
// publishing operation.

#include <fmt/format.h>

#include "base/quoting.h"
#include "base/uuid_text.h"
#include "db/catalog/repo/topic_rows.h"
#include "db/trigger/topics.h"
#include "platform/telemetry/log.h"

namespace tavro::trigger {
namespace {

constexpr std::string_view kPublisherTarget = "tavro_db::trigger::publisher";

using catalog::BResult;
using catalog::CatalogArgs;
using catalog::CatalogConn;
using catalog::CatalogValue;

TriggerError corruption(std::string text) {
  return TriggerError::Catalog{std::move(text)};
}

std::int64_t micros_since_epoch(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string backing_table_name(const TopicId& topic_id) {
  return catalog::topic_backing_table_id(topic_id);
}

arrow::SchemaPtr backing_schema(const arrow::Schema& topic_schema) {
  std::vector<arrow::FieldPtr> fields = {arrow::field("_offset", arrow::int64(), false),
                                         arrow::field("_row_idx", arrow::int64(), false),
                                         arrow::field("_produced_at", arrow::int64(), false)};
  for (const auto& f : topic_schema.fields()) fields.push_back(f);
  return arrow::schema(std::move(fields));
}

TriggerResult<arrow::RecordBatch> build_backing_batch(const arrow::Schema& topic_schema,
                                                      const arrow::RecordBatch& batch,
                                                      std::int64_t offset,
                                                      std::int64_t produced_at_micros) {
  const std::int64_t n = batch.num_rows();
  arrow::PrimitiveBuilder<std::int64_t> offsets(arrow::int64()), rows(arrow::int64()),
      times(arrow::int64());
  for (std::int64_t i = 0; i < n; ++i) {
    offsets.append(offset);
    rows.append(i);
    times.append(produced_at_micros);
  }
  std::vector<arrow::Array> columns;
  for (auto* b : {&offsets, &rows, &times}) {
    auto a = b->finish();
    if (!a) return std::unexpected(TriggerError::BatchSchemaMismatch{a.error().display()});
    columns.push_back(std::move(*a));
  }
  for (const auto& c : batch.columns()) columns.push_back(c);
  auto out = arrow::RecordBatch::make(backing_schema(topic_schema), std::move(columns), n);
  if (!out) return std::unexpected(TriggerError::BatchSchemaMismatch{out.error().display()});
  return std::move(*out);
}

TriggerResult<std::vector<TopicEvent>> decode_backing_batches(
    const std::vector<arrow::RecordBatch>& batches, const arrow::Schema& topic_schema) {
  std::vector<TopicEvent> out;
  auto topic_schema_ptr = std::make_shared<arrow::Schema>(topic_schema);
  for (const auto& batch : batches) {
    static constexpr std::array<std::string_view, 3> kReserved = {"_offset", "_row_idx",
                                                                  "_produced_at"};
    std::array<arrow::Array, 3> reserved;
    for (std::size_t i = 0; i < 3; ++i) {
      reserved[i] = batch.column_by_name(kReserved[i]);
      if (!reserved[i])
        return std::unexpected(corruption(fmt::format("backing table missing {}", kReserved[i])));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (reserved[i].type()->id() != arrow::TypeId::Int64)
        return std::unexpected(corruption(fmt::format("{} column must be Int64", kReserved[i])));
    }
    std::vector<arrow::Array> own;
    for (const auto& f : topic_schema.fields()) {
      auto c = batch.column_by_name(f->name());
      if (!c)
        return std::unexpected(
            corruption(fmt::format("backing table missing topic column '{}'", f->name())));
      own.push_back(std::move(c));
    }
    const auto& offsets = reserved[0];
    const auto& times = reserved[2];
    std::int64_t s = 0;
    while (s < batch.num_rows()) {
      const std::int64_t o = offsets.value<std::int64_t>(s);
      std::int64_t e = s + 1;
      while (e < batch.num_rows() && offsets.value<std::int64_t>(e) == o) ++e;
      const std::int64_t micros = times.value<std::int64_t>(s);
      // Floor division keeps a negative value on the earlier second; the
      // clock's range bounds what a time point can hold.
      std::int64_t secs = micros / 1'000'000;
      std::int64_t rem = micros % 1'000'000;
      if (rem < 0) {
        secs -= 1;
        rem += 1'000'000;
      }
      constexpr std::int64_t kMaxSecs = 253'402'300'799;  // 9999-12-31T23:59:59Z
      constexpr std::int64_t kMinSecs = -62'135'596'800;  // 0001-01-01T00:00:00Z
      if (secs > kMaxSecs || secs < kMinSecs)
        return std::unexpected(corruption(fmt::format("_produced_at out of range: {}", micros)));
      Clock::time_point at{std::chrono::duration_cast<Clock::duration>(
          std::chrono::seconds(secs) + std::chrono::microseconds(rem))};
      std::vector<arrow::Array> cols;
      for (const auto& c : own) cols.push_back(c.slice(s, e - s));
      auto event_batch = arrow::RecordBatch::make(topic_schema_ptr, std::move(cols), e - s);
      if (!event_batch) return std::unexpected(corruption(event_batch.error().display()));
      out.push_back(TopicEvent{o, at, std::move(*event_batch)});
      s = e;
    }
  }
  return out;
}

std::shared_ptr<std::mutex> TopicPublisher::topic_lock(const TopicId& topic_id) {
  std::lock_guard lock(locks_mu_);
  auto& slot = locks_[std::string(reinterpret_cast<const char*>(topic_id.data()), 16)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

TriggerResult<PublishReceipt> publish_scoped(TopicPublisher& publisher, const Topic& topic,
                                             arrow::RecordBatch batch,
                                             std::optional<TenantId> publish_tenant) {
  if (batch.num_rows() == 0)
    return std::unexpected(
        TriggerError::BatchSchemaMismatch{"publish_scoped rejects an empty batch"});
  if (!batch.schema()->equals(*topic.schema, true)) {
    return std::unexpected(TriggerError::BatchSchemaMismatch{
        fmt::format("topic '{}' expected {} columns, got {}", topic.name,
                    topic.schema->num_fields(), batch.schema()->num_fields())});
  }
  // A replay page carries one published batch whole: an unbounded batch
  // would make every later reader hold it at once.
  if (batch.num_rows() > kMaxPublishRows) {
    return std::unexpected(TriggerError::BatchSchemaMismatch{
        fmt::format("topic '{}' takes at most {} rows per batch, got {}", topic.name,
                    kMaxPublishRows, batch.num_rows())});
  }
  if (topic.tenant && publish_tenant != topic.tenant) {
    return std::unexpected(
        TriggerError::PublishTenantMismatch{topic.name, topic.tenant, publish_tenant});
  }
  auto mutex = publisher.topic_lock(topic.topic_id);
  std::lock_guard lock(*mutex);

  const std::string backing = backing_table_name(topic.topic_id);
  if (auto st = store::check_mutable_table_id(backing); !st)
    return std::unexpected(TriggerError::Catalog{st.error().display()});
  const std::string id_text = topic_id_text(topic.topic_id);
  const Clock::time_point produced_at = Clock::now();
  const std::int64_t micros = micros_since_epoch(produced_at);

  const auto& source = *publisher.source();
  auto assigned = source.catalog().transaction(
      false, catalog::CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::optional<std::int64_t>> {
        conn.set_tenant(publish_tenant);
        CatalogArgs args;
        args.push(CatalogValue::text(id_text));
        auto set = conn.query(
            fmt::format("UPDATE topics SET next_offset = COALESCE(next_offset, (SELECT "
                        "COALESCE(MAX(\"_offset\"), -1) + 1 FROM {})) + 1 WHERE topic_id = $1 "
                        "RETURNING next_offset - 1 AS assigned",
                        quote_ident(backing)),
            args);
        if (!set) return std::unexpected(std::move(set.error()));
        if (set->rows.empty()) return std::optional<std::int64_t>{};
        auto offset = catalog::CatalogRow(*set, set->rows.size() - 1).get_i64("assigned");
        if (!offset) return std::unexpected(std::move(offset.error()));
        auto rows = build_backing_batch(*topic.schema, batch, *offset, micros);
        if (!rows) return std::unexpected(BackendError::Execution{rows.error().display()});
        auto appended = store::append_to_mutable_table(source, conn, backing, *rows);
        if (!appended) return std::unexpected(BackendError::Execution{appended.error().display()});
        return std::optional<std::int64_t>{*offset};
      });
  if (!assigned) return std::unexpected(TriggerError::Backend{std::move(assigned.error())});
  if (!*assigned) return std::unexpected(TriggerError::TopicNotFound{id_text});
  const std::int64_t offset = **assigned;

  auto receipt = publisher.broker()->fan_out(topic.topic_id, std::move(batch), produced_at, offset,
                                             publish_tenant);
  if (!receipt) {
    log::warn(kPublisherTarget, "broker fan-out failed; backing table is authoritative",
              {{"topic", topic.name}, {"offset", offset}, {"error", receipt.error().display()}});
    return PublishReceipt{offset, produced_at};
  }
  return *receipt;
}

TriggerResult<std::optional<Topic>> find_topic(const catalog::Catalog& catalog,
                                               std::string_view name,
                                               std::optional<TenantId> tenant) {
  auto row = catalog.transaction(
      true, catalog::CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) { return catalog::TopicRepo::find_by_name(conn, name, tenant); });
  if (!row) return std::unexpected(TriggerError::Backend{std::move(row.error())});
  if (!*row) return std::optional<Topic>{};
  auto topic = catalog::decode_topic_schema(std::move(**row));
  if (!topic) return std::unexpected(corruption(topic.error()));
  return std::optional<Topic>{std::move(*topic)};
}

}  // namespace tavro::trigger
