// A model run over every row of a source: the source's rows are scanned
// for the request's tenant, each batch runs through the loaded model, and
// each output row keeps the row's key and whether the model could use it.

#include <fmt/format.h>

#include "ai/inference/model_cache.h"
#include "ai/inference/model_runner.h"
#include "ai/session/inference_session.h"
#include "base/quoting.h"

namespace tavro::ai {

namespace {

TavroError scan_failed(std::string_view source_id, const TavroError& error) {
  return TavroError::Source{std::string(source_id), fmt::format("Failed to scan source '{}': {}",
                                                                source_id, error.display())};
}

Result<arrow::Array> text_column(const std::vector<std::string>& values) {
  arrow::BinaryBuilder b(arrow::utf8());
  for (const auto& v : values) b.append(v);
  return b.finish();
}

// The output rows of one scanned batch.
Result<arrow::RecordBatch> output_batch(const arrow::RecordBatch& batch,
                                        const inference::BackendOutput& out,
                                        config::ModelTask task) {
  const auto rows = static_cast<std::size_t>(batch.num_rows());
  arrow::Array keys = batch.column(0);
  if (keys.type()->id() != arrow::TypeId::Utf8) {
    auto cast = arrow::cast(keys, arrow::utf8());
    if (!cast) return fail(std::move(cast.error()));
    keys = std::move(*cast);
  }
  std::vector<std::string> status(rows), values(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const bool ok = i < out.row_status.size() && out.row_status[i] != 0;
    status[i] = ok ? "ok" : "error";
    if (!out.string_outputs.empty() && i < out.string_outputs[0].size())
      values[i] = out.string_outputs[0][i];
  }
  arrow::BinaryBuilder ids(arrow::utf8());
  for (std::size_t i = 0; i < rows; ++i) {
    if (keys.is_null(static_cast<std::int64_t>(i)))
      ids.append_null();
    else
      ids.append(keys.bytes(static_cast<std::int64_t>(i)));
  }
  auto id_column = ids.finish();
  if (!id_column) return fail(std::move(id_column.error()));
  auto status_column = text_column(status);
  if (!status_column) return fail(std::move(status_column.error()));
  auto value_column = text_column(values);
  if (!value_column) return fail(std::move(value_column.error()));
  const char* name = task == config::ModelTask::Ner ? "entities" : "label";
  auto schema = arrow::schema({std::make_shared<arrow::Field>("_row_id", arrow::utf8()),
                               std::make_shared<arrow::Field>("_status", arrow::utf8(), false),
                               std::make_shared<arrow::Field>(name, arrow::utf8(), false)});
  return arrow::RecordBatch::make(
      schema, {std::move(*id_column), std::move(*status_column), std::move(*value_column)});
}

}  // namespace

Result<std::vector<arrow::RecordBatch>> InferenceSession::run_inference(
    const RequestContext& ctx, std::string_view model_id, config::ModelTask task,
    std::string_view source_id, const std::vector<std::string>& content_columns,
    std::string_view key_column) const {
  if (content_columns.empty())
    return fail(TavroError::config("At least one content column is required"));
  auto table = resolve_source(ctx, source_id);
  if (!table) return fail(std::move(table.error()));
  std::string select = quote_ident(key_column);
  for (const auto& c : content_columns) select += ", " + quote_ident(c);
  const auto sql = fmt::format("SELECT {} FROM {}.public.{}", select, quote_ident(source_id),
                               quote_ident(*table));
  auto conn = db_session_->connect(ctx.tenant);
  if (!conn) return fail(std::move(conn.error()));
  auto stream = (*conn)->query_arrow(sql);
  if (!stream) return fail(scan_failed(source_id, stream.error()));
  ArrowArrayStream c_stream = stream->release();
  auto scan = arrow::StreamImporter::open(&c_stream);
  if (!scan)
    return fail(
        TavroError::Source{std::string(source_id),
                           fmt::format("Failed to create scan plan: {}", scan.error().display())});

  auto handle = run_for_request(
      ctx, [&] { return model_cache_->get_or_load(model::ModelSource::parse(model_id), task); });
  if (!handle) return fail(std::move(handle.error()));
  std::vector<arrow::RecordBatch> out;
  for (;;) {
    auto batch = scan->next();
    if (!batch) return fail(scan_failed(source_id, batch.error()));
    if (!*batch) break;
    if ((*batch)->num_rows() == 0) continue;
    std::vector<arrow::Array> content;
    for (std::size_t c = 1; c <= content_columns.size(); ++c)
      content.push_back((*batch)->column(c));
    auto ran = inference::run_model(handle->runner(), content, task);
    if (!ran) return fail(std::move(ran.error()));
    auto rows = output_batch(**batch, *ran, task);
    if (!rows) return fail(std::move(rows.error()));
    out.push_back(std::move(*rows));
  }
  return out;
}

}  // namespace tavro::ai
