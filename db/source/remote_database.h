#pragma once

// Internal to db/source: connections to a source's remote database
// (Postgres through libpq, MySQL through MariaDB Connector/C), both driven
// by the libraries' non-blocking calls. Every wait for the remote is a
// poll of its socket in short slices that also asks whether the statement
// was interrupted, so an interrupt ends a remote read within a slice.
//
// A pool keeps idle connections of one source; a connection that was left
// in the middle of a result is closed, never given back.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/source/remote_params.h"

namespace tavro::source {

enum class RemoteDialect : std::uint8_t { Postgres, Mysql };

// True when the statement waiting on the remote was interrupted.
using Interrupted = std::function<bool()>;

// Which comparisons with a constant the remote answers exactly as the
// engine would: none, equality only (texts under a deterministic
// collation), or every comparison (numbers, dates).
enum class PushKind : std::uint8_t { None, Equality, Order };

// How a column's texts become engine values.
enum class ValueForm : std::uint8_t {
  // The engine reads the text as the column's type.
  Text,
  // Postgres bytea in hexadecimal ("\x0102").
  PostgresHex,
  // The bytes as they came.
  Raw,
};

struct RemoteColumn {
  std::string name;
  // The engine's type name.
  std::string type;
  PushKind push = PushKind::None;
  ValueForm form = ValueForm::Text;
  // Postgres: the value is compared through a text cast as the engine's
  // CAST(... AS VARCHAR) would give it (integers, uuids).
  bool text_cast_pushable = false;
};

// One statement for the remote: the SQL in its dialect and, for Postgres,
// its parameters ($1, $2, ...) as texts.
struct RemoteQuery {
  std::string sql;
  std::vector<std::string> params;
};

// The rows of one query, one at a time; the connection serves nothing else
// until the rows are finished or dropped.
class RemoteRows {
 public:
  virtual ~RemoteRows() = default;
  // The next row; false after the last.
  [[nodiscard]] virtual Result<bool> next() = 0;
  virtual bool is_null(std::size_t column) const = 0;
  virtual std::string_view value(std::size_t column) const = 0;
  // The bytes received so far.
  virtual std::uint64_t bytes_read() const = 0;
  // Whether the result was read to its end (the connection may be reused).
  virtual bool finished() const = 0;
};

class RemoteConnection {
 public:
  virtual ~RemoteConnection() = default;
  // The tables (and views) of the schema (Postgres) or database (MySQL).
  [[nodiscard]] virtual Result<std::vector<std::string>> list_tables(
      std::string_view schema, const Interrupted& interrupted) = 0;
  [[nodiscard]] virtual Result<std::vector<RemoteColumn>> describe(
      std::string_view schema, std::string_view table, const Interrupted& interrupted) = 0;
  // The rows borrow the connection: they are dropped before it.
  [[nodiscard]] virtual Result<std::unique_ptr<RemoteRows>> query(
      const RemoteQuery& query, const Interrupted& interrupted) = 0;
};

class RemotePool : public std::enable_shared_from_this<RemotePool> {
 public:
  // Opens no connection yet; the first connect does.
  static std::shared_ptr<RemotePool> make(RemoteDialect dialect, ConnectionParams params);
  RemoteDialect dialect() const { return dialect_; }
  // An idle connection, else a new one.
  [[nodiscard]] Result<std::unique_ptr<RemoteConnection>> connect(const Interrupted& interrupted);
  // Keeps the connection for the next connect.
  void give_back(std::unique_ptr<RemoteConnection> connection);

 private:
  RemotePool(RemoteDialect dialect, ConnectionParams params)
      : dialect_(dialect), params_(std::move(params)) {}
  RemoteDialect dialect_;
  ConnectionParams params_;
  std::mutex mu_;
  std::vector<std::unique_ptr<RemoteConnection>> idle_;
};

// One remote table as the engine reads it.
struct RemoteTable {
  std::string source_id;
  std::shared_ptr<RemotePool> pool;
  std::string schema;
  std::string table;
  std::vector<RemoteColumn> columns;
};

// Waits until the socket is ready for `events` (poll's), the deadline
// passes or the statement is interrupted.
[[nodiscard]] Status wait_for_socket(int fd, short events,
                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                     const Interrupted& interrupted);

// The opened connections of each database (postgres_remote.cc,
// mysql_remote.cc).
[[nodiscard]] Result<std::unique_ptr<RemoteConnection>> open_postgres_connection(
    const ConnectionParams& params, const Interrupted& interrupted);
[[nodiscard]] Result<std::unique_ptr<RemoteConnection>> open_mysql_connection(
    const ConnectionParams& params, const Interrupted& interrupted);

}  // namespace tavro::source
