#include "platform/flight/flight_sql_service.h"

#include <google/protobuf/any.pb.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/hex.h"
#include "platform/flight/commands.h"
#include "platform/flight/flight_status.h"
#include "platform/flight/held_results.h"
#include "platform/flight/ingest_queue.h"
#include "platform/flight/ipc_bridge.h"
#include "platform/flight/metadata.h"
#include "platform/flight/streamed_result.h"
#include "platform/telemetry/log.h"
#include "platform/telemetry/statement_watch.h"

namespace tavro::flight {

namespace {

constexpr std::string_view kTarget = "tavro::flight";

constexpr std::string_view kCreatePreparedStatement = "CreatePreparedStatement";
constexpr std::string_view kClosePreparedStatement = "ClosePreparedStatement";
constexpr std::string_view kCancelFlightInfo = "CancelFlightInfo";
constexpr std::string_view kCancelQuery = "CancelQuery";

// Standard actions this server knows but does not offer.
constexpr std::string_view kUnsupportedActions[] = {"CreatePreparedSubstraitPlan",
                                                    "BeginTransaction",
                                                    "EndTransaction",
                                                    "BeginSavepoint",
                                                    "EndSavepoint",
                                                    "RenewFlightEndpoint",
                                                    "SetSessionOptions",
                                                    "GetSessionOptions",
                                                    "CloseSession"};

using Clock = std::chrono::steady_clock;

struct PreparedStatement {
  std::string sql;
  std::string scope;
  engine::StatementDescription description;
  // The parameter values bound through DoPut; executions use them.
  std::optional<arrow::RecordBatch> parameters;
  Clock::time_point last_used;
};

grpc::Status no_transactions() {
  return invalid_argument(
      "transactions are not supported: send the statement without a transaction id");
}

// Result batches sized to fill a Flight message; stopped with the call.
engine::RunOptions run_options(std::stop_token stop,
                               std::shared_ptr<log::StatementProgress> progress = nullptr) {
  engine::RunOptions options;
  options.batch_rows_for = batch_rows_for;
  options.stop = std::move(stop);
  options.progress = std::move(progress);
  return options;
}

// Dictionary-encoded columns (what some clients send for text by default)
// as plain columns of their value type: the engine binds plain values.
std::expected<arrow::RecordBatch, grpc::Status> decode_dictionaries(arrow::RecordBatch batch) {
  bool any = false;
  for (const auto& f : batch.schema()->fields())
    any = any || f->type()->id() == arrow::TypeId::Dictionary;
  if (!any) return batch;
  std::vector<arrow::FieldPtr> fields;
  std::vector<arrow::Array> columns;
  for (std::size_t i = 0; i < batch.num_columns(); ++i) {
    const auto& f = batch.schema()->field(i);
    if (f->type()->id() != arrow::TypeId::Dictionary) {
      fields.push_back(f);
      columns.push_back(batch.column(i));
      continue;
    }
    auto value_type = f->type()->value_type();
    auto decoded = arrow::cast(batch.column(i), value_type);
    if (!decoded) return std::unexpected(invalid_argument(decoded.error().display()));
    fields.push_back(arrow::field(f->name(), value_type, f->nullable()));
    columns.push_back(std::move(*decoded));
  }
  auto out = arrow::RecordBatch::make(arrow::schema(std::move(fields)), std::move(columns),
                                      batch.num_rows());
  if (!out) return std::unexpected(invalid_argument(out.error().display()));
  return std::move(*out);
}

// A running statement as a DoGet serves it: its watch, and its entry among
// the calls a cancel action can stop. The source it wraps is the call's.
class WatchedSource final : public MessageSource {
 public:
  WatchedSource(std::unique_ptr<MessageSource> inner, std::unique_ptr<log::StatementWatch> watch,
                std::shared_ptr<void> registration, std::function<void()> stop)
      : inner_(std::move(inner)),
        watch_(std::move(watch)),
        registration_(std::move(registration)),
        stop_(std::move(stop)) {}
  std::expected<bool, grpc::Status> next(std::vector<FlightMessage>& out) override {
    auto more = inner_->next(out);
    if (!more)
      watch_->finish(more.error().error_code() == grpc::StatusCode::CANCELLED
                         ? "cancelled"
                         : more.error().error_message());
    else if (!*more)
      watch_->finish("ok");
    return more;
  }
  void cancel() override {
    stop_();
    inner_->cancel();
  }

 private:
  std::unique_ptr<MessageSource> inner_;
  std::unique_ptr<log::StatementWatch> watch_;
  std::shared_ptr<void> registration_;
  std::function<void()> stop_;
};

// A source whose call is registered among the calls a cancel action can
// stop; the stop runs `on_stop`.
class RegisteredSource final : public MessageSource {
 public:
  RegisteredSource(std::unique_ptr<MessageSource> inner, std::shared_ptr<void> registration,
                   std::stop_token stop, std::function<void()> on_stop)
      : inner_(std::move(inner)),
        registration_(std::move(registration)),
        on_stop_(std::move(stop), std::move(on_stop)) {}
  std::expected<bool, grpc::Status> next(std::vector<FlightMessage>& out) override {
    return inner_->next(out);
  }
  void cancel() override { inner_->cancel(); }

 private:
  std::unique_ptr<MessageSource> inner_;
  std::shared_ptr<void> registration_;
  std::stop_callback<std::function<void()>> on_stop_;
};

// The threads that drive streamed results' queries, one each. Never pool
// threads: the partitions' readers wait on the pool for what these produce.
class StreamDrivers {
 public:
  // Stops what still runs (each driver's stop) and joins.
  ~StreamDrivers() {
    std::lock_guard lock(mutex_);
    drivers_.clear();
  }
  void start(std::move_only_function<void(std::stop_token)> run) {
    std::lock_guard lock(mutex_);
    std::erase_if(drivers_, [](const Driver& d) { return d.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    drivers_.push_back(
        Driver{done, std::jthread([run = std::move(run), done](std::stop_token stop) mutable {
                 run(std::move(stop));
                 done->store(true);
               })});
  }
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(drivers_, [](const Driver& d) { return !d.done->load(); }));
  }

