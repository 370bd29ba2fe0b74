#pragma once

// The reconcile pass: the store's garbage collector and auditor for one
// result root. It lists the root once, settles or classifies building
// tables whose writers are gone, checks the ready tables, works out which
// objects the catalog still accounts for and reclaims (or, in a dry run,
// only reports) everything else that is older than the grace.
//
// Its safety against live writers rests on its order and its guards:
// - the listing is taken first, before any catalog read, so an object that
//   appears later is never judged against an older read of the catalog;
// - ready tables are read before building tables whose lease is held, so a
//   table that finishes between the two reads is seen in one of them;
// - objects of ready tables and of held building tables (and of versions
//   whose lease is held) are live; building tables with a free lease go
//   through recovery, which first claims the row;
// - nothing younger than the grace is deleted, and an apply pass needs a
//   grace of at least one lease duration;
// - objects under "models/" are the model-artifact phase's alone: an
//   artifact a model references is only verified, and a pass limited to
//   one tenant judges no other tenant's artifact directories.
//
// A ready table is failed only when its Parquet object is gone. A table
// that lost a sidecar (its materialization manifest, or a file of an index
// segment's bundle) is reported and kept: its objects stay live and it
// stays readable; deleting base data over a lost description would turn a
// small loss into a lost table.

#include <optional>
#include <string>

#include "db/catalog/backend/catalog_time.h"
#include "db/store/recovery/reconcile_report.h"
#include "db/store/result_store.h"

namespace tavro::store {

struct ReconcileRequestArgs {
  std::string scope;                   // copied into the report
  std::optional<std::string> segment;  // the tenant segment; none for all tenants
  catalog::Duration grace;
  bool apply = false;
};

[[nodiscard]] Result<ReconcileReport> reconcile_pass(const ResultStore& store,
                                                     const ReconcileRequestArgs& args);

// ResultStore::reconcile (the current tenant's objects, or the global ones
// without a tenant) and ResultStore::reconcile_all_tenants (every tenant,
// run unscoped) check the grace and run the pass.

}  // namespace tavro::store
