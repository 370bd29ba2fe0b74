#include "db/store/statement/row_ingest.h"
#include "base/engine_bridge.h"

#include <fmt/format.h>

#include "db/catalog/repo/result_repo.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/statement/statement_road.h"
#include "platform/engine/statement_shape.h"
#include "platform/telemetry/log.h"

namespace tavro::store {
namespace {

constexpr std::string_view kTarget = "store/ingest";
constexpr std::string_view kRowsView = "_tavro_rows";

TavroError engine_error(const char* type, std::string text) {
  return TavroError::QueryEngine{own_engine_error(type, std::move(text))};
}

// A connection of the store's own on which the rows are the view
// kRowsView. It is not a client connection: what runs on it is SQL of
// ours, over the rows alone.
Result<std::unique_ptr<engine::Connection>> rows_connection(engine::Connection& caller,
                                                            arrow::SchemaPtr schema,
                                                            std::vector<arrow::RecordBatch> rows) {
  auto conn = caller.engine().connect();
  if (!conn) return fail(std::move(conn.error()));
  if (auto st = (*conn)->create_rows_view(kRowsView, std::move(schema), std::move(rows)); !st)
    return fail(std::move(st.error()));
  return std::move(*conn);
}

// As rows_connection, over rows read once as the view is scanned.
Result<std::unique_ptr<engine::Connection>> stream_connection(engine::Connection& caller,
                                                              engine::ArrowStream rows) {
  auto conn = caller.engine().connect();
  if (!conn) return fail(std::move(conn.error()));
  if (auto st = (*conn)->create_stream_view(kRowsView, std::move(rows)); !st)
    return fail(std::move(st.error()));
  return std::move(*conn);
}

Result<arrow::SchemaPtr> schema_of(engine::ArrowStream& rows) {
  ArrowSchema c;
  if (auto st = rows.schema(&c); !st) return fail(std::move(st.error()));
  return arrow::import_schema(&c);
}

}  // namespace

Result<std::int64_t> ingest_rows(const ResultStore& store, engine::Connection& conn,
                                 const engine::IngestRequest& request, engine::ArrowStream rows,
                                 const engine::RunOptions& options) {
  using engine::IngestRequest;
  const std::string& name = request.table;
  auto existing = catalog::ResultRepo(store.catalog()).find_table(name);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing && request.if_exists == IngestRequest::IfExists::Fail)
    return fail(engine_error("Catalog", fmt::format("result table '{}' already exists", name)));
  if (!*existing && request.if_missing == IngestRequest::IfMissing::Fail)
    return fail(TavroError::NotFound{{NotFoundTarget::ResultTable{std::string(name)}}});
  auto schema = schema_of(rows);
  if (!schema) return fail(std::move(schema.error()));
  log::info(kTarget, "ingest: writing rows as they arrive",
            {{"table", name},
             {"mode", !*existing                                             ? "create"
                      : request.if_exists == IngestRequest::IfExists::Append ? "append"
                                                                             : "replace"}});
  // Stop requests and progress are seen batch by batch as the rows come.
  auto watched = engine::watch_stream(std::move(rows), options);

  if (*existing && request.if_exists == IngestRequest::IfExists::Append) {
    // The rows go in by column name, each cast to its table column's type.
    InsertRows insert;
    insert.name = name;
    insert.rows_query = fmt::format("SELECT * FROM {}", kRowsView);
    for (const auto& f : (*schema)->fields()) insert.columns.push_back(f->name());
    auto holder = stream_connection(conn, std::move(watched));
    if (!holder) return fail(std::move(holder.error()));
    auto appended = insert_rows(store, conn, insert, holder->get(), RowsRead::Once);
    if (appended)
      log::info(kTarget, "ingest: rows written", {{"table", name}, {"rows", *appended}});
    return appended;
  }

  // A new table, or a replacement that takes the name over once whole.
  std::optional<std::string> replaces;
  if (*existing) replaces = name;
  auto open_rows = [&]() -> Result<engine::ArrowStream> {
    if (!watched.get()->release)
      return fail(TavroError::other("the ingest's rows were read already"));
    return std::move(watched);
  };
  auto finish = [&] {
    ProducingDescriptor descriptor;
    descriptor.value = ProducingDescriptor::Statement{fmt::format("INGEST INTO {}", name)};
    return FinishInputs{{}, descriptor, materialization_env_host()};
  };
  auto built = build_table(store, name, std::move(replaces), name, open_rows, finish);
  if (!built) return fail(std::move(built.error()));
  log::info(kTarget, "ingest: rows written", {{"table", name}, {"rows", built->row_count}});
  return built->row_count;
}

Result<std::int64_t> insert_parameter_rows(const ResultStore& store, engine::Connection& conn,
                                           const InsertRows& statement,
                                           const arrow::RecordBatch& parameters) {
  auto rows_query = engine::parameters_as_columns(statement.rows_query, kRowsView);
  if (!rows_query) return fail(std::move(rows_query.error()));
  // Parameter k is column _p<k> of the view.
  std::vector<arrow::FieldPtr> fields;
  for (std::size_t i = 0; i < parameters.num_columns(); ++i) {
    const auto& f = parameters.schema()->field(i);
    fields.push_back(arrow::field(fmt::format("_p{}", i + 1), f->type(), f->nullable()));
  }
  auto schema = arrow::schema(std::move(fields));
  auto batch = arrow::RecordBatch::make(schema, parameters.columns(), parameters.num_rows());
  if (!batch) return fail(std::move(batch.error()));
  auto holder = rows_connection(conn, schema, {std::move(*batch)});
  if (!holder) return fail(std::move(holder.error()));
  InsertRows insert = statement;
  insert.rows_query = std::move(*rows_query);
  return insert_rows(store, conn, insert, holder->get());
}

}  // namespace tavro::store
