#include "db/audit/audit_log.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/quoting.h"
#include "base/uuid_text.h"
#include "db/mutable/mutable_table.h"
#include "db/session/session.h"
#include "db/trigger/topics.h"

namespace tavro::audit {
namespace {

constexpr std::string_view kTableId = "_tavro_search_audit";
constexpr std::string_view kColumns =
    "query_id, model_id, model_version, query_lineage, top_k_result_ids, retrieval_scores, "
    "executed_at, signature";

AuditError storage(std::string text) {
  return AuditError::Storage{std::move(text)};
}

std::string json_text(std::string_view s) {
  return compact_json(nlohmann::ordered_json(std::string(s)));
}

// A 32-bit score in its shortest round-trip 32-bit form; integral values
// keep a ".0" so the text reads as a float.
std::string score_text(float score) {
  if (!std::isfinite(score)) return "null";
  std::string out = fmt::format("{}", score);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::int64_t micros_of(Timestamp t) {
  return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// RFC 3339 in UTC ending in Z; a fraction only when there is one, with 3,
// 6 or 9 digits, the fewest that hold it exactly.
std::string rfc3339(Timestamp t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<nanoseconds>(t - day)};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto nanos = hms.subseconds().count();
  if (nanos % 1'000'000'000 == 0) return out + "Z";
  if (nanos % 1'000'000 == 0) return out + fmt::format(".{:03}Z", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return out + fmt::format(".{:06}Z", nanos / 1'000);
  return out + fmt::format(".{:09}Z", nanos);
}

// The record as the audit topic carries it: one compact JSON object.
std::string record_json_text(const SearchAuditRecord& r) {
  std::string ids = "[";
  for (std::size_t i = 0; i < r.top_k_result_ids.size(); ++i)
    ids += (i ? "," : "") + json_text(r.top_k_result_ids[i]);
  std::string scores = "[";
  for (std::size_t i = 0; i < r.retrieval_scores.size(); ++i)
    scores += (i ? "," : "") + score_text(r.retrieval_scores[i]);
  std::string out = "{\"query_id\":" + json_text(uuid_text(r.query_id));
  if (r.tenant_id) out += ",\"tenant_id\":" + json_text(*r.tenant_id);
  out += ",\"model_id\":" + json_text(r.model_id);
  out += ",\"model_version\":" + json_text(r.model_version);
  out += ",\"query_lineage\":" + compact_json(r.query_lineage);
  out += ",\"top_k_result_ids\":" + ids + "]";
  out += ",\"retrieval_scores\":" + scores + "]";
  out += ",\"executed_at\":" + json_text(rfc3339(r.executed_at));
  out += ",\"signature\":" + json_text(r.signature) + "}";
  return out;
}

// Publishes the stored records on the audit topic; the rows stay stored
// whatever happens here.
AuditResult<void> publish_audit(db::Session& session, const TenantId& tenant,
                                const std::vector<SearchAuditRecord>& records) {
  auto services = trigger::topic_services_of(session);
  // A session without topic services (tools, tests of the log alone)
  // stores only.
  if (!services) return {};
  auto broker_error = [](const trigger::TriggerError& e) {
    return std::unexpected(AuditError::Broker{e.display()});
  };
  auto topic = trigger::ensure_topic(*services->publisher, &session, trigger::kAuditTopicName,
                                     audit_topic_schema(), tenant);
  if (!topic) return broker_error(topic.error());
  std::vector<std::optional<std::string>> texts;
  for (const auto& r : records) texts.push_back(record_json_text(r));
  auto column = arrow::make_string_array(arrow::utf8(), texts);
  if (!column)
    return std::unexpected(
        AuditError::Broker{fmt::format("build topic batch: {}", column.error().display())});
  auto batch = arrow::RecordBatch::make(audit_topic_schema(), {std::move(*column)},
                                        static_cast<std::int64_t>(records.size()));
  if (!batch)
    return std::unexpected(
        AuditError::Broker{fmt::format("build topic batch: {}", batch.error().display())});
  auto published = trigger::publish_scoped(*services->publisher, *topic, std::move(*batch), tenant);
  if (!published) return broker_error(published.error());
  return {};
}

std::optional<std::string> reading_tenant(db::Session& session) {
  auto tenant = db::current_tenant(session.binding());
  if (!tenant) return std::nullopt;
  return tenant->to_string();
}

AuditResult<std::vector<arrow::RecordBatch>> run_read(db::Session& session,
                                                      const std::string& sql) {
  auto conn = session.connect(db::current_tenant(session.binding()));
  if (!conn) return std::unexpected(storage(conn.error().display()));
  auto stream = (*conn)->query_arrow(sql);
  if (!stream) return std::unexpected(storage(stream.error().display()));
  ArrowArrayStream raw = stream->release();
  auto contents = arrow::import_stream(&raw);
  if (!contents) return std::unexpected(storage(contents.error().display()));
  return std::move(contents->batches);
}

// The audit table's provider, creating the table when the catalog has none.
// The table belongs to no tenant whoever appends first; a creation that
// loses a race to another appender takes the winner's table.
AuditResult<std::shared_ptr<const store::MutableTableProvider>> audit_table(db::Session& session) {
  auto store = store::MutableTableStore::of(session);
  if (!store) return std::unexpected(storage("the session has no mutable-table store"));
  auto find = [&] {
    return std::dynamic_pointer_cast<const store::MutableTableProvider>(
        session.mutable_tables()->find(kTableId));
  };
  if (auto found = find()) return found;
  auto all = store->load_all();
  if (!all) return std::unexpected(storage(all.error().display()));
  for (auto& d : *all) {
    if (d->id != kTableId) continue;
    if (auto st = session.register_mutable_table(store->provider(d)); !st)
      return std::unexpected(storage(st.error().display()));
    return find();
  }
  store::MutableTableDefinition d;
  d.id = std::string(kTableId);
  d.schema = audit_table_schema();
  d.primary_key = {"query_id"};
  d.order_column = "executed_at";
  if (auto st = store::validate_mutable_definition(d); !st)
    return std::unexpected(storage(st.error().display()));
  auto created = store->create_table(session, std::move(d), true);
  if (!created) {
    const auto* e = created.error().as<TavroError::MutableTable>();
    if (!e || !e->error.is<MutableTableError::AlreadyExists>())
      return std::unexpected(storage(created.error().display()));
    return audit_table(session);
  }
  return find();
}

}  // namespace

std::string_view audit_table_id() {
  return kTableId;
}

std::string audit_table_ref() {
  return fmt::format("mutable.public.\"{}\"", kTableId);
}

const arrow::SchemaPtr& audit_table_schema() {
  static const arrow::SchemaPtr schema = arrow::schema({
      arrow::field("query_id", arrow::utf8(), false),
      arrow::field("model_id", arrow::utf8(), false),
      arrow::field("model_version", arrow::utf8(), false),
      arrow::field("query_lineage", arrow::utf8(), false),
      arrow::field("top_k_result_ids", arrow::utf8(), false),
      arrow::field("retrieval_scores", arrow::utf8(), false),
      arrow::field("executed_at", arrow::int64(), false),
      arrow::field("signature", arrow::utf8(), false),
  });
  return schema;
}

const arrow::SchemaPtr& audit_topic_schema() {
  static const arrow::SchemaPtr schema =
      arrow::schema({arrow::field("record", arrow::utf8(), false)});
  return schema;
}

AuditResult<arrow::RecordBatch> audit_records_to_batch(std::span<const SearchAuditRecord> records) {
  std::vector<std::vector<std::optional<std::string>>> text(7);
  std::vector<std::optional<std::int64_t>> at;
  for (const auto& r : records) {
    std::string ids = "[";
    for (std::size_t i = 0; i < r.top_k_result_ids.size(); ++i)
      ids += (i ? "," : "") + json_text(r.top_k_result_ids[i]);
    std::string scores = "[";
    for (std::size_t i = 0; i < r.retrieval_scores.size(); ++i)
      scores += (i ? "," : "") + score_text(r.retrieval_scores[i]);
    text[0].push_back(uuid_text(r.query_id));
    text[1].push_back(r.model_id);
    text[2].push_back(r.model_version);
    text[3].push_back(compact_json(r.query_lineage));
    text[4].push_back(ids + "]");
    text[5].push_back(scores + "]");
    text[6].push_back(r.signature);
    at.push_back(micros_of(r.executed_at));
  }
  std::vector<arrow::Array> columns;
  for (std::size_t c = 0; c < 6; ++c) {
    auto a = arrow::make_string_array(arrow::utf8(), text[c]);
    if (!a)
      return std::unexpected(storage(fmt::format("build audit batch: {}", a.error().display())));
    columns.push_back(std::move(*a));
  }
  auto times = arrow::make_array<std::int64_t>(arrow::int64(), at);
  auto sig = arrow::make_string_array(arrow::utf8(), text[6]);
  if (!times || !sig)
    return std::unexpected(storage("build audit batch: column construction failed"));
  columns.push_back(std::move(*times));
  columns.push_back(std::move(*sig));
  auto batch = arrow::RecordBatch::make(audit_table_schema(), std::move(columns),
                                        static_cast<std::int64_t>(records.size()));
  if (!batch)
    return std::unexpected(storage(fmt::format("build audit batch: {}", batch.error().display())));
  return std::move(*batch);
}

AuditResult<std::vector<SearchAuditRecord>> decode_audit_rows(
    const std::vector<arrow::RecordBatch>& batches, const std::optional<std::string>& tenant) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "query_id",         "model_id",         "model_version", "query_lineage",
      "top_k_result_ids", "retrieval_scores", "executed_at",   "signature"};
  std::vector<SearchAuditRecord> out;
  for (const auto& batch : batches) {
    std::array<arrow::Array, 8> col;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      col[i] = batch.column_by_name(kNames[i]);
      bool is_time = kNames[i] == "executed_at";
      if (!col[i] ||
          col[i].type()->id() != (is_time ? arrow::TypeId::Int64 : arrow::TypeId::Utf8)) {
        return std::unexpected(
            storage(is_time ? fmt::format("column '{}' is not an Int64 array", kNames[i])
                            : fmt::format("column '{}' is not a non-null Utf8 array", kNames[i])));
      }
    }
    for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
      SearchAuditRecord rec;
      std::int64_t micros = col[6].value<std::int64_t>(r);
      constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
      if (micros > kLimit || micros < -kLimit)
        return std::unexpected(storage(fmt::format("executed_at micros out of range: {}", micros)));
      rec.executed_at = Timestamp(std::chrono::nanoseconds(micros * 1000));
      auto id = parse_uuid(col[0].bytes(r));
      if (!id)
        return std::unexpected(
            storage(fmt::format("invalid query_id: invalid UUID text: {}", col[0].bytes(r))));
      rec.query_id = *id;
      rec.tenant_id = tenant;
      rec.model_id = std::string(col[1].bytes(r));
      rec.model_version = std::string(col[2].bytes(r));
      rec.signature = std::string(col[7].bytes(r));
      try {
        rec.query_lineage = nlohmann::ordered_json::parse(col[3].bytes(r));
        auto ids = nlohmann::ordered_json::parse(col[4].bytes(r));
        if (!ids.is_array())
          return std::unexpected(AuditError::Json{"top_k_result_ids: not an array"});
        for (const auto& v : ids) rec.top_k_result_ids.push_back(v.get<std::string>());
        auto scores = nlohmann::ordered_json::parse(col[5].bytes(r));
        if (!scores.is_array())
          return std::unexpected(AuditError::Json{"retrieval_scores: not an array"});
        // A score stored as null was not finite; it reads back as NaN.
        for (const auto& v : scores) {
          rec.retrieval_scores.push_back(v.is_null() ? std::numeric_limits<float>::quiet_NaN()
                                                     : static_cast<float>(v.get<double>()));
        }
      } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AuditError::Json{e.what()});
      }
      out.push_back(std::move(rec));
    }
  }
  return out;
}

