#include <fmt/format.h>

#include <mutex>

#include "base/engine_bridge.h"
#include "duckdb/common/arrow/result_arrow_wrapper.hpp"
#include "duckdb/function/table/arrow.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/optimizer/optimizer_extension.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "platform/engine/duckdb_access.h"
#include "platform/telemetry/log.h"

namespace tavro::engine {
namespace {

constexpr std::string_view kTarget = "tavro::engine";

// The stop of the statement this thread is planning, while it plans one.
thread_local const std::stop_token* planning_stop = nullptr;

// The engine checks for an interrupt only while it executes: a statement
// whose binding or optimizing takes seconds would keep its core that long
// after its caller gave up. These hooks, on either side of the optimizer,
// end such a statement there.
void stop_if_asked(duckdb::OptimizerExtensionInput& input,
                   duckdb::unique_ptr<duckdb::LogicalOperator>&) {
  if (input.context.interrupted || (planning_stop && planning_stop->stop_requested()))
    throw duckdb::InterruptException();
}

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

// A stream checked for a stop before each batch, its rows and bytes
// counted as they pass.
struct WatchedStream {
  ArrowStream inner;
  std::stop_token stop;
  std::shared_ptr<log::StatementProgress> progress;
  arrow::SchemaPtr schema;
  std::optional<TavroError> error;
  std::string message;

  static WatchedStream* self(ArrowArrayStream* s) {
    return static_cast<WatchedStream*>(s->private_data);
  }
  int failed(TavroError e) {
    error = std::move(e);
    message = error->display();
    return EIO;
  }
  static int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    auto r = self(s)->inner.schema(out);
    return r ? 0 : self(s)->failed(std::move(r.error()));
  }
  static int get_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* w = self(s);
    if (w->stop.stop_requested())
      return w->failed(TavroError::QueryEngine{
          std::make_shared<EngineError>("INTERRUPT", "the statement was cancelled")});
    auto r = w->inner.next(out);
    if (!r) return w->failed(std::move(r.error()));
    if (!out->release || !w->progress) return 0;
    if (!w->schema) {
      ArrowSchema c;
      if (auto st = w->inner.schema(&c); !st) return w->failed(std::move(st.error()));
      auto imported = arrow::import_schema(&c);
      if (!imported) return w->failed(std::move(imported.error()));
      w->schema = std::move(*imported);
    }
    auto batch = arrow::import_record_batch(out, w->schema);
    if (!batch) return w->failed(std::move(batch.error()));
    w->progress->add(batch->num_rows(), batch->byte_size());
    if (auto st = arrow::export_record_batch(*batch, out); !st)
      return w->failed(std::move(st.error()));
    return 0;
  }
  static const char* get_last_error(ArrowArrayStream* s) { return self(s)->message.c_str(); }
  static void release(ArrowArrayStream* s) {
    if (!s->release) return;
    delete self(s);
    s->release = nullptr;
  }
};

struct PulledStream {
  arrow::SchemaPtr schema;
  BatchPull next;
  std::optional<TavroError> error;
  std::string message;

  static PulledStream* self(ArrowArrayStream* s) {
    return static_cast<PulledStream*>(s->private_data);
  }
  int failed(TavroError e) {
    error = std::move(e);
    message = error->display();
    return EIO;
  }
  static int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    auto st = arrow::export_schema(*self(s)->schema, out);
    return st ? 0 : self(s)->failed(std::move(st.error()));
  }
  static int get_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* p = self(s);
    auto batch = p->next();
    if (!batch) return p->failed(std::move(batch.error()));
    if (!*batch) {
      out->release = nullptr;
      return 0;
    }
    auto st = arrow::export_record_batch(**batch, out);
    return st ? 0 : p->failed(std::move(st.error()));
  }
  static const char* get_last_error(ArrowArrayStream* s) { return self(s)->message.c_str(); }
  static void release(ArrowArrayStream* s) {
    if (!s->release) return;
    delete self(s);
    s->release = nullptr;
  }
};

