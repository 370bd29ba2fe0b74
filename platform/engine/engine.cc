#include <fmt/format.h>

#include "base/engine_bridge.h"
#include "duckdb/common/arrow/result_arrow_wrapper.hpp"
#include "platform/engine/duckdb_access.h"
#include "platform/telemetry/log.h"

namespace tavro::engine {
namespace {

constexpr std::string_view kTarget = "tavro::engine";

std::shared_ptr<const EngineError> to_engine_error(const duckdb::ErrorData& error) {
  std::map<std::string, std::string> extra(error.ExtraInfo().begin(), error.ExtraInfo().end());
  return std::make_shared<EngineError>(duckdb::Exception::ExceptionTypeToString(error.Type()),
                                       error.RawMessage(), std::move(extra));
}

// An Arrow stream over a query result that keeps the failure as a TavroError,
// so that consumers see the error we carried through the engine unchanged.
struct QueryStream {
  explicit QueryStream(duckdb::unique_ptr<duckdb::QueryResult> result, std::uint64_t batch_rows)
      : inner(new duckdb::ResultArrowArrayStreamWrapper(std::move(result), batch_rows)) {}
  // The wrapper owns itself through its stream: releasing the stream deletes it.
  ~QueryStream() { inner->stream.release(&inner->stream); }
  QueryStream(const QueryStream&) = delete;
  QueryStream& operator=(const QueryStream&) = delete;

  static int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    auto* self = static_cast<QueryStream*>(s->private_data);
    int rc = self->inner->stream.get_schema(&self->inner->stream, out);
    if (rc != 0) self->capture();
    return rc;
  }
  static int get_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* self = static_cast<QueryStream*>(s->private_data);
    int rc;
    try {
      rc = self->inner->stream.get_next(&self->inner->stream, out);
    } catch (const std::exception& e) {
      self->error = from_duckdb_exception(e);
      self->message = self->error->display();
      return EIO;
    }
    if (rc != 0) self->capture();
    return rc;
  }
  static const char* get_last_error(ArrowArrayStream* s) {
    auto* self = static_cast<QueryStream*>(s->private_data);
    return self->message.c_str();
  }
  static void release(ArrowArrayStream* s) {
    if (!s->release) return;
    delete static_cast<QueryStream*>(s->private_data);
    s->release = nullptr;
  }

  void capture() {
    if (inner->last_error.HasError()) {
      error = from_duckdb_error(inner->last_error);
    } else {
      error = TavroError::other("the engine's result stream failed without a message");
    }
    message = error->display();
  }

  ArrowArrayStream export_stream() {
    ArrowArrayStream s{};
    s.get_schema = &QueryStream::get_schema;
    s.get_next = &QueryStream::get_next;
    s.get_last_error = &QueryStream::get_last_error;
    s.release = &QueryStream::release;
    s.private_data = this;
    return s;
  }

  duckdb::ResultArrowArrayStreamWrapper* inner;
  std::optional<TavroError> error;
  std::string message;
};

Result<void> stream_failure(ArrowArrayStream* s, int rc) {
  if (s->release == &QueryStream::release) {
    auto* qs = static_cast<QueryStream*>(s->private_data);
    if (qs->error) return fail(*qs->error);
  }
  const char* msg = s->get_last_error ? s->get_last_error(s) : nullptr;
  return fail(TavroError::other(fmt::format("Arrow stream failed ({}): {}", rc, msg ? msg : "")));
}

}  // namespace

// ---------------------------------------------------------------------------

[[noreturn]] void throw_tavro_error(TavroError error) {
  std::string message = error.display();
  std::string token = stash_carried_error(std::move(error));
  duckdb::unordered_map<std::string, std::string> extra{{std::string(kCarriedErrorKey), token}};
  throw duckdb::InvalidInputException(message, extra);
}

TavroError from_duckdb_error(const duckdb::ErrorData& error) {
  return TavroError::from_engine_error(to_engine_error(error));
}

TavroError from_duckdb_exception(const std::exception& e) {
  return from_duckdb_error(duckdb::ErrorData(e));
}

// ---------------------------------------------------------------------------

ArrowStream& ArrowStream::operator=(ArrowStream&& other) noexcept {
  if (this != &other) {
    reset();
    stream_ = other.stream_;
    other.stream_.release = nullptr;
  }
  return *this;
}

void ArrowStream::reset() {
  if (stream_.release) stream_.release(&stream_);
  stream_.release = nullptr;
}

Result<void> ArrowStream::schema(ArrowSchema* out) {
  if (!stream_.release) return fail(TavroError::other("the Arrow stream has been released"));
  int rc = stream_.get_schema(&stream_, out);
  if (rc != 0) return stream_failure(&stream_, rc);
  return {};
}

Result<void> ArrowStream::next(ArrowArray* out) {
  if (!stream_.release) return fail(TavroError::other("the Arrow stream has been released"));
  int rc = stream_.get_next(&stream_, out);
  if (rc != 0) return stream_failure(&stream_, rc);
  return {};
}

