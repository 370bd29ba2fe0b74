#include "ai/pipeline/graph/graph_tables.h"

#include <fmt/format.h>

#include "db/source/source_registry.h"
#include "db/store/artifact/freshness.h"
#include "db/store/artifact/reusable_table.h"
#include "db/store/manifest/definition_hash.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::pipeline::graph {

Result<std::unique_ptr<db::QueryConnection>> connect_current(const GraphEnv& env) {
  return env.db_session->connect(db::current_tenant(env.db_session->binding()));
}

Result<std::string> first_source_table(const GraphEnv& env, std::string_view source_id) {
  return source::first_source_table(*env.db_session, source_id);
}

Result<store::InputAnchor> result_table_anchor(const store::ResultStore& store,
                                               const catalog::ResultTableRow& row) {
  auto current = store.load_current_manifest(row);
  if (!current) return fail(std::move(current.error()));
  return store::InputAnchor::result_digest(row.table_name, store::current_anchor_text(*current));
}

Result<std::optional<catalog::ResultTableRow>> find_reusable_output(
    const store::ResultStore& store, job::CachePolicy cache,
    const store::ProducingDescriptor& descriptor, const store::MaterializationEnv& env,
    const std::vector<store::InputAnchor>& anchors) {
  if (cache == job::CachePolicy::Bypass) return std::optional<catalog::ResultTableRow>{};
  auto digest = store::compute_definition_hash(descriptor, env);
  if (!digest) return fail(digest.error().to_tavro_error());
  return store::find_reusable_table(store.catalog(), store.registry(), *digest, anchors);
}

Result<std::unique_ptr<store::BuildingTable>> begin_graph_table(const GraphEnv& env,
                                                                store::NewResultTable request) {
  request.job = env.job;
  return env.store->begin_table(request);
}

Result<catalog::ResultTableRow> publish_graph_table(const GraphEnv& env,
                                                    std::unique_ptr<store::BuildingTable> table,
                                                    store::SinkShape shape,
                                                    engine::ArrowStream rows,
                                                    std::vector<store::InputAnchor> anchors,
                                                    store::ProducingDescriptor descriptor) {
  const store::ResultStore& store = *env.store;
  auto summary =
      store::ResultTableSink(std::move(shape), store, *table, std::move(rows)).finalize();
  if (!summary) return fail(std::move(summary.error()));
  if (env.ensure_not_cancelled)
    if (auto st = env.ensure_not_cancelled(); !st) {
      if (auto aborted = table->abort(); !aborted)
        log::warn("tavro_ai::graph", "a cancelled job's table was not aborted",
                  {{"table", table->table_name()}, {"error", aborted.error().display()}});
      return fail(std::move(st.error()));
    }
  return store.finish_table(
      std::move(table),
      store::FinishInputs{std::move(anchors), std::move(descriptor), std::move(summary->env)},
      static_cast<std::int64_t>(summary->rows));
}

Result<engine::ArrowStream> stream_of_batches(arrow::SchemaPtr schema,
                                              std::vector<arrow::RecordBatch> rows) {
  ArrowArrayStream s;
  if (auto st = arrow::export_stream(std::move(schema), std::move(rows), &s); !st)
    return fail(std::move(st.error()));
  return engine::ArrowStream(s);
}

}  // namespace tavro::pipeline::graph