Result<void> stream_failure(ArrowArrayStream* s, int rc) {
  if (s->release == &QueryStream::release) {
    auto* qs = static_cast<QueryStream*>(s->private_data);
    if (qs->error) return fail(*qs->error);
  }
  if (s->release == &WatchedStream::release) {
    auto* w = static_cast<WatchedStream*>(s->private_data);
    if (w->error) return fail(*w->error);
  }
  if (s->release == &PulledStream::release) {
    auto* p = static_cast<PulledStream*>(s->private_data);
    if (p->error) return fail(*p->error);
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

ArrowStream watch_stream(ArrowStream stream, const RunOptions& options) {
  auto* w = new WatchedStream{std::move(stream), options.stop, options.progress, nullptr, {}, {}};
  ArrowArrayStream s{};
  s.get_schema = &WatchedStream::get_schema;
  s.get_next = &WatchedStream::get_next;
  s.get_last_error = &WatchedStream::get_last_error;
  s.release = &WatchedStream::release;
  s.private_data = w;
  return ArrowStream(s);
}

ArrowStream pulled_stream(arrow::SchemaPtr schema, BatchPull next) {
  ArrowArrayStream s{};
  s.get_schema = &PulledStream::get_schema;
  s.get_next = &PulledStream::get_next;
  s.get_last_error = &PulledStream::get_last_error;
  s.release = &PulledStream::release;
  s.private_data = new PulledStream{std::move(schema), std::move(next), std::nullopt, {}};
  return ArrowStream(s);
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
    // The engine's cache of file ranges keeps an entry, and the ranges it
    // read, for every path it ever opened, and never forgets one: every
    // result table (and every version of one) is a new object path, so a
    // server that creates and drops tables grew by about 10 MiB per thousand
    // tables and never gave it back. Without it a local read is served by
    // the page cache, and a remote one fetches its ranges again.
    config.SetOptionByName("enable_external_file_cache", duckdb::Value::BOOLEAN(false));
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
    duckdb::OptimizerExtension stops;
    stops.pre_optimize_function = &stop_if_asked;
    stops.optimize_function = &stop_if_asked;
    duckdb::DBConfig::GetConfig(*impl->db->instance)
        .optimizer_extensions.push_back(std::move(stops));
    log::debug(kTarget, "query engine opened",
               {{"version", library_version()}, {"source_id", library_source_id()}});
    return std::shared_ptr<Engine>(new Engine(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

PlanningStop::PlanningStop(duckdb::Connection& conn, const std::stop_token& stop)
    : saved_(planning_stop), on_stop_(stop, [&conn] { conn.Interrupt(); }) {
  planning_stop = &stop;
}

PlanningStop::~PlanningStop() {
  planning_stop = saved_;
}

TavroError cancelled_error() {
  // The engine's own words for an interrupted statement.
  return TavroError::QueryEngine{std::make_shared<EngineError>("INTERRUPT", "Interrupted!")};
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

Result<std::optional<ParsedText>> Connection::pass_gate(std::string_view sql) const {
  if (!gate_ && !road_) return std::optional<ParsedText>{};
  if (text_gate_) {
    if (auto st = text_gate_(sql); !st) return fail(std::move(st.error()));
  }
  auto text = parse_text(sql);
  if (!text) {
    if (gate_) return fail(std::move(text.error()));
    return std::optional<ParsedText>{};
  }
  if (gate_) {
    if (auto st = gate_(*text); !st) return fail(std::move(st.error()));
  }
  return std::optional<ParsedText>(std::move(*text));
}

std::optional<Result<RoadOutcome>> Connection::on_road(const std::optional<ParsedText>& text,
                                                       const arrow::RecordBatch* parameters,
                                                       const RunOptions& options) {
  if (!road_ || !text || !road_->claims(*text)) return std::nullopt;
  return road_->run(*this, *text, parameters, options);
}

Result<std::int64_t> StatementRoad::ingest(Connection&, const IngestRequest& request, ArrowStream,
                                           const RunOptions&) {
  return fail(TavroError::QueryEngine{std::make_shared<EngineError>(
      "Not implemented",
      fmt::format("this connection cannot write rows into table `{}`", request.table))});
}

Result<std::int64_t> Connection::ingest(const IngestRequest& request, ArrowStream rows,
                                        const RunOptions& options) {
  if (!road_) {
    return fail(TavroError::QueryEngine{std::make_shared<EngineError>(
        "Not implemented",
        "this session carries no result store: bulk ingest needs one installed")});
  }
  return road_->ingest(*this, request, std::move(rows), options);
}

Result<ArrowStream> Connection::stream_of(RoadOutcome outcome) {
  if (!outcome.schema && outcome.counted) {
    outcome.schema = arrow::schema({arrow::field("Count", arrow::int64(), false)});
    auto count = arrow::make_array<std::int64_t>(arrow::int64(), {outcome.changed});
    if (!count) return fail(count.error());
    auto row = arrow::RecordBatch::make(outcome.schema, {std::move(*count)});
    if (!row) return fail(row.error());
    outcome.rows.push_back(std::move(*row));
  }
  auto schema = outcome.schema ? outcome.schema : arrow::schema({});
  ArrowArrayStream out;
  if (auto st = arrow::export_stream(std::move(schema), std::move(outcome.rows), &out); !st)
    return fail(st.error());
  return ArrowStream(out);
}

Status Connection::execute(std::string_view sql) {
  auto text = pass_gate(sql);
  if (!text) return fail(std::move(text.error()));
  if (auto road = on_road(*text, nullptr, {})) {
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
  auto text = pass_gate(sql);
  if (!text) return fail(std::move(text.error()));
  if (auto road = on_road(*text, nullptr, {})) {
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

Status Connection::use_catalog(std::string_view catalog) {
  try {
    auto& context = *impl_->conn->context;
    context.RunFunctionInTransaction([&] {
      if (!duckdb::Catalog::GetCatalogEntry(context, std::string(catalog))) return;
      // The engine's own default stays in the search path after it, so
      // that names which are not the catalog's still resolve as before.
      auto& path = *duckdb::ClientData::Get(context).catalog_search_path;
      const std::string fallback = duckdb::DatabaseManager::GetDefaultDatabase(context);
      duckdb::vector<duckdb::CatalogSearchEntry> entries;
      entries.emplace_back(std::string(catalog), DEFAULT_SCHEMA);
      if (fallback != catalog) entries.emplace_back(fallback, DEFAULT_SCHEMA);
      path.Set(std::move(entries), duckdb::CatalogSetPathType::SET_SCHEMAS);
    });
    return {};
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
}

namespace {

// The rows behind a rows view: every scan exports them afresh, so the
// engine may bind and scan the view as often as a statement needs.
struct RowsSource {
  arrow::SchemaPtr schema;
  std::vector<arrow::RecordBatch> rows;
};

duckdb::unique_ptr<duckdb::ArrowArrayStreamWrapper> produce_rows(uintptr_t source,
                                                                 duckdb::ArrowStreamParameters&) {
  auto* s = reinterpret_cast<RowsSource*>(source);
  auto wrapper = duckdb::make_uniq<duckdb::ArrowArrayStreamWrapper>();
  wrapper->number_of_rows = -1;
  if (auto st = arrow::export_stream(s->schema, s->rows, &wrapper->arrow_array_stream); !st)
    throw duckdb::IOException("rows view: %s", st.error().display());
  return wrapper;
}

// The schema of a view's source (RowsSource or StreamSource).
template <typename Source>
void source_schema(ArrowArrayStream* source, ArrowSchema& out) {
  auto* s = reinterpret_cast<Source*>(source);
  if (!arrow::export_schema(*s->schema, &out)) out.release = nullptr;
}

// Rows read once: the first scan takes the stream.
struct StreamSource {
  arrow::SchemaPtr schema;
  std::mutex mutex;
  ArrowStream rows;
};

duckdb::unique_ptr<duckdb::ArrowArrayStreamWrapper> produce_stream(uintptr_t source,
                                                                   duckdb::ArrowStreamParameters&) {
  auto* s = reinterpret_cast<StreamSource*>(source);
  std::lock_guard lock(s->mutex);
  if (!s->rows.get()->release)
    throw duckdb::IOException("rows view: its rows were read already and cannot be read again");
  auto wrapper = duckdb::make_uniq<duckdb::ArrowArrayStreamWrapper>();
  wrapper->number_of_rows = -1;
  wrapper->arrow_array_stream = s->rows.release();
  return wrapper;
}

using ProduceScan = duckdb::unique_ptr<duckdb::ArrowArrayStreamWrapper> (*)(
    uintptr_t, duckdb::ArrowStreamParameters&);

// A temporary view `name` scanning `source` through the engine's Arrow scan.
template <typename Source>
Status create_scan_view(duckdb::Connection& conn, std::string_view name, Source* source,
                        ProduceScan produce) {
  try {
    conn.TableFunction(
            "arrow_scan_dumb",
            {duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(source)),
             duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(produce)),
             duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(&source_schema<Source>))})
        ->CreateView(std::string(name), true, true);
  } catch (const std::exception& e) {
    return fail(from_duckdb_exception(e));
  }
  return {};
}

}  // namespace

Status Connection::create_stream_view(std::string_view name, ArrowStream rows) {
  ArrowSchema c;
  if (auto st = rows.schema(&c); !st) return fail(std::move(st.error()));
  auto schema = arrow::import_schema(&c);
  if (!schema) return fail(std::move(schema.error()));
  auto source = std::make_shared<StreamSource>();
  source->schema = std::move(*schema);
  source->rows = std::move(rows);
  if (auto st = create_scan_view(*impl_->conn, name, source.get(), &produce_stream); !st) return st;
  views_.emplace_back(std::string(name), std::move(source));
  return {};
}

Status Connection::create_rows_view(std::string_view name, arrow::SchemaPtr schema,
                                    std::vector<arrow::RecordBatch> rows) {
  auto source = std::make_shared<RowsSource>(RowsSource{std::move(schema), std::move(rows)});
  if (auto st = create_scan_view(*impl_->conn, name, source.get(), &produce_rows); !st) return st;
  views_.emplace_back(std::string(name), std::move(source));
  return {};
}

void Connection::drop_rows_view(std::string_view name) {
  try {
    impl_->conn->Query(fmt::format("DROP VIEW IF EXISTS temp.main.{}",
                                   duckdb::KeywordHelper::WriteQuoted(std::string(name), '"')));
  } catch (const std::exception& e) {
    log::warn("tavro::engine", "a rows view was not dropped",
              {{"view", std::string(name)}, {"error", std::string(e.what())}});
  }
  std::erase_if(views_, [&](const auto& v) { return v.first == name; });
}

}  // namespace tavro::engine
