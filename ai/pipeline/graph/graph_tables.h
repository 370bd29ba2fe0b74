#pragma once
// Internal to ai/pipeline/graph: what every graph pipeline does around its
// computation: connect for the current tenant, pin a result-table input,
// look for an earlier identical result, and publish a table begun under the
// job's attempt.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ai/job/spec_values.h"
#include "ai/pipeline/graph/graph_env.h"
#include "db/store/write/result_table_sink.h"
#include "platform/engine/engine.h"

namespace tavro::pipeline::graph {

// A connection of the system's own for the tenant current now.
[[nodiscard]] Result<std::unique_ptr<db::QueryConnection>> connect_current(const GraphEnv& env);

// The name of a registered source's first table, the one its SQL reads.
[[nodiscard]] Result<std::string> first_source_table(const GraphEnv& env,
                                                     std::string_view source_id);

// The result_digest anchor of a ready table: its current content identity.
[[nodiscard]] Result<store::InputAnchor> result_table_anchor(const store::ResultStore& store,
                                                             const catalog::ResultTableRow& row);

// With `use`, a ready table of the same definition over the same inputs;
// with `bypass`, none without looking.
[[nodiscard]] Result<std::optional<catalog::ResultTableRow>> find_reusable_output(
    const store::ResultStore& store, job::CachePolicy cache,
    const store::ProducingDescriptor& descriptor, const store::MaterializationEnv& env,
    const std::vector<store::InputAnchor>& anchors);

// Begins the table under the job's attempt (when there is one).
[[nodiscard]] Result<std::unique_ptr<store::BuildingTable>> begin_graph_table(
    const GraphEnv& env, store::NewResultTable request);

// Streams the rows into the begun table and publishes it; a job cancelled
// meanwhile gets its table aborted instead. Any failure leaves no ready
// table.
[[nodiscard]] Result<catalog::ResultTableRow> publish_graph_table(
    const GraphEnv& env, std::unique_ptr<store::BuildingTable> table, store::SinkShape shape,
    engine::ArrowStream rows, std::vector<store::InputAnchor> anchors,
    store::ProducingDescriptor descriptor);

// The rows as a stream of one schema.
[[nodiscard]] Result<engine::ArrowStream> stream_of_batches(arrow::SchemaPtr schema,
                                                            std::vector<arrow::RecordBatch> rows);

}  // namespace tavro::pipeline::graph
