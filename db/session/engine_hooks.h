#pragma once

// The session's rules inside the query engine (internal to db/session). The
// implementation and the client gate's are the files of this folder that
// include DuckDB.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/session/local_functions.h"
#include "db/session/mutable_tables.h"
#include "db/session/source_catalogs.h"
#include "db/tenancy/tenant_scope.h"

namespace duckdb {
class ClientContext;
}

namespace tavro::engine {
class Engine;
class Connection;
}  // namespace tavro::engine

namespace tavro::db {

struct QueryFunction;

// Runs `work` against the engine; an exception the engine throws comes back
// as the error it stands for.
Status guarded(const std::function<void()>& work);

// Installs, on a database no connection has been opened on yet:
// - the tenant rule: before the engine's optimizers run, a filter on the
//   tenant column above every table scan of the statement;
// - its guard: every connection carries a tenancy state that refuses to
//   prepare a statement the rule did not see (the optimizer can be switched
//   off, which skips the rule), and replans prepared statements at every
//   execution so they run for the tenant current then;
// - the local-function rule (consulted by source federation);
// - no replacement scans: a table name the catalog does not know ('x.csv')
//   is an error, never a read of the file it names.
//   `client_functions` are the functions the system registered that client
//   SQL may call (see client_gate.h); `plan_functions` those a client's
//   plan may hold although client SQL may not name them (what a client
//   function's call is replaced by);
// - the catalog listings (duckdb_tables, duckdb_views and the
//   information_schema views over them) name only the mutable tables
//   visible to the statement's tenant, and no listing names a source
//   catalog the tenant may not see;
// - client plans may hold the table functions the sources expand into.
[[nodiscard]] Status install_session_hooks(engine::Engine& engine,
                                           std::shared_ptr<SourceTenantColumns> source_columns,
                                           std::shared_ptr<LocalFunctionSet> functions,
                                           std::shared_ptr<LocalFunctionSet> client_functions,
                                           std::shared_ptr<LocalFunctionSet> plan_functions,
                                           std::shared_ptr<MutableTables> mutable_tables,
                                           std::shared_ptr<SourceCatalogSlot> sources);

// The tenancy the tenant rule applies to a statement planned now on this
// context: unscoped work, else the task's scope, else the connection's own
// binding (none: no tenant).
MutableScanTenancy statement_tenancy(duckdb::ClientContext& context);

// Gives a connection its own binding.
[[nodiscard]] Status bind_connection(engine::Connection& conn,
                                     std::shared_ptr<TenantBinding> binding);

// Marks a connection as one that runs client SQL: besides the gate in front
// of it (client_gate.h), the engine itself refuses to prepare anything but a
// query on it, should a text ever reach it around the gate.
[[nodiscard]] Status mark_client_connection(engine::Connection& conn);

// Lets the engine touch local files only inside these directories, and shuts
// every other door to the host's files.
[[nodiscard]] Status confine_local_files(engine::Connection& conn,
                                         const std::vector<std::string>& directories);

// Locks the engine's configuration: no SET or RESET on any connection
// changes a setting afterwards. The last step of configuring the engine.
[[nodiscard]] Status lock_engine_configuration(engine::Connection& conn);

// The name a scalar or aggregate function is called by; nothing for a table
// function.
std::optional<std::string> local_function_name(const QueryFunction& function);

// Registers one function with the engine; the engine's refusal is returned.
[[nodiscard]] Status register_engine_function(engine::Engine& engine,
                                              const QueryFunction& function);

// Whether the optimized plan of a statement calls a function of the set.
[[nodiscard]] Result<bool> statement_calls_local_function(engine::Connection& conn,
                                                          std::string_view sql,
                                                          const LocalFunctionSet& functions);

}  // namespace tavro::db
