#pragma once

// Start-up recovery: settling what writers that died left behind before the
// store's tables are registered. A building table whose lease ran out is
// promoted when its objects are whole (Parquet readable, materialization
// sidecar present) and failed and reaped otherwise; a replacement build is
// never promoted. The takeover is one compare-and-set that needs the row
// still building with a free lease and writes a fresh claimer id, so of two
// instances recovering at once exactly one wins, and a writer that only
// stalled can never pass a guard under the claimer's id. An embedding
// table's segments are purged (the dead writer's may be half written) and
// its index rebuilt from the Parquet object as one segment; the keys the
// purge deleted are excluded from a reconcile pass, neither credited nor
// swept again. Building versions are settled next (version_recovery.h).
//
// Ready tables are checked for the objects a reader needs. A table whose
// current version lost its manifest goes back to the version it was built
// on. A table that lost only its materialization sidecar keeps its data and
// stays readable: the sidecar describes the table, it is not the table, so
// its absence is reported and nothing is deleted; deleting base data over
// it would turn a lost small object into a lost table.
//
// Everything here runs unscoped (every tenant) and on the calling thread.

#include <chrono>
#include <functional>
#include <variant>

#include "db/catalog/repo/result_table_row.h"
#include "db/store/manifest/object_keys.h"
#include "db/store/result_store.h"

namespace tavro::store {

// What recovering one building row did: left it (someone else moved it on,
// or only failed it), reaped it (keys deleted), or ran the promote path to
// its end (keys its segment purge deleted; neither credited nor swept again).
struct BuildingRecoveryOutcome {
  struct Nothing {};
  struct Deleted {
    KeySet keys;
  };
  struct Excluded {
    KeySet keys;
  };
  std::variant<Nothing, Deleted, Excluded> value;
};

// The row must be building with a free lease when listed; the guards
// re-check it. Lost rows are logged and skipped, never errors.
[[nodiscard]] Result<BuildingRecoveryOutcome> recover_building_table(const ResultStore& store,
                                                                     catalog::ResultTableRow row);

// Failed rows of tables a job wrote (a job's partial result names them)
// are removed once no object of theirs is left: their names are the jobs'
// own, which nobody builds again, and no listing shows a failed row.
[[nodiscard]] Status remove_failed_job_tables(const ResultStore& store);

// The ready-table sweep.
[[nodiscard]] Status recover_ready_tables(const ResultStore& store);

// How often start-up recovery is tried again after a transient error (a
// catalog connection or object-store request that failed on its way).
struct StartupRetry {
  int attempts = 5;
  std::chrono::milliseconds first_delay{200};  // doubled after every try
};

// A catalog that was unavailable or asked for a retry, or an object-store
// request that failed on its way.
bool is_transient(const TavroError& e);

// Runs the step again while it fails with a transient error. One that
// outlasts the attempts is logged and taken as success: what recovery did
// not reach waits for the next start or for reconcile, and the open goes
// on. Any other error is returned at once.
[[nodiscard]] Status retry_startup_step(const std::function<Status()>& step,
                                        const StartupRetry& policy);

// Building tables, oldest first, then building versions, then ready tables;
// the first error ends a try. Runs unscoped whatever the caller's scope.
[[nodiscard]] Status recover_at_startup(const ResultStore& store, const StartupRetry& retry = {});

}  // namespace tavro::store
