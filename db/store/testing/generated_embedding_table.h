#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/store/manifest/materialization_env.h"
#include "db/store/result_store.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::store::testing {

// The tenant's embedding table `name` of source `source` as one first
// build of `pairs` (row id, vector), as the generator writes one from the
// source's "body", keyed by `key_column` (none: its hits join no source
// row).
inline Status write_generated_embedding_table(ResultStore& store, std::optional<TenantId> tenant,
                                              const std::string& name, const std::string& source,
                                              std::optional<std::string> key_column,
                                              const std::vector<EmbeddingPair>& pairs) {
  const std::size_t width = pairs.front().second.size();
  db::TenantScope scope(tenant);
  NewResultTable table;
  table.table_name = name;
  table.source_id = source;
  table.key_column = std::move(key_column);
  table.model = "acme/encoder";
  table.dimensions = static_cast<std::int32_t>(width);
  FinishInputs finish{
      {InputAnchor{source, "v1", AnchorKind::SourceVersion}},
      ProducingDescriptor{ProducingDescriptor::Embedding{
          "acme/encoder", config::ModelTask::TextEmbedding, source, {"body"}, "id", width}},
      materialization_env_host()};
  if (auto written = store.write_table(table, width, pairs, std::move(finish)); !written)
    return fail(std::move(written.error()));
  return {};
}

}  // namespace tavro::store::testing
