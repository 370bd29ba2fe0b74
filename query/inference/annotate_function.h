#pragma once

// `annotate(model, task, relation, key_column, content_column, ...)`: a
// model run over a table's rows from SQL, one output row per input row.
//
// Its binding checks the arguments, describes the model (on the binding
// thread itself, never by a hop to a pool that other binds could exhaust)
// and replaces the call by the internal rows function over the inner
// `SELECT key, content... FROM relation`, so the inner relation is bound on
// the caller's connection, under its tenant, like any table the client
// names. The relation must be a table of this database's catalogs (a
// result, mutable or source table): engine views, listings and settings
// are refused. Client SQL may call `annotate` but never the rows function.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ai/model/model_source.h"
#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/config/model_task.h"
#include "numerics/size_class.h"
#include "query/inference/inference_spec.h"

namespace tavro::inference {
class ModelCache;
}

namespace tavro::db {
struct QueryFunction;
}

namespace tavro::engine {
class Connection;
}

namespace tavro::query {

inline constexpr std::string_view kAnnotateFunction = "annotate";
inline constexpr std::string_view kAnnotateRowsFunction = "tavro_annotate_rows";

struct AnnotateSettings {
  // The session's cache, not kept alive by the functions.
  std::weak_ptr<inference::ModelCache> cache;
  numerics::ChunkBudget chunk{32, 16384};
  std::size_t partitions = 1;
  // The client gate the inner query passes, as the client's own text did.
  std::function<Status(std::string_view sql)> check_client_sql;
};

db::QueryFunction annotate_function(const AnnotateSettings& settings);
db::QueryFunction annotate_rows_function(const AnnotateSettings& settings);

// The specs of the model runs a statement's plan on `conn` holds (its
// annotate calls, as planning bound them): depth first, an operator before
// its children, children from first to last; and the tenant the statement
// runs for. Planning binds every call, so its refusals are the statement's.
struct StatementInference {
  std::vector<InferenceSpec> specs;
  std::optional<TenantId> tenant;
};
[[nodiscard]] Result<StatementInference> collect_inference_specs(engine::Connection& conn,
                                                                 std::string_view query);

}  // namespace tavro::query
