#pragma once

// DuckDB's own API behind the engine wrapper, for the few translation units
// that register functions, catalogs, file systems or optimizer hooks. This
// header includes duckdb.hpp: keep it out of widely included headers.

#include <duckdb.hpp>
#include <duckdb/common/error_data.hpp>
#include <duckdb/main/client_context_state.hpp>

#include <functional>
#include <optional>
#include <stop_token>

#include "base/tenant_id.h"

#include "platform/engine/engine.h"

namespace tavro::engine {

struct Engine::Impl {
  std::unique_ptr<duckdb::DuckDB> db;
};

struct Connection::Impl {
  std::unique_ptr<duckdb::Connection> conn;
};

// The parser's statements of a ParsedText, in order.
struct ParsedText::Tree {
  duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> statements;
};

inline duckdb::DuckDB& duckdb_of(Engine& engine) {
  return *engine.impl().db;
}
inline duckdb::DatabaseInstance& instance_of(Engine& engine) {
  return *engine.impl().db->instance;
}
inline duckdb::Connection& duckdb_of(Connection& conn) {
  return *conn.impl().conn;
}

// The tenant a connection's statements run for, kept with the connection by
// the session's rules (under kConnectionTenancyKey in its registered state),
// for the scans of our catalogs that decide what a statement may see.
inline constexpr const char* kConnectionTenancyKey = "tavro_tenancy";
class ConnectionTenancy : public duckdb::ClientContextState {
 public:
  // The connection's own tenant now; none for a connection without one.
  virtual std::optional<TenantId> bound_tenant() const = 0;
};

// Registers an extension (functions, types) with the database.
template <typename T>
void load_extension(Engine& engine) {
  engine.impl().db->LoadStaticExtension<T>();
}

// A result obtained through DuckDB's own API (a prepared statement run with
// bound parameters, say) as an Arrow stream with query_arrow's behaviour.
[[nodiscard]] Result<ArrowStream> arrow_stream_of(duckdb::unique_ptr<duckdb::QueryResult> result,
                                                  std::uint64_t batch_rows);

// Raises a TavroError inside the engine (from a function, scan or file
// system); the statement fails and from_duckdb_error gives the error back.
[[noreturn]] void throw_tavro_error(TavroError error);

// While it lives, a stop request ends the statement this thread is
// planning on `conn` at the planner's next check (see Engine::open), where
// the engine itself would only notice it once the plan runs.
class PlanningStop {
 public:
  PlanningStop(duckdb::Connection& conn, const std::stop_token& stop);
  ~PlanningStop();
  PlanningStop(const PlanningStop&) = delete;
  PlanningStop& operator=(const PlanningStop&) = delete;

 private:
  const std::stop_token* saved_;
  std::stop_callback<std::function<void()>> on_stop_;
};

// What a statement stopped before it ran answers: the engine's interrupt.
TavroError cancelled_error();

// The TavroError an engine error stands for.
TavroError from_duckdb_error(const duckdb::ErrorData& error);
TavroError from_duckdb_exception(const std::exception& e);

}  // namespace tavro::engine
