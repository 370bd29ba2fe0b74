#pragma once
// Internal to ai/pipeline/context: the steps of an assembly, shared by the
// one-target assembly and the materialisation, which computes the
// target-independent parts (the adjacency of a gather, the keys a split
// admits) once for all its targets instead of once per target.

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ai/pipeline/context/assembly.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/session/session.h"

namespace tavro::pipeline::context {

struct AssemblyShortcuts {
  // The gather's adjacency, built once; none: loaded for this assembly.
  const graph::Adjacency* adjacency = nullptr;
  // The source keys the split admits; none: scanned for this assembly.
  const std::unordered_set<std::string>* split_keys = nullptr;
  bool hydrate = true;
  // Unset: the keys alone; the caller aggregates (for many targets at once).
  bool aggregate = true;
};

[[nodiscard]] Result<std::unique_ptr<db::QueryConnection>> connect_current(const ContextEnv& env);

[[nodiscard]] Result<AssembledContext> assemble_with(const ContextEnv& env,
                                                     db::QueryConnection& conn,
                                                     const ContextSetRequest& request,
                                                     const catalog::ResultTableRow& embedding,
                                                     const AssemblyShortcuts& shortcuts);

// The source keys (as text) that satisfy the request's split, among
// `candidates` when given, else among every row of the source.
[[nodiscard]] Result<std::unordered_set<std::string>> split_key_set(
    const ContextEnv& env, db::QueryConnection& conn, const ContextSetRequest& request,
    const std::vector<std::string>* candidates);

// The hydrated rows of the keys, in key order (no keys: the scan still runs,
// and reports a value column the source lacks).
[[nodiscard]] Result<std::vector<arrow::RecordBatch>> hydrate_rows(
    const ContextEnv& env, db::QueryConnection& conn, const ContextSetRequest& request,
    const std::vector<std::string>& keys);

}  // namespace tavro::pipeline::context