// ---------------------------------------------------------------------------

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

std::string Engine::library_version() {
  return duckdb::DuckDB::LibraryVersion();
}
std::string Engine::library_source_id() {
  return duckdb::DuckDB::SourceID();
}
std::string_view Engine::header_source_id() {
  return TAVRO_DUCKDB_SOURCE_ID;
}

Status check_source_id(std::string_view library_id, std::string_view header_id) {
  if (library_id != header_id) {
    return fail(TavroError::other(fmt::format(
        "query engine mismatch: libduckdb is built from source {} but this program was compiled "
        "against the headers of source {}; reinstall with scripts/setup and rebuild",
        library_id, header_id)));
  }
  return {};
}

Result<std::shared_ptr<Engine>> Engine::open(const EngineOptions& options) {
  if (auto st = check_source_id(library_source_id(), header_source_id()); !st) {
    return fail(st.error());
  }
  try {
    duckdb::DBConfig config;
    config.SetOptionByName("autoinstall_known_extensions", duckdb::Value::BOOLEAN(false));
    config.SetOptionByName("autoload_known_extensions", duckdb::Value::BOOLEAN(false));
    if (options.memory_limit_bytes) {
      config.SetOptionByName("memory_limit",
                             duckdb::Value(fmt::format("{}B", *options.memory_limit_bytes)));
    }
    if (options.threads) {
      config.SetOptionByName("threads", duckdb::Value::BIGINT(*options.threads));
    }
    if (!options.temp_directory.empty()) {
      config.SetOptionByName("temp_directory", duckdb::Value(options.temp_directory));
    }
    auto impl = std::make_unique<Impl>();
    impl->db = std::make_unique<duckdb::DuckDB>(
        options.path.empty() ? nullptr : options.path.c_str(), &config);
    log::debug(kTarget, "query engine opened",
               {{"version", library_version()}, {"source_id", library_source_id()}});
    return std::shared_ptr<Engine>(new Engine(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

Result<std::unique_ptr<Connection>> Engine::connect() {
  try {
    auto impl = std::make_unique<Connection::Impl>();
    impl->conn = std::make_unique<duckdb::Connection>(*impl_->db);
    return std::unique_ptr<Connection>(new Connection(shared_from_this(), std::move(impl)));
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

// ---------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Engine> engine, std::unique_ptr<Impl> impl)
    : engine_(std::move(engine)), impl_(std::move(impl)) {}
Connection::~Connection() = default;

std::optional<Result<RoadOutcome>> Connection::on_road(std::string_view sql,
                                                       const arrow::RecordBatch* parameters) {
  if (!road_ || !road_->claims(sql)) return std::nullopt;
  if (parameters) {
    return Result<RoadOutcome>(fail(TavroError::QueryEngine{std::make_shared<EngineError>(
        "Not implemented",
        "a result-table statement takes no parameters: write its values "
        "into the text")}));
  }
  return road_->run(*this, sql);
}

Result<ArrowStream> Connection::stream_of(RoadOutcome outcome) {
  auto schema = outcome.schema ? outcome.schema : arrow::schema({});
  ArrowArrayStream out;
  if (auto st = arrow::export_stream(std::move(schema), std::move(outcome.rows), &out); !st)
    return fail(st.error());
  return ArrowStream(out);
}

Status Connection::execute(std::string_view sql) {
  if (auto st = pass_gate(sql); !st) return st;
  if (auto road = on_road(sql, nullptr)) {
    if (!*road) return fail(std::move(road->error()));
    return {};
  }
  try {
    auto result = impl_->conn->Query(std::string(sql));
    if (result->HasError()) return fail(from_duckdb_error(result->GetErrorObject()));
    return {};
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

Result<ArrowStream> Connection::query_arrow(std::string_view sql, std::uint64_t batch_rows) {
  if (batch_rows == 0) return fail(TavroError::other("batch_rows must be greater than 0"));
  if (auto st = pass_gate(sql); !st) return fail(st.error());
  if (auto road = on_road(sql, nullptr)) {
    if (!*road) return fail(std::move(road->error()));
    return stream_of(std::move(**road));
  }
  try {
    return arrow_stream_of(impl_->conn->SendQuery(std::string(sql)), batch_rows);
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

Result<ArrowStream> arrow_stream_of(duckdb::unique_ptr<duckdb::QueryResult> result,
                                    std::uint64_t batch_rows) {
  if (batch_rows == 0) return fail(TavroError::other("batch_rows must be greater than 0"));
  if (result->HasError()) return fail(from_duckdb_error(result->GetErrorObject()));
  auto* qs = new QueryStream(std::move(result), batch_rows);
  return ArrowStream(qs->export_stream());
}

void Connection::interrupt() {
  impl_->conn->Interrupt();
}

}  // namespace tavro::engine