AuditResult<void> append_search_audit(db::Session& session,
                                      std::vector<SearchAuditRecord> records) {
  if (records.empty()) return {};
  auto tenant = db::current_tenant(session.binding());
  if (!tenant) return std::unexpected(AuditError::NoTenant{});
  std::string tenant_text = tenant->to_string();
  std::uint64_t bound = max_lineage_bytes();
  for (const auto& r : records) {
    std::uint64_t size = compact_json(r.query_lineage).size();
    if (size > bound) return std::unexpected(AuditError::LineageTooLarge{size, bound});
  }
  if (!session.master_key_source())
    return std::unexpected(AuditError::MasterKeyUnavailable{"no master-key source"});
  for (auto& r : records) {
    r.tenant_id = tenant_text;
    if (auto st = r.sign(*session.master_key_source()); !st) return std::unexpected(st.error());
  }
  auto table = audit_table(session);
  if (!table) return std::unexpected(table.error());
  auto batch = audit_records_to_batch(records);
  if (!batch) return std::unexpected(batch.error());
  auto written = (*table)->write({*batch}, false, tenant);
  if (!written) {
    const auto* m = written.error().as<TavroError::MutableTable>();
    if (const auto* taken = m ? m->error.as<MutableTableError::DuplicateKey>() : nullptr) {
      // The key is the one query_id column, rendered "(<id>)".
      std::string_view id = taken->key;
      if (id.starts_with('(') && id.ends_with(')')) id = id.substr(1, id.size() - 2);
      std::string named(id);
      if (named.empty() && records.size() == 1) named = uuid_text(records.front().query_id);
      return std::unexpected(AuditError::DuplicateQueryId{std::move(named)});
    }
    return std::unexpected(storage(written.error().display()));
  }
  return publish_audit(session, *tenant, records);
}

