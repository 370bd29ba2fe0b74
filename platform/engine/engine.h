#pragma once

// The query engine of the process: one DuckDB database, connections on it,
// and queries whose results stream out as Arrow C streams. This header does
// not include DuckDB; code that needs DuckDB's own API includes
// "platform/engine/duckdb_access.h" in as few translation units as possible.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "platform/arrow/arrow.h"
#include "platform/arrow/c_abi.h"
#include "platform/engine/statement_shape.h"
#include "platform/telemetry/statement_watch.h"

namespace tavro::engine {

struct EngineOptions {
  // Database file; empty for an in-memory database.
  std::string path;
  // Memory the engine may use before spilling or failing; nullopt keeps the
  // engine's default.
  std::optional<std::uint64_t> memory_limit_bytes;
  // Worker threads; nullopt keeps the engine's default (all cores).
  std::optional<std::uint32_t> threads;
  // Where the engine spills; empty keeps the engine's default.
  std::string temp_directory;
};

class Connection;

// An owned Arrow C stream; releases the stream when destroyed.
class ArrowStream {
 public:
  ArrowStream() { stream_.release = nullptr; }
  explicit ArrowStream(ArrowArrayStream stream) : stream_(stream) {}
  ArrowStream(ArrowStream&& other) noexcept : stream_(other.stream_) {
    other.stream_.release = nullptr;
  }
  ArrowStream& operator=(ArrowStream&& other) noexcept;
  ArrowStream(const ArrowStream&) = delete;
  ArrowStream& operator=(const ArrowStream&) = delete;
  ~ArrowStream() { reset(); }

  ArrowArrayStream* get() { return &stream_; }
  // Hands the stream over to a consumer that will release it.
  ArrowArrayStream release() {
    ArrowArrayStream s = stream_;
    stream_.release = nullptr;
    return s;
  }
  void reset();

  // The schema of the stream.
  [[nodiscard]] Result<void> schema(ArrowSchema* out);
  // The next batch; out->release == nullptr at the end of the stream. A failure
  // inside the engine comes back as the TavroError it stands for.
  [[nodiscard]] Result<void> next(ArrowArray* out);

