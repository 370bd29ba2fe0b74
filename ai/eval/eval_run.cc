#include "ai/eval/eval_run.h"

#include <utility>

#include <fmt/format.h>

#include "base/quoting.h"
#include "db/catalog/repo/eval_repo.h"
#include "db/catalog/repo/model_repo.h"
#include "db/catalog/tenant_catalog.h"
#include "db/session/session.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::eval {

namespace {

// The request's tenant comes from the scope the work runs in, never from
// a tenant bound to the process.
catalog::TenantCatalog request_catalog(const EvalContext& ctx) {
  return catalog::TenantCatalog(ctx.catalog, db::TenantBinding::make(std::nullopt));
}

Result<std::unique_ptr<db::QueryConnection>> golden_connection(const EvalContext& ctx) {
  auto conn = ctx.db_session->connect(ctx.tenant);
  if (!conn) return fail(std::move(conn.error()));
  if (auto st = (*conn)->engine_connection().use_catalog("tavro"); !st)
    return fail(std::move(st.error()));
  return conn;
}

}  // namespace

Result<std::vector<arrow::RecordBatch>> run_golden_statement(const EvalContext& ctx,
                                                             std::string_view sql) {
  auto conn = golden_connection(ctx);
  if (!conn) return fail(std::move(conn.error()));
  auto stream = (*conn)->query_arrow(sql);
  if (!stream) return fail(std::move(stream.error()));
  ArrowArrayStream c_stream = stream->release();
  auto contents = arrow::import_stream(&c_stream);
  if (!contents) return fail(std::move(contents.error()));
  return std::move(contents->batches);
}

Result<arrow::SchemaPtr> table_schema(const EvalContext& ctx, std::string_view table) {
  const auto sql = fmt::format("SELECT * FROM {} LIMIT 0", quote_dotted_name(table));
  auto batches = run_golden_statement(ctx, sql);
  if (!batches) return fail(std::move(batches.error()));
  if (!batches->empty()) return batches->front().schema();
  auto planned = [&]() -> Result<arrow::SchemaPtr> {
    auto conn = golden_connection(ctx);
    if (!conn) return fail(std::move(conn.error()));
    auto described = (*conn)->engine_connection().describe(sql);
    if (!described) return fail(std::move(described.error()));
    return described->result_schema;
  }();
  if (!planned)
    return fail(eval_error(
        fmt::format("Failed to get schema for '{}': {}", table, planned.error().display())));
  return planned;
}

Result<std::string> registered_model_id(const EvalContext& ctx, std::string_view reference) {
  db::TenantScope scope(ctx.tenant);
  auto row = catalog::ModelRepo(request_catalog(ctx)).get_model(reference);
  if (!row) return fail(std::move(row.error()));
  if (!*row)
    return fail(eval_error(fmt::format("Model '{}' not registered in catalog", reference)));
  return std::move((*row)->model_id);
}

Status record_run(const EvalContext& ctx, const catalog::EvalRunRow& run,
                  const std::vector<catalog::EvalPerQueryRow>& rows) {
  db::TenantScope scope(ctx.tenant);
  return catalog::EvalRepo(request_catalog(ctx)).insert_run_with_per_query(run, rows);
}

}  // namespace tavro::eval