AuditResult<std::optional<SearchAuditRecord>> fetch_audit_by_query_id(db::Session& session,
                                                                      const Uuid& query_id) {
  if (!session.mutable_tables()->contains(kTableId)) return std::nullopt;
  auto batches = run_read(session, fmt::format("SELECT {} FROM {} WHERE query_id = '{}'", kColumns,
                                               audit_table_ref(), uuid_text(query_id)));
  if (!batches) return std::unexpected(batches.error());
  auto records = decode_audit_rows(*batches, reading_tenant(session));
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return std::nullopt;
  return std::move(records->front());
}

AuditResult<std::vector<SearchAuditRecord>> fetch_recent_audit(db::Session& session,
                                                               std::uint64_t count) {
  if (!session.mutable_tables()->contains(kTableId)) return std::vector<SearchAuditRecord>{};
  auto batches =
      run_read(session, fmt::format("SELECT {} FROM {} ORDER BY executed_at DESC LIMIT {}",
                                    kColumns, audit_table_ref(), count));
  if (!batches) return std::unexpected(batches.error());
  return decode_audit_rows(*batches, reading_tenant(session));
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, text.size() - 2);
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (hex.size() != 32) return std::nullopt;
  // Hyphens only where the grouped form puts them, or none at all.
  if (text.size() == 36 &&
      (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-'))
    return std::nullopt;
  if (text.size() != 36 && text.size() != 32) return std::nullopt;
  Uuid out{};
  for (std::size_t i = 0; i < 16; ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace tavro::audit