 private:
  ArrowArrayStream stream_;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Opens the database with extension auto-install and auto-load off (they
  // would download code) and checks that the engine library and the headers
  // we were compiled against come from the same source commit.
  [[nodiscard]] static Result<std::shared_ptr<Engine>> open(const EngineOptions& options);
  ~Engine();

  [[nodiscard]] Result<std::unique_ptr<Connection>> connect();

  // The engine library's version and source id, e.g. "v1.4.4", "6ddac802ff".
  static std::string library_version();
  static std::string library_source_id();
  // The source id of the headers this program was compiled against.
  static std::string_view header_source_id();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks library against headers; a mismatch is a start-up error.
[[nodiscard]] Status check_source_id(std::string_view library_id, std::string_view header_id);

// What a statement returns and takes, found without running it.
struct StatementDescription {
  // The columns the statement returns.
  arrow::SchemaPtr result_schema;
  // One field per parameter, in order ("$1" / "?" first). Fields whose type
  // the engine cannot infer have the Null type.
  arrow::SchemaPtr parameter_schema;
  // False for statements that return a count of changed rows or nothing.
  bool returns_rows = true;
};

// How a statement's result is computed and streamed.
struct RunOptions {
  // Rows per batch for a result of this Arrow schema; unset: 65536.
  std::function<std::uint64_t(const ArrowSchema&)> batch_rows_for;
  // A stop request interrupts the statement, also while it computes before
  // its first row exists (an aggregate, sort or join produces nothing until
  // it is done); the run then fails with the engine's interrupt error.
  std::stop_token stop;
  // Rows and bytes the statement has moved, for the progress lines of a
  // watched statement; may be null.
  std::shared_ptr<log::StatementProgress> progress;
};

// Where a partitioned run hands its Arrow batches: called from the engine's
// worker threads side by side, each with batches of its own.
class BatchOutlet {
 public:
  enum class Offer { Taken, Full, Closed };
  virtual ~BatchOutlet() = default;
  // Takes the batch (Taken) unless there is no room for it now (Full) or
  // nobody will read what the run produces (Closed: the run stops). On Full
  // with a `wake`, the outlet keeps it and calls it once, when room is made
  // or the outlet closes; without one it keeps nothing.
  virtual Offer offer(arrow::RecordBatch& batch, std::function<void()> wake) = 0;
  // Takes a worker thread's last batch whatever the room, so the end of a
  // run never waits on a reader: past the bound by one batch per thread at
  // most.
  virtual void put(arrow::RecordBatch batch) = 0;
};

// A query started into an outlet: its plan is made and the engine's worker
// threads are producing.
class PartitionedRun {
 public:
  struct Impl;
  explicit PartitionedRun(std::unique_ptr<Impl> impl);
  ~PartitionedRun();
  PartitionedRun(const PartitionedRun&) = delete;
  PartitionedRun& operator=(const PartitionedRun&) = delete;

  const arrow::SchemaPtr& schema() const;
  // Drives the query to its end on this thread; a stop interrupts it (the
  // run then fails with the engine's interrupt error). The connection that
  // started the run must outlive this call and run nothing else meanwhile.
  [[nodiscard]] Status execute(const std::stop_token& stop);

 private:
  std::unique_ptr<Impl> impl_;
};

// The stream checked for options.stop before each batch (a stop ends it
// with the engine's interrupt error), its rows and bytes counted into
// options.progress.
[[nodiscard]] ArrowStream watch_stream(ArrowStream stream, const RunOptions& options);

// Batches of `schema` made by `next` as the consumer reads them (nullopt at
// the end); a failure reaches the consumer as the TavroError it is.
using BatchPull = std::function<Result<std::optional<arrow::RecordBatch>>()>;
[[nodiscard]] ArrowStream pulled_stream(arrow::SchemaPtr schema, BatchPull next);

// Decides whether a statement text may run, on the text's one parse, before
// the engine binds or plans anything (see Connection::set_statement_gate).
using StatementGate = std::function<Status(ParsedText& text)>;
// Decides whether a statement text may be parsed at all (its size: the parse
// itself costs memory by the byte, outside the engine's memory limit).
using TextGate = std::function<Status(std::string_view sql)>;

// What a statement the road carried out gives back: rows (the lines of an
// EXPLAIN), or the count of rows it changed.
struct RoadOutcome {
  arrow::SchemaPtr schema;  // null: no rows
  std::vector<arrow::RecordBatch> rows;
  std::int64_t changed = 0;
  // A statement that changes rows (CREATE TABLE AS, INSERT, UPDATE,
  // DELETE) answers a query call with one row, "Count", as the engine's own
  // statements do.
  bool counted = false;
};

// Rows a client streams into a result table (Flight SQL bulk ingest). The
// rows come as a one-pass stream that yields each batch as the client's
// message arrives: they are written as they come, never held whole.
struct IngestRequest {
  enum class IfMissing { Create, Fail };
  enum class IfExists { Fail, Append, Replace };
  std::string table;
  IfMissing if_missing = IfMissing::Create;
  IfExists if_exists = IfExists::Fail;
};

// A road in front of the engine that carries out some statements itself
// (the result store's statements): a text it claims never reaches the
// engine, on any entry of the connection. It sees texts only after the
// connection's gate has passed them.
class StatementRoad {
 public:
  virtual ~StatementRoad() = default;
  // Whether the road carries out this text itself (a text that does not
  // parse never reaches the road: the engine reports the parse error).
  // Every call reads the text's one parse.
  virtual bool claims(const ParsedText& text) = 0;
  // What the statement returns, found without running it.
  [[nodiscard]] virtual Result<StatementDescription> describe(const ParsedText& text) = 0;
  // Runs the statement; `conn` runs whatever the statement reads, under
  // the connection's own tenant and gate. With `parameters`, each row of
  // the batch gives one set of parameter values: a statement that takes
  // them runs once for all rows. A stop request ends the statement at its
  // next batch.
  [[nodiscard]] virtual Result<RoadOutcome> run(Connection& conn, const ParsedText& text,
                                                const arrow::RecordBatch* parameters,
                                                const RunOptions& options) = 0;
  // Writes the stream's rows into a table as the request says; the rows
  // written. A stream that ends in an error (the client went away, a
  // malformed message) writes nothing.
  [[nodiscard]] virtual Result<std::int64_t> ingest(Connection& conn, const IngestRequest& request,
                                                    ArrowStream rows, const RunOptions& options);
};

class Connection {
 public:
  ~Connection();

  // Makes this a connection that runs SQL on behalf of a client: every text
  // given to execute, query_arrow, describe, run_statement or run_update
  // passes the gate first, and a refusal is the call's answer with nothing
  // sent to the engine. run_text_query and table_schema run texts of our
  // own (catalog listings; client values only as parameters) and are not
  // gated. Set once, before the connection is handed out.
  void set_statement_gate(StatementGate gate) { gate_ = std::move(gate); }
  // Checks each gated text before it is parsed. Set once, with the gate.
  void set_text_gate(TextGate gate) { text_gate_ = std::move(gate); }
  // Puts the road in front of every entry (after the gate). Set once,
  // before the connection is handed out.
  void set_statement_road(std::shared_ptr<StatementRoad> road) { road_ = std::move(road); }
  bool has_statement_road() const { return road_ != nullptr; }

  // Runs a statement, discarding any result.
  [[nodiscard]] Status execute(std::string_view sql);
  // Runs a query; its result streams out batch by batch as the consumer pulls.
  // batch_rows is the target number of rows per batch.
  [[nodiscard]] Result<ArrowStream> query_arrow(std::string_view sql,
                                                std::uint64_t batch_rows = 65536);
  // Stops the statement running on this connection (from any thread).
  void interrupt();

  // Prepares a statement to describe it; nothing runs. A stop request ends
  // the planning with the engine's interrupt error.
  [[nodiscard]] Result<StatementDescription> describe(std::string_view sql,
                                                      const std::stop_token& stop = {});
  // Runs a statement and streams its result. With `parameters`, row `row` of
  // that batch gives the values of the statement's parameters, column by
  // column; values the engine cannot hold are refused, never truncated.
  [[nodiscard]] Result<ArrowStream> run_statement(std::string_view sql,
                                                  const arrow::RecordBatch* parameters = nullptr,
                                                  std::int64_t row = 0,
                                                  const RunOptions& options = {});
  // Starts a large query whose rows may come out in any order so that its
  // batches go to the outlet as the engine's worker threads produce them,
  // side by side, never held whole. Nothing starts, and the answer is
  // nullopt, for a text the road claims, a statement that returns no rows,
  // a query whose result is ordered (ORDER BY at its top), or one the
  // planner expects to have fewer than min_rows rows: stream those with
  // run_statement. Parameters and options as for run_statement (the batch
  // size comes from options.batch_rows_for).
  [[nodiscard]] Result<std::optional<std::unique_ptr<PartitionedRun>>> start_partitioned(
      std::string_view sql, const arrow::RecordBatch* parameters, std::int64_t row,
      std::uint64_t min_rows, std::shared_ptr<BatchOutlet> outlet, const RunOptions& options = {});
  // Runs an update once per row of `parameters` (once without), in one
  // transaction; the number of rows changed, or -1 when the engine does not say.
  [[nodiscard]] Result<std::int64_t> run_update(std::string_view sql,
                                                const arrow::RecordBatch* parameters = nullptr,
                                                const RunOptions& options = {});
  // Hands rows to the connection's road to write into a table; refused on a
  // connection without one.
  [[nodiscard]] Result<std::int64_t> ingest(const IngestRequest& request, ArrowStream rows,
                                            const RunOptions& options = {});
  // Makes `catalog` (schema "main") where unqualified names resolve first
  // and what SHOW TABLES lists; names it does not hold resolve as before.
  // Without such a catalog attached nothing changes.
  [[nodiscard]] Status use_catalog(std::string_view catalog);
  // Names rows as a temporary view of this connection until
  // drop_rows_view. For SQL of the system's own over rows it holds: a
  // client connection's plans may not scan such a view.
  [[nodiscard]] Status create_rows_view(std::string_view name, arrow::SchemaPtr schema,
                                        std::vector<arrow::RecordBatch> rows);
  // As create_rows_view over rows read once, as a scan pulls them: the
  // view may be bound any number of times but scanned only once; a second
  // scan fails.
  [[nodiscard]] Status create_stream_view(std::string_view name, ArrowStream rows);
  void drop_rows_view(std::string_view name);
  // Runs a query whose parameters are all text (or NULL).
  [[nodiscard]] Result<ArrowStream> run_text_query(
      std::string_view sql, const std::vector<std::optional<std::string>>& params,
      const RunOptions& options = {});
  // The columns of a table or view.
  [[nodiscard]] Result<arrow::SchemaPtr> table_schema(std::string_view catalog,
                                                      std::string_view schema,
                                                      std::string_view table);

  struct Impl;
  Impl& impl() { return *impl_; }
  Engine& engine() { return *engine_; }

 private:
  friend class Engine;
  Connection(std::shared_ptr<Engine> engine, std::unique_ptr<Impl> impl);
  // The text parsed once and passed through the gate: nullopt when the
  // connection has neither gate nor road, or when only a road would read
  // a text that does not parse (the engine reports the parse error).
  [[nodiscard]] Result<std::optional<ParsedText>> pass_gate(std::string_view sql) const;

  // The road's answer when it claims the text; nullopt when the engine
  // runs it.
  [[nodiscard]] std::optional<Result<RoadOutcome>> on_road(const std::optional<ParsedText>& text,
                                                           const arrow::RecordBatch* parameters,
                                                           const RunOptions& options);
  [[nodiscard]] static Result<ArrowStream> stream_of(RoadOutcome outcome);

  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Impl> impl_;
  StatementGate gate_;
  TextGate text_gate_;
  std::shared_ptr<StatementRoad> road_;
  // The rows behind this connection's rows views, by view name.
  std::vector<std::pair<std::string, std::shared_ptr<void>>> views_;
};

}  // namespace tavro::engine
