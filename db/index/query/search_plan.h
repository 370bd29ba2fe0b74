#pragma once

// A client's search as an executable plan of the engine: the search's hits
// (the vector leg, or a lexical hit table) joined back to the source rows
// they came from by the embedding table's key column, ordered by score,
// and labelled with the evidence channel that retrieved them. Executing it
// merges the evidence columns into the result (evidence_merge.h).
//
// The filter a client sends becomes the search's admitted rows
// (admitted_keys.h) before anything is planned; no client text ever
// becomes part of the plan. The plan runs on a connection of its own for
// the request's tenant, so the source rows it reads are the tenant's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/index/admitted_keys.h"
#include "db/index/evidence/evidence_merge.h"
#include "db/index/table_search.h"
#include "platform/arrow/arrow.h"

namespace tavro::db {
class Session;
}

namespace tavro::index {

// The engine's plan, opaque outside the search planner.
class PlannedQuery;

struct SearchPlan {
  // The retrieving evidence channels ("vector", "bm25").
  std::vector<std::string> channels;
  std::shared_ptr<db::Session> session;
  std::shared_ptr<const PlannedQuery> plan;
  bool inference_annotation = false;
};

// Finds the source table of an embedding table (the sources subsystem's
// resolver).
using SourceResolver = std::function<Result<SourceTable>(const catalog::ResultTableRow&)>;

struct VectorSearchRequest {
  std::shared_ptr<db::Session> session;
  std::shared_ptr<const store::ResultStore> store;
  std::optional<TenantId> tenant;
  std::string source_id;
  // The embedding table; none: the source's newest ready one.
  std::optional<std::string> table;
  // Finite components (checked by the caller).
  std::vector<float> query;
  std::uint64_t k = 0;
  std::optional<std::string> filter;
  IndexChoice choice;
  std::shared_ptr<const SearchPlacement> placement;
  SourceResolver resolve_source;
  // The columns the caller keeps of the answer (select_columns on the
  // plan); empty: every column. Of the source, only these are read.
  std::vector<std::string> select{};
};

[[nodiscard]] Result<SearchPlan> plan_vector_search(const VectorSearchRequest& request);

// The hits of a lexical search (`_row_id`, `_source_id`, `bm25_score`,
// `bm25_rank`) joined to the source rows like a vector search's, ordered
// by `bm25_rank`, retrieved by the `bm25` channel: of the source, only the
// rows of the hits' keys are read, and with `select` only its columns.
// Without a key column on the lexical table, or without a source, the bare
// hits.
[[nodiscard]] Result<SearchPlan> plan_lexical_hits(std::shared_ptr<db::Session> session,
                                                   std::optional<TenantId> tenant,
                                                   const catalog::ResultTableRow& lexical_table,
                                                   const std::optional<SourceTable>& source,
                                                   arrow::SchemaPtr schema,
                                                   std::vector<arrow::RecordBatch> hits,
                                                   const std::vector<std::string>& select = {});

// A hybrid search of one source: the vector hits of the request and the
// lexical hits (of a lexical table of the same source), one row per row id
// with both legs' score columns (null where a leg did not find the row),
// joined to the source rows like a vector search's, ordered by similarity
// and then by lexical rank (nulls last), retrieved by `vector` and `bm25`;
// the source is read as plan_vector_search reads it.
[[nodiscard]] Result<SearchPlan> plan_hybrid_search(const VectorSearchRequest& request,
                                                    const catalog::ResultTableRow& lexical_table,
                                                    arrow::SchemaPtr schema,
                                                    std::vector<arrow::RecordBatch> hits);

// The plan's columns, exactly these in this order; all with an empty list.
[[nodiscard]] Result<SearchPlan> select_columns(SearchPlan plan,
                                                const std::vector<std::string>& names);
// The plan without every column of that name.
[[nodiscard]] Result<SearchPlan> drop_column(SearchPlan plan, const std::string& name);
// The plan's output columns, by name, as the engine reports them.
[[nodiscard]] Result<std::vector<std::string>> plan_columns(const SearchPlan& plan);

// Runs the plan and merges the evidence of its channels into every batch.
[[nodiscard]] Result<std::vector<arrow::RecordBatch>> execute_search_plan(
    const SearchPlan& plan, const ChannelLookup& lookup);

// An engine error with the label in front, unless it carries an error of
// the system's own, which is returned unchanged.
TavroError engine_error_with_context(std::string_view label, TavroError error);

// A batch's column as Utf8 (other types cast); Schema errors naming the
// table and column otherwise.
[[nodiscard]] Result<arrow::Array> string_column(const arrow::RecordBatch& batch,
                                                 const std::string& column,
                                                 const std::string& table);

}  // namespace tavro::index