 private:
  struct Driver {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  mutable std::mutex mutex_;
  std::vector<Driver> drivers_;
};

// Batches a partition holds before the engine waits for its reader.
constexpr std::size_t kPartitionDepth = 4;

// The short form of a handle for messages: enough to recognise it, never
// the whole of a value a client might treat as a secret.
std::string handle_for_message(std::string_view handle) {
  return printable_excerpt(handle, 8);
}

}  // namespace

const std::string* RequestInfo::header(std::string_view key) const {
  auto it = metadata.find(std::string(key));
  return it == metadata.end() ? nullptr : &it->second;
}

RequestInfo request_info(const grpc::CallbackServerContext& context) {
  RequestInfo info;
  for (const auto& [k, v] : context.client_metadata()) {
    info.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  info.context = &context;
  return info;
}

struct FlightSqlService::Impl {
  Impl(std::shared_ptr<StateProvider> p, FlightSqlOptions o)
      : provider(std::move(p)),
        options(std::move(o)),
        identity{options.server_name, options.server_version},
        held(std::chrono::milliseconds(options.held_result_milliseconds)),
        pool(options.worker_threads) {}

  std::shared_ptr<StateProvider> provider;
  FlightSqlOptions options;
  ServerIdentity identity;

  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<PreparedStatement>> prepared;

  // The partitions of split results, until redeemed or expired.
  HeldResults held;

  // The most bytes any ingest has held waiting for the engine.
  std::atomic<std::size_t> ingest_peak{0};
  void note_ingest_peak(std::size_t bytes) {
    std::size_t seen = ingest_peak.load();
    while (bytes > seen && !ingest_peak.compare_exchange_weak(seen, bytes)) {
    }
  }

  // The statements DoGet calls are running, by scope and ticket, for the
  // cancel actions. A ticket repeats its command, so two calls may share
  // one: a cancel stops both.
  struct RunningCall {
    std::string key;
    std::stop_source stop;
  };
  std::mutex running_mu;
  std::multimap<std::string, RunningCall*> running;

  static std::string running_key(const QueryState& state, std::string_view ticket) {
    return fmt::format("{}\n{}", state.scope, ticket);
  }

  // Registers a call; it stays cancellable for as long as the handle lives.
  std::shared_ptr<RunningCall> start_call(const QueryState& state, std::string_view ticket) {
    auto call = std::shared_ptr<RunningCall>(
        new RunningCall{running_key(state, ticket), {}}, [this](RunningCall* c) {
          {
            std::lock_guard lock(running_mu);
            for (auto [it, end] = running.equal_range(c->key); it != end; ++it) {
              if (it->second == c) {
                running.erase(it);
                break;
              }
            }
          }
          delete c;
        });
    std::lock_guard lock(running_mu);
    running.emplace(call->key, call.get());
    return call;
  }

  // Stops every running call of the info's tickets in the caller's scope,
  // and lets go of the partitions of a split result not yet redeemed;
  // whether there was any.
  bool cancel_calls(const protocol::FlightInfo& info, const QueryState& state) {
    std::vector<std::string> partitions;
    for (const auto& endpoint : info.endpoint()) {
      auto command = decode_ticket(endpoint.ticket().ticket());
      if (!command) continue;
      if (const auto* t = std::get_if<sql::TicketStatementQuery>(&*command))
        partitions.push_back(t->statement_handle());
    }
    bool found = !partitions.empty() && held.release(partitions, state.scope);
    std::lock_guard lock(running_mu);
    for (const auto& endpoint : info.endpoint()) {
      for (auto [it, end] = running.equal_range(running_key(state, endpoint.ticket().ticket()));
           it != end; ++it) {
        it->second->stop.request_stop();
        found = true;
      }
    }
    return found;
  }

  // Last but one, so it is destroyed first but one: the tasks it still runs
  // while joining use every other member.
  WorkerPool pool;
  // Last: stopping the streamed queries ends the pool's readers of them.
  StreamDrivers drivers;

  std::expected<QueryState, grpc::Status> state(const RequestInfo& request) {
    auto state = provider->state_for_request(request);
    if (!state) return std::unexpected(state.error());
    if (!state->connection) return std::unexpected(internal("the request has no query connection"));
    return state;
  }

  // ---- prepared statements -------------------------------------------------

  void sweep_idle_locked() {
    auto limit = std::chrono::seconds(options.prepared_statement_idle_seconds);
    auto now = Clock::now();
    std::erase_if(prepared, [&](const auto& kv) { return now - kv.second->last_used > limit; });
  }

  std::string add_prepared(std::shared_ptr<PreparedStatement> statement) {
    unsigned char bytes[16];
    std::string handle;
    std::lock_guard lock(mutex);
    sweep_idle_locked();
    do {
      if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The pool's random source failing is not something to work around.
        std::abort();
      }
      handle = hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    } while (prepared.contains(handle));
    statement->last_used = Clock::now();
    prepared.emplace(handle, std::move(statement));
    return handle;
  }

  // The statement behind a handle, if it exists for this scope; a handle of
  // another scope is as unknown as one never made.
  std::expected<std::shared_ptr<PreparedStatement>, grpc::Status> find_prepared(
      const std::string& handle, const QueryState& state) {
    std::lock_guard lock(mutex);
    auto it = prepared.find(handle);
    if (it == prepared.end() || it->second->scope != state.scope) {
      return std::unexpected(not_found(
          fmt::format("prepared statement handle {} does not exist (closed, expired or never "
                      "created)",
                      handle_for_message(handle))));
    }
    it->second->last_used = Clock::now();
    return it->second;
  }

  std::expected<void, grpc::Status> close_prepared(const std::string& handle,
                                                   const QueryState& state) {
    auto found = find_prepared(handle, state);
    if (!found) return std::unexpected(found.error());
    std::lock_guard lock(mutex);
    prepared.erase(handle);
    return {};
  }

  // ---- descriptors -----------------------------------------------------------

  std::expected<Command, grpc::Status> descriptor_command(const protocol::FlightDescriptor& d) {
    if (d.type() != protocol::FlightDescriptor::CMD) {
      return std::unexpected(invalid_argument(
          "only command descriptors (type CMD) are supported; this server has no named flights"));
    }
    return decode_command(d.cmd());
  }

  // The schema of what a command's ticket will return.
  std::expected<arrow::SchemaPtr, grpc::Status> command_schema(const Command& command,
                                                               const QueryState& state,
                                                               const std::stop_token& stop = {}) {
    if (const auto* q = std::get_if<sql::CommandStatementQuery>(&command)) {
      if (q->has_transaction_id()) return std::unexpected(no_transactions());
      auto description = state.connection->describe(q->query(), stop);
      if (!description) return std::unexpected(to_status(description.error()));
      return description->result_schema;
    }
    if (const auto* p = std::get_if<sql::CommandPreparedStatementQuery>(&command)) {
      auto statement = find_prepared(p->prepared_statement_handle(), state);
      if (!statement) return std::unexpected(statement.error());
      return (*statement)->description.result_schema;
    }
    if (is_metadata_command(command)) return metadata_schema(command);
    if (std::holds_alternative<sql::CommandStatementSubstraitPlan>(command)) {
      return std::unexpected(unimplemented("Substrait plans are not supported; send SQL text"));
    }
    return std::unexpected(invalid_argument(
        fmt::format("{} cannot be used with GetFlightInfo or GetSchema; send it with DoPut",
                    command_name(command))));
  }

  // The SQL of a query command and the parameter row bound to it; nullopt
  // for every other command.
  struct QueryText {
    std::string sql;
    std::optional<arrow::RecordBatch> parameters;
  };
  std::expected<std::optional<QueryText>, grpc::Status> query_text(const Command& command,
                                                                   const QueryState& state) {
    if (const auto* q = std::get_if<sql::CommandStatementQuery>(&command)) {
      if (q->has_transaction_id()) return std::unexpected(no_transactions());
      return QueryText{q->query(), std::nullopt};
    }
    const auto* p = std::get_if<sql::CommandPreparedStatementQuery>(&command);
    if (!p) return std::nullopt;
    auto statement = find_prepared(p->prepared_statement_handle(), state);
    if (!statement) return std::unexpected(statement.error());
    QueryText out;
    {
      std::lock_guard lock(mutex);
      out.parameters = (*statement)->parameters;
      out.sql = (*statement)->sql;
    }
    if (out.parameters && out.parameters->num_rows() != 1) {
      return std::unexpected(invalid_argument(
          fmt::format("a prepared query runs with one row of parameters; {} rows are bound",
                      out.parameters->num_rows())));
    }
    return out;
  }

  // A query result large enough to split, started now and held: its info
  // names one endpoint per partition, which the engine fills while the
  // client reads. nullopt when the query is not split (small, ordered, or
  // not a query): its ticket runs it.
  std::expected<std::optional<protocol::FlightInfo>, grpc::Status> split_result(
      const protocol::FlightDescriptor& descriptor, const Command& command,
      const QueryState& state) {
    auto query = query_text(command, state);
    if (!query) return std::unexpected(query.error());
    if (!*query) return std::nullopt;
    const auto& [sql, parameters] = **query;
    auto watch = std::make_unique<log::StatementWatch>("query", sql);
    auto stream =
        std::make_shared<StreamedResult>(options.max_endpoints, kPartitionDepth, watch->progress());
    auto started =
        state.connection->start_partitioned(sql, parameters ? &*parameters : nullptr, 0,
                                            options.split_min_rows, stream, run_options({}));
    if (!started) {
      watch->finish(started.error().display());
      return std::unexpected(to_status(started.error()));
    }
    if (!*started) {
      watch->finish("left to its ticket");
      return std::nullopt;
    }
    auto bytes = schema_bytes(*(**started)->schema());
    if (!bytes) return std::unexpected(to_status(bytes.error()));
    stream->set_schema((**started)->schema());
    drivers.start([run = std::move(**started), stream, connection = state.connection,
                   watch = std::move(watch)](std::stop_token stop) mutable {
      // The server stopping cancels the query.
      std::stop_callback on_stop(stop, [&] { stream->cancel(); });
      auto done = run->execute(stream->stop_token());
      // The engine lets go of the run before its connection.
      run.reset();
      if (done) {
        watch->finish("ok");
        stream->finish(grpc::Status::OK);
      } else if (stream->stop_token().stop_requested()) {
        watch->finish("stopped: nothing left to read");
        stream->finish(grpc::Status(grpc::StatusCode::CANCELLED, "the statement was cancelled"));
      } else {
        watch->finish(done.error().display());
        stream->finish(to_status(done.error()));
      }
    });
    protocol::FlightInfo info;
    info.set_schema(std::move(*bytes));
    *info.mutable_flight_descriptor() = descriptor;
    // Counted as the engine produces them, after this answer.
    info.set_total_records(-1);
    info.set_total_bytes(-1);
    auto handles = held.hold(state.scope, stream);
    for (const auto& handle : handles) {
      sql::TicketStatementQuery ticket;
      ticket.set_statement_handle(handle);
      info.add_endpoint()->mutable_ticket()->set_ticket(make_ticket(ticket));
    }
    // One endpoint keeps the result's order; several are read in any order.
    info.set_ordered(handles.size() == 1);
    return info;
  }

  // A split result is planned and started here; the planning is quick, so
  // a stop is not waited for. A stop does end the planning of the statement
  // whose schema the info gives.
  std::expected<protocol::FlightInfo, grpc::Status> flight_info(
      const protocol::FlightDescriptor& descriptor, const RequestInfo& request,
      const std::stop_token& stop = {}) {
    auto command = descriptor_command(descriptor);
    if (!command) return std::unexpected(command.error());
    auto state = this->state(request);
    if (!state) return std::unexpected(state.error());
    if (options.max_endpoints > 1) {
      auto split = split_result(descriptor, *command, *state);
      if (!split) return std::unexpected(split.error());
      if (*split) return std::move(**split);
    }
    auto schema = command_schema(*command, *state, stop);
    if (!schema) return std::unexpected(schema.error());
    auto bytes = schema_bytes(**schema);
    if (!bytes) return std::unexpected(to_status(bytes.error()));
    protocol::FlightInfo info;
    info.set_schema(std::move(*bytes));
    *info.mutable_flight_descriptor() = descriptor;
    auto* endpoint = info.add_endpoint();
    // The ticket repeats the command itself: redeeming it needs no state here
    // beyond what the command names.
    std::visit([&](const auto& c) { endpoint->mutable_ticket()->set_ticket(make_ticket(c)); },
               *command);
    info.set_total_records(-1);
    info.set_total_bytes(-1);
    info.set_ordered(true);
    return info;
  }

  // ---- DoGet -----------------------------------------------------------------

  // The stop token is the call's: a client that goes away or a deadline that
  // passes interrupts the statement even before its first row exists. A
  // cancel action stops it the same way.
  std::expected<std::unique_ptr<MessageSource>, grpc::Status> open_ticket(
      const std::string& ticket, const RequestInfo& request, std::stop_token call_stop) {
    auto command = decode_ticket(ticket);
    if (!command) return std::unexpected(command.error());
    auto state = this->state(request);
    if (!state) return std::unexpected(state.error());
    if (is_metadata_command(*command)) {
      return metadata_source(*command, state->connection, identity);
    }
    if (const auto* t = std::get_if<sql::TicketStatementQuery>(&*command)) {
      auto partition = held.take(t->statement_handle(), state->scope);
      if (!partition) {
        return std::unexpected(not_found(
            fmt::format("the result of ticket {} is not held (redeemed already, expired or "
                        "never made): ask for its FlightInfo again",
                        handle_for_message(t->statement_handle()))));
      }
      // Registered, so a cancel action stops the whole query.
      auto call = start_call(*state, ticket);
      auto stream = partition->result;
      return std::make_unique<RegisteredSource>(
          partition_source(stream, partition->index), std::shared_ptr<void>(call, call.get()),
          call->stop.get_token(), [stream] { stream->cancel(); });
    }
    auto query = query_text(*command, *state);
    if (!query) return std::unexpected(query.error());
    if (!*query) {
      return std::unexpected(invalid_argument(
          fmt::format("invalid ticket: {} does not name a result", command_name(*command))));
    }
    const std::string& sql = (*query)->sql;
    const arrow::RecordBatch* parameters = (*query)->parameters ? &*(*query)->parameters : nullptr;
    auto call = start_call(*state, ticket);
    std::stop_callback forward(call_stop, [call] { call->stop.request_stop(); });
    auto watch = std::make_unique<log::StatementWatch>("query", sql);
    auto options = run_options(call->stop.get_token(), watch->progress());
    auto stream = state->connection->run_statement(sql, parameters, 0, options);
    if (!stream) {
      // Whatever the stop broke on its way out, the statement was cancelled.
      if (call->stop.stop_requested()) {
        watch->finish("cancelled");
        return std::unexpected(
            grpc::Status(grpc::StatusCode::CANCELLED, "the statement was cancelled"));
      }
      watch->finish(stream.error().display());
      return std::unexpected(to_status(stream.error()));
    }
    // The rows are counted, and a cancel stops them, as they are sent.
    return std::make_unique<WatchedSource>(
        arrow_stream_source(state->connection, engine::watch_stream(std::move(*stream), options)),
        std::move(watch), std::shared_ptr<void>(call, call.get()),
        [call] { call->stop.request_stop(); });
  }

  // ---- DoAction --------------------------------------------------------------

  std::expected<std::vector<protocol::Result>, grpc::Status> action(const protocol::Action& action,
                                                                    const RequestInfo& request) {
    const std::string& type = action.type();
    if (type == kCreatePreparedStatement) {
      sql::ActionCreatePreparedStatementRequest body;
      if (auto st = unpack_body(action, body); !st.ok()) return std::unexpected(st);
      if (body.has_transaction_id()) return std::unexpected(no_transactions());
      auto state = this->state(request);
      if (!state) return std::unexpected(state.error());
      auto description = state->connection->describe(body.query());
      if (!description) return std::unexpected(to_status(description.error()));
      auto dataset = schema_bytes(*description->result_schema);
      if (!dataset) return std::unexpected(to_status(dataset.error()));
      auto parameters = schema_bytes(*description->parameter_schema);
      if (!parameters) return std::unexpected(to_status(parameters.error()));
      auto statement = std::make_shared<PreparedStatement>();
      statement->sql = body.query();
      statement->scope = state->scope;
      statement->description = std::move(*description);
      sql::ActionCreatePreparedStatementResult result;
      result.set_prepared_statement_handle(add_prepared(std::move(statement)));
      result.set_dataset_schema(std::move(*dataset));
      result.set_parameter_schema(std::move(*parameters));
      std::vector<protocol::Result> out(1);
      out[0].set_body(pack_any(result));
      return out;
    }
    if (type == kClosePreparedStatement) {
      sql::ActionClosePreparedStatementRequest body;
      if (auto st = unpack_body(action, body); !st.ok()) return std::unexpected(st);
      auto state = this->state(request);
      if (!state) return std::unexpected(state.error());
      if (auto closed = close_prepared(body.prepared_statement_handle(), *state); !closed) {
        return std::unexpected(closed.error());
      }
      return std::vector<protocol::Result>{};
    }
    if (type == kCancelFlightInfo) {
      protocol::CancelFlightInfoRequest body;
      if (!body.ParseFromString(action.body()))
        return std::unexpected(invalid_argument(
            "malformed CancelFlightInfo action: its body must be a CancelFlightInfoRequest"));
      auto state = this->state(request);
      if (!state) return std::unexpected(state.error());
      protocol::CancelFlightInfoResult result;
      result.set_status(cancel_calls(body.info(), *state)
                            ? protocol::CANCEL_STATUS_CANCELLED
                            : protocol::CANCEL_STATUS_NOT_CANCELLABLE);
      std::vector<protocol::Result> out(1);
      out[0].set_body(result.SerializeAsString());
      return out;
    }
    if (type == kCancelQuery) {
      sql::ActionCancelQueryRequest body;
      if (auto st = unpack_body(action, body); !st.ok()) return std::unexpected(st);
      protocol::FlightInfo info;
      if (!info.ParseFromString(body.info()))
        return std::unexpected(
            invalid_argument("malformed CancelQuery action: its info must be a FlightInfo"));
      auto state = this->state(request);
      if (!state) return std::unexpected(state.error());
      sql::ActionCancelQueryResult result;
      result.set_result(cancel_calls(info, *state)
                            ? sql::ActionCancelQueryResult::CANCEL_RESULT_CANCELLED
                            : sql::ActionCancelQueryResult::CANCEL_RESULT_NOT_CANCELLABLE);
      std::vector<protocol::Result> out(1);
      out[0].set_body(pack_any(result));
      return out;
    }
    for (std::string_view known : kUnsupportedActions) {
      if (type == known) {
        return std::unexpected(unimplemented(fmt::format("action {} is not supported", known)));
      }
    }
    return std::unexpected(invalid_argument(
        fmt::format("unknown action type \"{}\"; ListActions names the supported actions",
                    printable_excerpt(type, 100))));
  }

  template <typename T>
  grpc::Status unpack_body(const protocol::Action& action, T& out) {
    google::protobuf::Any any;
    if (!any.ParseFromString(action.body()) || !any.UnpackTo(&out)) {
      return invalid_argument(
          fmt::format("malformed {} action: its body must be a {} packed in "
                      "google.protobuf.Any",
                      action.type(), T::descriptor()->name()));
    }
    return grpc::Status::OK;
  }
};

// ---- DoPut -------------------------------------------------------------------

namespace {

// DoPut: the first message names the command in its descriptor; parameter
// values (for prepared statements) follow as a Flight data stream, and that
// work runs once the client has sent everything. A bulk ingest starts as
// soon as the stream's schema is known: its batches go to the engine
// through a bounded queue as they arrive (ingest_queue.h), and the answer
// comes once the engine has written the last.
class DoPutReactor final
    : public grpc::ServerBidiReactor<protocol::FlightData, protocol::PutResult> {
 public:
  DoPutReactor(FlightSqlService::Impl& impl, RequestInfo request)
      : impl_(impl), request_(std::move(request)) {
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // A read fails both when the client has sent everything and when it
      // has gone away, and OnCancel may come after this: the call's own
      // state tells the two apart, so that the rows of a cancelled upload
      // are never taken as the whole of them.
      if (request_.context && request_.context->IsCancelled()) cancelled_.store(true);
      {
        std::lock_guard lock(mu_);
        reads_over_ = true;
        if (answered_) return;
        if (queue_) {
          // The ingest under way answers once the engine is done.
          if (cancelled_.load())
            queue_->fail("the client went away");
          else
            queue_->finish();
          return;
        }
      }
      // The client has sent everything, or has gone away: then nothing runs.
      if (cancelled_.load()) {
        answer(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
        return;
      }
      impl_.pool.submit([this] { execute(); });
      return;
    }
    if (!command_) {
      if (!incoming_.has_flight_descriptor()) {
        finish_now(invalid_argument("the first DoPut message must carry a command descriptor"));
        return;
      }
      auto command = decode_descriptor(incoming_.flight_descriptor());
      if (!command) {
        finish_now(command.error());
        return;
      }
      command_ = std::move(*command);
      if (auto st = check_command(); !st.ok()) {
        finish_now(st);
        return;
      }
    }
    std::optional<arrow::RecordBatch> batch;
    if (!incoming_.data_header().empty()) {
      auto read = reader_.read(incoming_);
      if (!read) {
        finish_now(invalid_argument("malformed Flight data: " + read.error().display()));
        return;
      }
      if (*read) {
        auto plain = decode_dictionaries(std::move(**read));
        if (!plain) {
          finish_now(plain.error());
          return;
        }
        batch = std::move(*plain);
      }
    }
    incoming_.Clear();
    if (!std::holds_alternative<sql::CommandStatementIngest>(*command_)) {
      if (batch) batches_.push_back(std::move(*batch));
      StartRead(&incoming_);
      return;
    }
    std::lock_guard lock(mu_);
    if (answered_) return;
    if (!queue_ && reader_.schema()) start_ingest();
    if (batch && queue_) {
      auto same = same_schema(std::move(*batch), queue_->schema());
      if (!same) {
        // The engine's stream fails; the ingest's answer is this status.
        read_error_ = same.error();
        queue_->fail(same.error().error_message());
        return;
      }
      if (!queue_->push(std::move(*same))) {
        paused_ = true;
        return;
      }
    }
    StartRead(&incoming_);
  }

  void OnWriteDone(bool ok) override { Finish(grpc::Status::OK); }
  // A cancelled call (the client gone, or the server's own time limit)
  // interrupts the statement it is running; the call ends once that has
  // returned.
  void OnCancel() override {
    cancelled_.store(true);
    stop_.request_stop();
    if (auto* q = live_queue_.load()) q->fail("the client went away");
    std::lock_guard lock(running_mu_);
    if (running_) running_->interrupt();
  }
  void OnDone() override { delete this; }

 private:
  // Ends the call from the reader.
  void finish_now(grpc::Status status) {
    {
      std::lock_guard lock(mu_);
      if (answered_) return;
      if (queue_) {
        // The engine is reading the stream: it fails, and its end answers.
        read_error_ = status;
        queue_->fail(status.error_message());
        return;
      }
    }
    answer(std::move(status));
  }

  // The call's one answer; called without mu_ held. Nothing of the
  // reactor is touched after it: the call may be done and the reactor
  // deleted as soon as it is given.
  bool take_answer() {
    std::lock_guard lock(mu_);
    if (answered_) return false;
    answered_ = true;
    return true;
  }
  void answer(grpc::Status status) {
    if (take_answer()) Finish(std::move(status));
  }
  void answer(std::string metadata) {
    if (!take_answer()) return;
    outgoing_.set_app_metadata(std::move(metadata));
    StartWrite(&outgoing_);
  }

  // Under mu_, once the stream's schema is known: the engine starts
  // writing the rows on the pool while the reader goes on.
  void start_ingest() {
    queue_ = std::make_shared<IngestQueue>(plain_schema(reader_.schema()),
                                           impl_.options.ingest_queue_bytes, [this] { resume(); });
    live_queue_.store(queue_.get());
    if (cancelled_.load()) queue_->fail("the client went away");
    // The pool takes copyable work; the stream is held for it.
    auto rows = std::make_shared<engine::ArrowStream>(queue_->stream());
    impl_.pool.submit([this, rows] {
      auto outcome = run_ingest(std::move(*rows));
      std::optional<grpc::Status> read_error;
      {
        std::lock_guard lock(mu_);
        read_error = read_error_;
        impl_.note_ingest_peak(queue_->peak_bytes());
        log::debug("tavro::flight", "ingest: stream ended",
                   {{"rows", queue_->rows_taken()},
                    {"peak_queued_bytes", static_cast<std::int64_t>(queue_->peak_bytes())}});
      }
      if (read_error)
        answer(std::move(*read_error));
      else if (cancelled_.load())
        answer(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
      else if (!outcome)
        answer(outcome.error());
      else
        answer(std::move(**outcome));
    });
  }

  // The engine has taken enough of a full queue: the reader reads on.
  void resume() {
    std::lock_guard lock(mu_);
    if (!paused_ || answered_ || reads_over_) return;
    paused_ = false;
    StartRead(&incoming_);
  }

  // A decoded batch in the stream's own schema: the decoded dictionaries
  // may leave annotations that differ, never the columns' types.
  static std::expected<arrow::RecordBatch, grpc::Status> same_schema(
      arrow::RecordBatch batch, const arrow::SchemaPtr& schema) {
    if (batch.schema()->equals(*schema)) return batch;
    auto remade = arrow::RecordBatch::make(schema, batch.columns(), batch.num_rows());
    if (!remade)
      return std::unexpected(invalid_argument(
          "a batch does not match the ingest stream's schema: " + remade.error().display()));
    return std::move(*remade);
  }

  std::expected<std::optional<std::string>, grpc::Status> run_ingest(engine::ArrowStream rows) {
    const auto& command = std::get<sql::CommandStatementIngest>(*command_);
    auto request = ingest_request(command);
    if (!request) return std::unexpected(request.error());
    auto state = impl_.state(request_);
    if (!state) return std::unexpected(state.error());
    if (!start_running(state->connection))
      return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
    struct Stop {
      DoPutReactor* reactor;
      ~Stop() { reactor->stop_running(); }
    } stop{this};
    log::StatementWatch watch("ingest", fmt::format("INGEST INTO {}", request->table));
    return update_result(watch,
                         state->connection->ingest(*request, std::move(rows), options(watch)));
  }

  // Publishes the connection a statement is about to run on, so OnCancel can
  // interrupt it; false when the call was cancelled already.
  bool start_running(const std::shared_ptr<engine::Connection>& conn) {
    std::lock_guard lock(running_mu_);
    running_ = conn;
    return !cancelled_.load();
  }
  void stop_running() {
    std::lock_guard lock(running_mu_);
    running_.reset();
  }

  std::expected<Command, grpc::Status> decode_descriptor(const protocol::FlightDescriptor& d) {
    if (d.type() != protocol::FlightDescriptor::CMD) {
      return std::unexpected(invalid_argument("DoPut needs a command descriptor (type CMD)"));
    }
    return decode_command(d.cmd());
  }

  engine::RunOptions options(const log::StatementWatch& watch) const {
    engine::RunOptions o;
    o.stop = stop_.get_token();
    o.progress = watch.progress();
    return o;
  }

  // The answer of a statement that changed rows: the watch ends with its
  // outcome, the client gets the count.
  static std::expected<std::optional<std::string>, grpc::Status> update_result(
      log::StatementWatch& watch, Result<std::int64_t> count) {
    if (!count) {
      watch.finish(count.error().display());
      return std::unexpected(to_status(count.error()));
    }
    watch.finish("ok");
    sql::DoPutUpdateResult result;
    result.set_record_count(*count);
    return result.SerializeAsString();
  }

  // The schema of a stream whose dictionary columns arrive decoded.
  static arrow::SchemaPtr plain_schema(const arrow::SchemaPtr& schema) {
    std::vector<arrow::FieldPtr> fields;
    for (const auto& f : schema->fields()) {
      fields.push_back(f->type()->id() == arrow::TypeId::Dictionary
                           ? arrow::field(f->name(), f->type()->value_type(), f->nullable())
                           : f);
    }
    return arrow::schema(std::move(fields));
  }

  // Refuses what DoPut does not take before any data is read.
  grpc::Status check_command() {
    const Command& c = *command_;
    if (const auto* u = std::get_if<sql::CommandStatementUpdate>(&c)) {
      return u->has_transaction_id() ? no_transactions() : grpc::Status::OK;
    }
    if (std::holds_alternative<sql::CommandPreparedStatementQuery>(c) ||
        std::holds_alternative<sql::CommandPreparedStatementUpdate>(c)) {
      return grpc::Status::OK;
    }
    if (const auto* i = std::get_if<sql::CommandStatementIngest>(&c)) {
      auto request = ingest_request(*i);
      return request ? grpc::Status::OK : request.error();
    }
    if (std::holds_alternative<sql::CommandStatementSubstraitPlan>(c)) {
      return unimplemented("Substrait plans are not supported; send SQL text");
    }
    return invalid_argument(fmt::format("{} cannot be used with DoPut", command_name(c)));
  }

  // What an ingest command asks, as the engine's request; refused for what
  // this server does not hold (transactions, temporary tables, tables
  // outside its one catalog) and for the options the protocol leaves
  // unspecified.
  static std::expected<engine::IngestRequest, grpc::Status> ingest_request(
      const sql::CommandStatementIngest& c) {
    using Options = sql::CommandStatementIngest::TableDefinitionOptions;
    if (c.has_transaction_id()) return std::unexpected(no_transactions());
    if (c.temporary())
      return std::unexpected(invalid_argument(
          "temporary tables are not supported: ingest into a result table (temporary = false)"));
    if (c.table().empty())
      return std::unexpected(invalid_argument("CommandStatementIngest names no table"));
    const bool in_catalog =
        (!c.has_catalog() || c.catalog() == "tavro") &&
        (!c.has_schema() || c.schema() == "main" || (!c.has_catalog() && c.schema() == "tavro"));
    if (!in_catalog)
      return std::unexpected(invalid_argument(fmt::format(
          "result tables live in catalog \"tavro\" (schema \"main\"); got catalog \"{}\", schema "
          "\"{}\"",
          printable_excerpt(c.catalog(), 60), printable_excerpt(c.schema(), 60))));
    engine::IngestRequest request;
    request.table = c.table();
    switch (c.table_definition_options().if_not_exist()) {
      case Options::TABLE_NOT_EXIST_OPTION_CREATE:
        request.if_missing = engine::IngestRequest::IfMissing::Create;
        break;
      case Options::TABLE_NOT_EXIST_OPTION_FAIL:
        request.if_missing = engine::IngestRequest::IfMissing::Fail;
        break;
      default:
        return std::unexpected(invalid_argument(
            "CommandStatementIngest: table_definition_options.if_not_exist must be CREATE or "
            "FAIL"));
    }
    switch (c.table_definition_options().if_exists()) {
      case Options::TABLE_EXISTS_OPTION_FAIL:
        request.if_exists = engine::IngestRequest::IfExists::Fail;
        break;
      case Options::TABLE_EXISTS_OPTION_APPEND:
        request.if_exists = engine::IngestRequest::IfExists::Append;
        break;
      case Options::TABLE_EXISTS_OPTION_REPLACE:
        request.if_exists = engine::IngestRequest::IfExists::Replace;
        break;
      default:
        return std::unexpected(invalid_argument(
            "CommandStatementIngest: table_definition_options.if_exists must be FAIL, APPEND or "
            "REPLACE"));
    }
    return request;
  }

  std::expected<std::optional<arrow::RecordBatch>, grpc::Status> parameters() {
    if (batches_.empty()) {
      // A schema with no batch binds no rows; a statement without parameters
      // runs once.
      return std::optional<arrow::RecordBatch>();
    }
    if (batches_.size() == 1) return std::optional<arrow::RecordBatch>(std::move(batches_[0]));
    auto joined = arrow::concatenate_batches(batches_[0].schema(), batches_);
    if (!joined) return std::unexpected(invalid_argument(joined.error().display()));
    return std::optional<arrow::RecordBatch>(std::move(*joined));
  }

  void execute() {
    if (cancelled_.load()) {
      answer(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
      return;
    }
    auto result = run();
    if (!result) {
      answer(result.error());
      return;
    }
    if (!*result) {
      answer(grpc::Status::OK);
      return;
    }
    answer(std::move(**result));
  }

  // The app_metadata of the one PutResult, or nullopt for none.
  std::expected<std::optional<std::string>, grpc::Status> run() {
    if (!command_) return std::unexpected(invalid_argument("DoPut received no command"));
    auto state = impl_.state(request_);
    if (!state) return std::unexpected(state.error());
    const Command& c = *command_;
    if (!start_running(state->connection)) {
      return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
    }
    struct Stop {
      DoPutReactor* reactor;
      ~Stop() { reactor->stop_running(); }
    } stop{this};
    // An ingest whose stream carried a schema ran as it arrived.
    if (std::holds_alternative<sql::CommandStatementIngest>(c))
      return std::unexpected(invalid_argument("the ingest stream carries no schema"));
    if (const auto* u = std::get_if<sql::CommandStatementUpdate>(&c)) {
      log::StatementWatch watch("update", u->query());
      return update_result(watch,
                           state->connection->run_update(u->query(), nullptr, options(watch)));
    }
    // The parameter rows of a prepared statement: every batch sent.
    auto params = parameters();
    if (!params) return std::unexpected(params.error());
    if (const auto* p = std::get_if<sql::CommandPreparedStatementQuery>(&c)) {
      auto statement = impl_.find_prepared(p->prepared_statement_handle(), *state);
      if (!statement) return std::unexpected(statement.error());
      {
        std::lock_guard lock(impl_.mutex);
        (*statement)->parameters = std::move(*params);
      }
      sql::DoPutPreparedStatementResult result;
      result.set_prepared_statement_handle(p->prepared_statement_handle());
      return result.SerializeAsString();
    }
    if (const auto* p = std::get_if<sql::CommandPreparedStatementUpdate>(&c)) {
      auto statement = impl_.find_prepared(p->prepared_statement_handle(), *state);
      if (!statement) return std::unexpected(statement.error());
      std::optional<arrow::RecordBatch> bound = std::move(*params);
      if (!bound) {
        std::lock_guard lock(impl_.mutex);
        bound = (*statement)->parameters;
      }
      log::StatementWatch watch("update", (*statement)->sql);
      return update_result(
          watch, state->connection->run_update((*statement)->sql, bound ? &*bound : nullptr,
                                               options(watch)));
    }
    return std::unexpected(
        invalid_argument(fmt::format("{} cannot be used with DoPut", command_name(c))));
  }

  FlightSqlService::Impl& impl_;
  RequestInfo request_;
  protocol::FlightData incoming_;
  protocol::PutResult outgoing_;
  std::optional<Command> command_;
  FlightDataReader reader_;
  std::vector<arrow::RecordBatch> batches_;
  // An ingest's state; mu_ also orders every StartRead and the answer.
  std::mutex mu_;
  std::shared_ptr<IngestQueue> queue_;
  std::atomic<IngestQueue*> live_queue_{nullptr};
  std::optional<grpc::Status> read_error_;
  bool paused_ = false;      // a full queue holds the next read back
  bool reads_over_ = false;  // the client sent everything or went away
  bool answered_ = false;
  std::atomic<bool> cancelled_{false};
  std::stop_source stop_;
  std::mutex running_mu_;
  std::shared_ptr<engine::Connection> running_;
};

// Handshake: no authentication of its own here (the server in front
// authenticates calls); every request is answered so clients that wait for
// a response go on.
class HandshakeReactor final
    : public grpc::ServerBidiReactor<protocol::HandshakeRequest, protocol::HandshakeResponse> {
 public:
  HandshakeReactor() { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    response_.set_protocol_version(request_.protocol_version());
    StartWrite(&response_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
      return;
    }
    StartRead(&request_);
  }
  void OnDone() override { delete this; }

 private:
  protocol::HandshakeRequest request_;
  protocol::HandshakeResponse response_;
};

template <typename Req, typename Resp>
class RefuseBidi final : public grpc::ServerBidiReactor<Req, Resp> {
 public:
  explicit RefuseBidi(grpc::Status status) { this->Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

}  // namespace

// ---- the service ---------------------------------------------------------------

FlightSqlService::FlightSqlService(std::shared_ptr<StateProvider> provider,
                                   FlightSqlOptions options)
    : impl_(std::make_unique<Impl>(std::move(provider), std::move(options))) {}

FlightSqlService::~FlightSqlService() = default;

std::size_t FlightSqlService::held_partitions() const {
  return impl_->held.held();
}

std::size_t FlightSqlService::streaming_queries() const {
  return impl_->drivers.running();
}

std::size_t FlightSqlService::ingest_peak_bytes() const {
  return impl_->ingest_peak.load();
}

WorkerPool& FlightSqlService::pool() {
  return impl_->pool;
}

grpc::ServerBidiReactor<protocol::HandshakeRequest, protocol::HandshakeResponse>*
FlightSqlService::Handshake(grpc::CallbackServerContext* context) {
  return new HandshakeReactor();
}

grpc::ServerWriteReactor<protocol::FlightInfo>* FlightSqlService::ListFlights(
    grpc::CallbackServerContext* context, const protocol::Criteria* request) {
  // Flights here are commands; there are no named flights to list.
  return stream_messages<protocol::FlightInfo>(impl_->pool,
                                               [] { return std::vector<protocol::FlightInfo>{}; });
}

grpc::ServerUnaryReactor* FlightSqlService::GetFlightInfo(grpc::CallbackServerContext* context,
                                                          const protocol::FlightDescriptor* request,
                                                          protocol::FlightInfo* response) {
  return answer_unary<protocol::FlightInfo>(
      context, response, impl_->pool,
      std::function<std::expected<protocol::FlightInfo, grpc::Status>(std::stop_token)>(
          [impl = impl_.get(), request, info = request_info(*context)](std::stop_token stop) {
            return impl->flight_info(*request, info, stop);
          }));
}

grpc::ServerUnaryReactor* FlightSqlService::PollFlightInfo(
    grpc::CallbackServerContext* context, const protocol::FlightDescriptor* request,
    protocol::PollInfo* response) {
  // Queries run when their ticket is redeemed, so the first answer is final:
  // complete info and no descriptor to poll again.
  return answer_unary<protocol::PollInfo>(
      context, response, impl_->pool,
      std::function<std::expected<protocol::PollInfo, grpc::Status>(std::stop_token)>(
          [impl = impl_.get(), request, info = request_info(*context)](
              std::stop_token stop) -> std::expected<protocol::PollInfo, grpc::Status> {
            auto flight = impl->flight_info(*request, info, stop);
            if (!flight) return std::unexpected(flight.error());
            protocol::PollInfo poll;
            *poll.mutable_info() = std::move(*flight);
            poll.set_progress(1.0);
            return poll;
          }));
}

grpc::ServerUnaryReactor* FlightSqlService::GetSchema(grpc::CallbackServerContext* context,
                                                      const protocol::FlightDescriptor* request,
                                                      protocol::SchemaResult* response) {
  return answer_unary<protocol::SchemaResult>(
      context, response, impl_->pool,
      [impl = impl_.get(), request,
       info = request_info(*context)]() -> std::expected<protocol::SchemaResult, grpc::Status> {
        auto command = impl->descriptor_command(*request);
        if (!command) return std::unexpected(command.error());
        auto state = impl->state(info);
        if (!state) return std::unexpected(state.error());
        auto schema = impl->command_schema(*command, *state);
        if (!schema) return std::unexpected(schema.error());
        auto bytes = schema_bytes(**schema);
        if (!bytes) return std::unexpected(to_status(bytes.error()));
        protocol::SchemaResult result;
        result.set_schema(std::move(*bytes));
        return result;
      });
}

grpc::ServerWriteReactor<FlightMessage>* FlightSqlService::DoGet(
    grpc::CallbackServerContext* context, const grpc::ByteBuffer* request) {
  protocol::Ticket parsed;
  grpc::ByteBuffer bytes = *request;  // shares the request's slices; parsing consumes them
  if (!grpc::SerializationTraits<protocol::Ticket>::Deserialize(&bytes, &parsed).ok()) {
    return stream_flight_data(
        impl_->pool,
        [](std::stop_token) -> std::expected<std::unique_ptr<MessageSource>, grpc::Status> {
          return std::unexpected(
              invalid_argument("malformed ticket: expected a Flight Ticket message"));
        });
  }
  return stream_flight_data(impl_->pool,
                            [impl = impl_.get(), ticket = std::move(*parsed.mutable_ticket()),
                             info = request_info(*context)](std::stop_token stop) {
                              return impl->open_ticket(ticket, info, std::move(stop));
                            });
}

grpc::ServerBidiReactor<protocol::FlightData, protocol::PutResult>* FlightSqlService::DoPut(
    grpc::CallbackServerContext* context) {
  return new DoPutReactor(*impl_, request_info(*context));
}

grpc::ServerBidiReactor<protocol::FlightData, protocol::FlightData>* FlightSqlService::DoExchange(
    grpc::CallbackServerContext* context) {
  return new RefuseBidi<protocol::FlightData, protocol::FlightData>(
      unimplemented("DoExchange is not supported by this server"));
}

grpc::ServerWriteReactor<protocol::Result>* FlightSqlService::DoAction(
    grpc::CallbackServerContext* context, const protocol::Action* request) {
  return stream_messages<protocol::Result>(
      impl_->pool, [impl = impl_.get(), request, info = request_info(*context)] {
        return impl->action(*request, info);
      });
}

grpc::ServerWriteReactor<protocol::ActionType>* FlightSqlService::ListActions(
    grpc::CallbackServerContext* context, const protocol::Empty* request) {
  return stream_messages<protocol::ActionType>(impl_->pool, [] {
    std::vector<protocol::ActionType> out(4);
    out[2].set_type(std::string(kCancelFlightInfo));
    out[2].set_description(
        "Cancels the running statements of a FlightInfo; body: CancelFlightInfoRequest, result: "
        "CancelFlightInfoResult");
    out[3].set_type(std::string(kCancelQuery));
    out[3].set_description(
        "Cancels the running statements of a FlightInfo; body: ActionCancelQueryRequest, "
        "result: ActionCancelQueryResult");
    out[0].set_type(std::string(kCreatePreparedStatement));
    out[0].set_description(
        "Creates a reusable prepared statement; body: ActionCreatePreparedStatementRequest, "
        "result: ActionCreatePreparedStatementResult");
    out[1].set_type(std::string(kClosePreparedStatement));
    out[1].set_description(
        "Closes a prepared statement; body: ActionClosePreparedStatementRequest");
    return out;
  });
}

}  // namespace tavro::flight
