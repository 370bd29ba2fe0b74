#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "duckdb/common/arrow/arrow_appender.hpp"
#include "duckdb/common/arrow/arrow_converter.hpp"
#include "duckdb/common/arrow/arrow_query_result.hpp"
#include "duckdb/execution/operator/helper/physical_result_collector.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "platform/engine/duckdb_access.h"

// Statements with described results and bound parameters, for callers that
// speak Arrow (the Flight SQL layer): what the engine's own API offers beyond
// query_arrow, kept here so those callers never see a DuckDB type.

namespace tavro::engine {
namespace {

using duckdb::Value;

constexpr std::uint64_t kDefaultBatchRows = 65536;

Result<arrow::SchemaPtr> arrow_schema_of(duckdb::ClientContext& context,
                                         const duckdb::vector<duckdb::LogicalType>& types,
                                         const duckdb::vector<std::string>& names,
                                         const RunOptions* options = nullptr,
                                         std::uint64_t* batch_rows = nullptr) {
  ArrowSchema c_schema;
  auto properties = context.GetClientProperties();
  duckdb::ArrowConverter::ToArrowSchema(&c_schema, types, names, properties);
  if (batch_rows && options && options->batch_rows_for) {
    *batch_rows = std::max<std::uint64_t>(1, options->batch_rows_for(c_schema));
  }
  return arrow::import_schema(&c_schema);
}

std::unique_ptr<duckdb::PreparedStatement> prepare(duckdb::Connection& conn, std::string_view sql,
                                                   TavroError* error) {
  auto prepared = conn.Prepare(std::string(sql));
  if (prepared->HasError()) {
    *error = from_duckdb_error(prepared->GetErrorObject());
    return nullptr;
  }
  return std::unique_ptr<duckdb::PreparedStatement>(prepared.release());
}

// Parameters of a prepared statement in position order.
std::vector<std::pair<std::string, duckdb::idx_t>> parameters_of(duckdb::PreparedStatement& p) {
  std::vector<std::pair<std::string, duckdb::idx_t>> params(p.named_param_map.begin(),
                                                            p.named_param_map.end());
  std::sort(params.begin(), params.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return params;
}

template <typename T>
T at(const arrow::Array& a, std::int64_t i) {
  return a.value<T>(i);
}

// Values come from the client: a product that does not fit is refused.
Result<std::int64_t> to_micros(std::int64_t v, arrow::TimeUnit unit) {
  if (unit == arrow::TimeUnit::Nanosecond) return v / 1000;
  std::int64_t micros;
  if (__builtin_mul_overflow(v, 1000000 / arrow::units_per_second(unit), &micros)) {
    return fail(TavroError::Schema{"parameters", "", "a time within the engine's range",
                                   fmt::format("{} {}s", v, arrow::to_string(unit))});
  }
  return micros;
}

// One Arrow value as an engine value.
Result<Value> to_value(const arrow::Array& a, std::int64_t i) {
  using arrow::TypeId;
  const auto& type = *a.type();
  if (type.id() == TypeId::Null || a.is_null(i)) return Value();
  switch (type.id()) {
    case TypeId::Boolean: return Value::BOOLEAN(a.bool_value(i));
    case TypeId::Int8: return Value::TINYINT(at<std::int8_t>(a, i));
    case TypeId::Int16: return Value::SMALLINT(at<std::int16_t>(a, i));
    case TypeId::Int32: return Value::INTEGER(at<std::int32_t>(a, i));
    case TypeId::Int64: return Value::BIGINT(at<std::int64_t>(a, i));
    case TypeId::UInt8: return Value::UTINYINT(at<std::uint8_t>(a, i));
    case TypeId::UInt16: return Value::USMALLINT(at<std::uint16_t>(a, i));
    case TypeId::UInt32: return Value::UINTEGER(at<std::uint32_t>(a, i));
    case TypeId::UInt64: return Value::UBIGINT(at<std::uint64_t>(a, i));
    case TypeId::Float32: return Value::FLOAT(at<float>(a, i));
    case TypeId::Float64: return Value::DOUBLE(at<double>(a, i));
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View: return Value(std::string(a.bytes(i)));
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView:
    case TypeId::FixedSizeBinary: {
      auto b = a.bytes(i);
      return Value::BLOB(reinterpret_cast<duckdb::const_data_ptr_t>(b.data()), b.size());
    }
    case TypeId::Date32: return Value::DATE(duckdb::date_t(at<std::int32_t>(a, i)));
    case TypeId::Date64:
      return Value::DATE(
          duckdb::date_t(static_cast<std::int32_t>(at<std::int64_t>(a, i) / 86400000)));
    case TypeId::Time32:
    case TypeId::Time64: {
      std::int64_t v =
          type.id() == TypeId::Time32 ? at<std::int32_t>(a, i) : at<std::int64_t>(a, i);
      auto micros = to_micros(v, type.unit());
      if (!micros) return fail(micros.error());
      return Value::TIME(duckdb::dtime_t(*micros));
    }
    case TypeId::Timestamp: {
      auto micros = to_micros(at<std::int64_t>(a, i), type.unit());
      if (!micros) return fail(micros.error());
      if (type.timezone()) return Value::TIMESTAMPTZ(duckdb::timestamp_tz_t(*micros));
      return Value::TIMESTAMP(duckdb::timestamp_t(*micros));
    }
    case TypeId::Decimal128: {
      if (type.precision() > 38) break;
      auto raw = a.data()->buffers[1]->as<std::uint64_t>() + 2 * (a.offset() + i);
      duckdb::hugeint_t h;
      h.lower = raw[0];
      h.upper = static_cast<std::int64_t>(raw[1]);
      return Value::DECIMAL(h, static_cast<std::uint8_t>(type.precision()),
                            static_cast<std::uint8_t>(type.scale()));
    }
    default: break;
  }
  return fail(
      TavroError::Schema{"parameters", "", "a scalar type",
                         fmt::format("{} (not supported as a parameter)", type.to_string())});
}

Result<duckdb::vector<Value>> row_values(duckdb::PreparedStatement& prepared,
                                         const arrow::RecordBatch* batch, std::int64_t row) {
  duckdb::vector<Value> values;
  auto count = prepared.named_param_map.size();
  std::size_t given = batch ? batch->num_columns() : 0;
  if (given != count) {
    return fail(TavroError::Schema{"parameters", "", fmt::format("{} parameter value(s)", count),
                                   fmt::format("{} column(s) bound", given)});
  }
  for (std::size_t c = 0; c < given; ++c) {
    auto v = to_value(batch->column(c), row);
    if (!v) return fail(v.error());
    values.push_back(std::move(*v));
  }
  return values;
}

// Computes a pending query up to its first rows, checking for a stop
// between steps. The engine clears a connection's interrupt when a statement
// begins, so an interrupt sent before it began would be lost: the loop sends
// it again for as long as the statement runs. The stop callback interrupts at
// once, so a stop costs no more than the engine's own reaction time.
Result<duckdb::unique_ptr<duckdb::QueryResult>> execute_pending(duckdb::Connection& db,
                                                                duckdb::PendingQueryResult& pending,
                                                                const std::stop_token& stop) {
  auto interrupt = [&db] { db.Interrupt(); };
  std::stop_callback on_stop(stop, interrupt);
  duckdb::PendingExecutionResult step;
  do {
    if (stop.stop_requested()) interrupt();
    step = pending.ExecuteTask();
    // Blocked on work another thread holds: wait briefly rather than spin.
    if (step == duckdb::PendingExecutionResult::BLOCKED ||
        step == duckdb::PendingExecutionResult::NO_TASKS_AVAILABLE) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  } while (!duckdb::PendingQueryResult::IsResultReady(step));
  if (pending.HasError()) return fail(from_duckdb_error(pending.GetErrorObject()));
  return pending.Execute();
}

Result<ArrowStream> stream_pending(duckdb::Connection& db, duckdb::PendingQueryResult& pending,
                                   std::uint64_t batch_rows, const std::stop_token& stop) {
  auto result = execute_pending(db, pending, stop);
  if (!result) return fail(std::move(result.error()));
  return arrow_stream_of(std::move(*result), batch_rows);
}

// Whether the plan's rows come out in an order the query asks for: a sort
// at its top, under nothing but projections and limits.
bool orders_its_result(const duckdb::PhysicalOperator& root) {
  using T = duckdb::PhysicalOperatorType;
  const duckdb::PhysicalOperator* op = &root;
  for (;;) {
    if (op->type == T::ORDER_BY || op->type == T::TOP_N) return true;
    bool passes = op->type == T::PROJECTION || op->type == T::LIMIT ||
                  op->type == T::STREAMING_LIMIT || op->type == T::LIMIT_PERCENT;
    if (!passes || op->children.empty()) return false;
    op = &op->children[0].get();
  }
}

// Sets the connection's result collector for the statements it starts
// until the scope ends.
class CollectorScope {
 public:
  CollectorScope(duckdb::ClientContext& context, duckdb::get_result_collector_t collector)
      : config_(duckdb::ClientConfig::GetConfig(context)) {
    saved_ = std::move(config_.get_result_collector);
    config_.get_result_collector = std::move(collector);
  }
  ~CollectorScope() { config_.get_result_collector = std::move(saved_); }
  CollectorScope(const CollectorScope&) = delete;
  CollectorScope& operator=(const CollectorScope&) = delete;

 private:
  duckdb::ClientConfig& config_;
  duckdb::get_result_collector_t saved_;
};

// The result collector of a partitioned run: each worker thread converts
// its chunks to Arrow batches of its own and hands them to the outlet as
// they fill. A thread whose batches the outlet has no room for returns
// BLOCKED (its task waits off the worker threads until the outlet wakes it)
// and is handed the same chunk again; so at most the batches of one chunk
// wait in a thread's state.
class PartitionCollector final : public duckdb::PhysicalResultCollector {
 public:
  struct Global : duckdb::GlobalSinkState {
    arrow::SchemaPtr schema;
    duckdb::unique_ptr<duckdb::QueryResult> result;
  };
  struct Local : duckdb::LocalSinkState {
    duckdb::unique_ptr<duckdb::ArrowAppender> appender;
    std::deque<arrow::RecordBatch> waiting;
    bool closed = false;
  };

  PartitionCollector(duckdb::PhysicalPlan& plan, duckdb::PreparedStatementData& data,
                     std::shared_ptr<BatchOutlet> outlet, duckdb::idx_t batch_rows)
      : PhysicalResultCollector(plan, data), outlet_(std::move(outlet)), batch_rows_(batch_rows) {}

  duckdb::SinkResultType Sink(duckdb::ExecutionContext& context, duckdb::DataChunk& chunk,
                              duckdb::OperatorSinkInput& input) const override {
    auto& global = input.global_state.Cast<Global>();
    auto& local = input.local_state.Cast<Local>();
    if (!local.waiting.empty()) {
      // The chunk is not taken yet: on BLOCKED the engine hands it again.
      auto interrupt = input.interrupt_state;
      switch (hand_over(local, [interrupt] { interrupt.Callback(); })) {
        case BatchOutlet::Offer::Full: return duckdb::SinkResultType::BLOCKED;
        case BatchOutlet::Offer::Closed: return duckdb::SinkResultType::FINISHED;
        case BatchOutlet::Offer::Taken: break;
      }
    }
    const auto count = chunk.size();
    duckdb::idx_t done = 0;
    while (done < count) {
      if (!local.appender) {
        local.appender = duckdb::make_uniq<duckdb::ArrowAppender>(
            types, std::min<duckdb::idx_t>(batch_rows_, count - done),
            context.client.GetClientProperties(),
            duckdb::ArrowTypeExtensionData::GetExtensionTypes(context.client, types));
      }
      const auto take =
          std::min<duckdb::idx_t>(batch_rows_ - local.appender->RowCount(), count - done);
      local.appender->Append(chunk, done, done + take, count);
      done += take;
      if (local.appender->RowCount() >= batch_rows_) finish_batch(global, local);
    }
    // Whatever has no room now waits for the next chunk's call.
    return hand_over(local, nullptr) == BatchOutlet::Offer::Closed
               ? duckdb::SinkResultType::FINISHED
               : duckdb::SinkResultType::NEED_MORE_INPUT;
  }

  duckdb::SinkCombineResultType Combine(duckdb::ExecutionContext& context,
                                        duckdb::OperatorSinkCombineInput& input) const override {
    auto& global = input.global_state.Cast<Global>();
    auto& local = input.local_state.Cast<Local>();
    if (local.appender && local.appender->RowCount() > 0) finish_batch(global, local);
    local.appender.reset();
    if (!local.closed) {
      for (auto& batch : local.waiting) outlet_->put(std::move(batch));
    }
    local.waiting.clear();
    return duckdb::SinkCombineResultType::FINISHED;
  }

  duckdb::SinkFinalizeType Finalize(duckdb::Pipeline& pipeline, duckdb::Event& event,
                                    duckdb::ClientContext& context,
                                    duckdb::OperatorSinkFinalizeInput& input) const override {
    auto& global = input.global_state.Cast<Global>();
    // Every row went to the outlet; the engine's result is empty.
    global.result = duckdb::make_uniq<duckdb::ArrowQueryResult>(
        statement_type, properties, names, types, context.GetClientProperties(), batch_rows_);
    return duckdb::SinkFinalizeType::READY;
  }

  duckdb::unique_ptr<duckdb::QueryResult> GetResult(duckdb::GlobalSinkState& state) override {
    return std::move(state.Cast<Global>().result);
  }
  duckdb::unique_ptr<duckdb::GlobalSinkState> GetGlobalSinkState(
      duckdb::ClientContext& context) const override {
    auto global = duckdb::make_uniq<Global>();
    auto schema = arrow_schema_of(context, types, names);
    if (!schema) throw_tavro_error(std::move(schema.error()));
    global->schema = std::move(*schema);
    return global;
  }
  duckdb::unique_ptr<duckdb::LocalSinkState> GetLocalSinkState(
      duckdb::ExecutionContext& context) const override {
    return duckdb::make_uniq<Local>();
  }
  bool ParallelSink() const override { return true; }
  // The rows go out in any order: the query's own order is not asked for.
  bool SinkOrderDependent() const override { return false; }

 private:
  void finish_batch(Global& global, Local& local) const {
    ArrowArray array = local.appender->Finalize();
    local.appender.reset();
    auto batch = arrow::import_record_batch(&array, global.schema);
    if (!batch) {
      if (array.release) array.release(&array);
      throw_tavro_error(std::move(batch.error()));
    }
    if (!local.closed && batch->num_rows() > 0) local.waiting.push_back(std::move(*batch));
  }

  BatchOutlet::Offer hand_over(Local& local, std::function<void()> wake) const {
    while (!local.waiting.empty()) {
      switch (outlet_->offer(local.waiting.front(), wake)) {
        case BatchOutlet::Offer::Taken: local.waiting.pop_front(); break;
        case BatchOutlet::Offer::Full: return BatchOutlet::Offer::Full;
        case BatchOutlet::Offer::Closed:
          local.closed = true;
          local.waiting.clear();
          return BatchOutlet::Offer::Closed;
      }
    }
    return local.closed ? BatchOutlet::Offer::Closed : BatchOutlet::Offer::Taken;
  }

  std::shared_ptr<BatchOutlet> outlet_;
  duckdb::idx_t batch_rows_;
};

}  // namespace

Result<StatementDescription> Connection::describe(std::string_view sql) {
  auto text = pass_gate(sql);
  if (!text) return fail(std::move(text.error()));
  if (road_ && *text && road_->claims(**text)) return road_->describe(**text);
  auto& db = *impl_->conn;
  try {
    TavroError error = TavroError::other("");
    auto prepared = prepare(db, sql, &error);
    if (!prepared) return fail(std::move(error));
    StatementDescription out;
    auto result = arrow_schema_of(*db.context, prepared->GetTypes(), prepared->GetNames());
    if (!result) return fail(result.error());
    out.result_schema = std::move(*result);
    out.returns_rows =
        prepared->GetStatementProperties().return_type == duckdb::StatementReturnType::QUERY_RESULT;
    auto expected = prepared->GetExpectedParameterTypes();
    duckdb::vector<duckdb::LogicalType> types;
    duckdb::vector<std::string> names;
    for (auto& [name, index] : parameters_of(*prepared)) {
      auto it = expected.find(name);
      auto type = it == expected.end() ? duckdb::LogicalType::SQLNULL : it->second;
      if (type.id() == duckdb::LogicalTypeId::UNKNOWN || type.id() == duckdb::LogicalTypeId::ANY) {
        type = duckdb::LogicalType::SQLNULL;
      }
      types.push_back(type);
      names.push_back(fmt::format("${}", index));
    }
    auto params = arrow_schema_of(*db.context, types, names);
    if (!params) return fail(params.error());
    out.parameter_schema = std::move(*params);
    return out;
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

Result<ArrowStream> Connection::run_statement(std::string_view sql,
                                              const arrow::RecordBatch* parameters,
                                              std::int64_t row, const RunOptions& options) {
  auto text = pass_gate(sql);
  if (!text) return fail(std::move(text.error()));
  if (auto road = on_road(*text, parameters, options)) {
    if (!*road) return fail(std::move(road->error()));
    return stream_of(std::move(**road));
  }
  auto& db = *impl_->conn;
  try {
    TavroError error = TavroError::other("");
    auto prepared = prepare(db, sql, &error);
    if (!prepared) return fail(std::move(error));
    auto values = row_values(*prepared, parameters, row);
    if (!values) return fail(values.error());
    auto pending = prepared->PendingQuery(*values, true);
    if (pending->HasError()) return fail(from_duckdb_error(pending->GetErrorObject()));
    // The result's types, not the prepared statement's: a column that
    // depends on an untyped parameter is only typed once values are bound.
    std::uint64_t batch_rows = kDefaultBatchRows;
    auto schema =
        arrow_schema_of(*db.context, pending->types, pending->names, &options, &batch_rows);
    if (!schema) return fail(schema.error());
    return stream_pending(db, *pending, batch_rows, options.stop);
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

struct PartitionedRun::Impl {
  duckdb::Connection* db;
  duckdb::unique_ptr<duckdb::PendingQueryResult> pending;
  arrow::SchemaPtr schema;
};

PartitionedRun::PartitionedRun(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PartitionedRun::~PartitionedRun() = default;

const arrow::SchemaPtr& PartitionedRun::schema() const {
  return impl_->schema;
}

Status PartitionedRun::execute(const std::stop_token& stop) {
  try {
    auto result = execute_pending(*impl_->db, *impl_->pending, stop);
    if (!result) return fail(std::move(result.error()));
    if ((*result)->HasError()) return fail(from_duckdb_error((*result)->GetErrorObject()));
    return {};
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

Result<std::optional<std::unique_ptr<PartitionedRun>>> Connection::start_partitioned(
    std::string_view sql, const arrow::RecordBatch* parameters, std::int64_t row,
    std::uint64_t min_rows, std::shared_ptr<BatchOutlet> outlet, const RunOptions& options) {
  auto text = pass_gate(sql);
  if (!text) return fail(std::move(text.error()));
  if (road_ && *text && road_->claims(**text)) return std::nullopt;
  auto& db = *impl_->conn;
  try {
    TavroError error = TavroError::other("");
    auto prepared = prepare(db, sql, &error);
    if (!prepared) return fail(std::move(error));
    if (prepared->GetStatementProperties().return_type !=
            duckdb::StatementReturnType::QUERY_RESULT ||
        !prepared->data || !prepared->data->physical_plan) {
      return std::nullopt;
    }
    const auto& root = prepared->data->physical_plan->Root();
    if (root.estimated_cardinality < min_rows || orders_its_result(root)) return std::nullopt;
    auto values = row_values(*prepared, parameters, row);
    if (!values) return fail(values.error());
    std::uint64_t batch_rows = kDefaultBatchRows;
    auto schema = arrow_schema_of(*db.context, prepared->GetTypes(), prepared->GetNames(), &options,
                                  &batch_rows);
    if (!schema) return fail(schema.error());
    auto impl = std::make_unique<PartitionedRun::Impl>();
    impl->db = &db;
    {
      CollectorScope collector(
          *db.context,
          [batch_rows, outlet](duckdb::ClientContext& context,
                               duckdb::PreparedStatementData& data) -> duckdb::PhysicalOperator& {
            return data.physical_plan->Make<PartitionCollector>(data, outlet, batch_rows);
          });
      impl->pending = prepared->PendingQuery(*values, false);
    }
    if (impl->pending->HasError()) return fail(from_duckdb_error(impl->pending->GetErrorObject()));
    // The result's types: a column that depends on an untyped parameter is
    // only typed once values are bound.
    schema = arrow_schema_of(*db.context, impl->pending->types, impl->pending->names);
    if (!schema) return fail(schema.error());
    impl->schema = std::move(*schema);
    return std::make_unique<PartitionedRun>(std::move(impl));
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

Result<std::int64_t> Connection::run_update(std::string_view sql,
                                            const arrow::RecordBatch* parameters,
                                            const RunOptions& options) {
  auto text = pass_gate(sql);
  if (!text) return fail(std::move(text.error()));
  if (auto road = on_road(*text, parameters, options)) {
    if (!*road) return fail(std::move(road->error()));
    return (*road)->changed;
  }
  auto& db = *impl_->conn;
  bool in_transaction = false;
  try {
    TavroError error = TavroError::other("");
    auto prepared = prepare(db, sql, &error);
    if (!prepared) return fail(std::move(error));
    std::int64_t rows = parameters ? parameters->num_rows() : 1;
    bool counted =
        prepared->GetStatementProperties().return_type == duckdb::StatementReturnType::CHANGED_ROWS;
    // Several parameter rows are one execution for the client: all or none.
    if (rows > 1 && !db.HasActiveTransaction()) {
      db.BeginTransaction();
      in_transaction = true;
    }
    std::int64_t changed = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
      auto values = row_values(*prepared, parameters, r);
      if (!values) {
        if (in_transaction) db.Rollback();
        return fail(values.error());
      }
      auto result = prepared->Execute(*values, false);
      if (result->HasError()) {
        auto e = from_duckdb_error(result->GetErrorObject());
        if (in_transaction) db.Rollback();
        return fail(std::move(e));
      }
      if (counted) {
        auto chunk = result->Fetch();
        if (chunk && chunk->size() > 0 && chunk->ColumnCount() > 0) {
          changed += chunk->GetValue(0, 0).GetValue<std::int64_t>();
        }
      }
    }
    if (in_transaction) db.Commit();
    return counted ? changed : -1;
  } catch (const std::exception& e) {
    if (in_transaction) {
      try {
        db.Rollback();
      } catch (...) {
      }
    }
    return fail(from_duckdb_exception(e));
  }
}

Result<ArrowStream> Connection::run_text_query(
    std::string_view sql, const std::vector<std::optional<std::string>>& params,
    const RunOptions& options) {
  auto& db = *impl_->conn;
  try {
    TavroError error = TavroError::other("");
    auto prepared = prepare(db, sql, &error);
    if (!prepared) return fail(std::move(error));
    duckdb::vector<Value> values;
    for (const auto& p : params)
      values.push_back(p ? Value(*p) : Value(duckdb::LogicalType::VARCHAR));
    auto pending = prepared->PendingQuery(values, true);
    if (pending->HasError()) return fail(from_duckdb_error(pending->GetErrorObject()));
    std::uint64_t batch_rows = kDefaultBatchRows;
    if (options.batch_rows_for) {
      auto schema =
          arrow_schema_of(*db.context, pending->types, pending->names, &options, &batch_rows);
      if (!schema) return fail(schema.error());
    }
    return stream_pending(db, *pending, batch_rows, options.stop);
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

Result<arrow::SchemaPtr> Connection::table_schema(std::string_view catalog, std::string_view schema,
                                                  std::string_view table) {
  auto& db = *impl_->conn;
  try {
    using duckdb::KeywordHelper;
    // Names are quoted as identifiers: they come from the engine's own catalog
    // listing, but quoting keeps any name inert.
    std::string sql = fmt::format("SELECT * FROM {}.{}.{} LIMIT 0",
                                  KeywordHelper::WriteQuoted(std::string(catalog), '"'),
                                  KeywordHelper::WriteQuoted(std::string(schema), '"'),
                                  KeywordHelper::WriteQuoted(std::string(table), '"'));
    TavroError error = TavroError::other("");
    auto prepared = prepare(db, sql, &error);
    if (!prepared) return fail(std::move(error));
    return arrow_schema_of(*db.context, prepared->GetTypes(), prepared->GetNames());
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

}  // namespace tavro::engine
