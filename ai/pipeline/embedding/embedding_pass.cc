#include "ai/pipeline/embedding/embedding_pass.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "ai/inference/model_bundle.h"
#include "ai/inference/model_runner.h"
#include "ai/pipeline/embedding_width.h"
#include "base/quoting.h"
#include "db/source/source_registry.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/write/embedding_batch.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::pipeline::embedding {

config::ModelTask embedding_task(job::Modality modality) {
  switch (modality) {
    case job::Modality::Image: return config::ModelTask::ImageEmbedding;
    case job::Modality::Audio: return config::ModelTask::AudioEmbedding;
    case job::Modality::Text: break;
  }
  return config::ModelTask::TextEmbedding;
}

Result<std::unique_ptr<db::QueryConnection>> connect_current(const EmbeddingEnv& env) {
  return env.db_session->connect(db::current_tenant(env.db_session->binding()));
}

Result<std::string> source_table_reference(const EmbeddingEnv& env, std::string_view source_id) {
  auto table = source::first_source_table(*env.db_session, source_id);
  if (!table) return fail(std::move(table.error()));
  return quoted_table_reference(source_id, *table);
}

Status check_source_columns(db::QueryConnection& conn, std::string_view source_id,
                            std::string_view reference, std::string_view key_column,
                            const std::vector<std::string>& columns) {
  auto described = conn.engine_connection().describe(fmt::format("SELECT * FROM {}", reference));
  if (!described) return fail(std::move(described.error()));
  std::vector<std::string_view> wanted{key_column};
  wanted.insert(wanted.end(), columns.begin(), columns.end());
  for (std::string_view column : wanted)
    if (described->result_schema->index_of(std::string(column)) < 0)
      return fail(TavroError::Schema{std::string(source_id), std::string(column),
                                     "a column of the source", "missing"});
  return {};
}

std::string source_projection(std::string_view key_column,
                              const std::vector<std::string>& columns) {
  std::string out = fmt::format("CAST({} AS VARCHAR) AS _key", quote_ident(key_column));
  std::string hashed;
  for (const auto& c : columns) {
    out += ", " + quote_ident(c);
    hashed += (hashed.empty() ? "" : ", ") + quote_ident(c);
  }
  return out + fmt::format(", tavro_content_hash({}) AS _content_hash", hashed);
}

Result<RowEncoder> RowEncoder::load(const EmbeddingEnv& env, std::string_view model_id,
                                    config::ModelTask task) {
  auto handle = env.models->get_or_load(model::ModelSource::parse(model_id), task);
  if (!handle) return fail(std::move(handle.error()));
  const auto& inference = env.config->inference;
  return RowEncoder(std::make_shared<const inference::InferenceBackend>(std::move(*handle)), task,
                    std::max<std::size_t>(1, inference.batch_size),
                    std::max<std::size_t>(1, inference.batch_tokens), env.models->device());
}

store::MaterializationEnv RowEncoder::environment() const {
  // Where the weights actually are, not where they were asked for: a model
  // placed on the CPU records the CPU.
  const auto* local = dynamic_cast<const inference::LocalRunner*>(&backend_->handle().runner());
  const bool cuda = local && local->model().device.is_cuda();
  return store::materialization_env_with_device(
      cuda ? store::ComputeDevice::Kind::Cuda : store::ComputeDevice::Kind::Cpu,
      cuda ? static_cast<std::uint32_t>(std::max(device_, 0)) : 0,
      {inference::describe_model(backend_->handle().bundle())});
}

Result<std::vector<std::vector<float>>> RowEncoder::encode(const std::vector<arrow::Array>& columns,
                                                           const arrow::Array& keys,
                                                           std::uint64_t width) const {
  std::vector<std::vector<float>> out;
  const std::int64_t rows = keys.length();
  out.reserve(static_cast<std::size_t>(rows));
  if (rows == 0) return out;
  auto costs = backend_->row_costs(columns, task_);
  if (!costs) return fail(std::move(costs.error()));
  // A forward takes rows while both budgets hold; a row costlier than the
  // token budget on its own still goes, alone.
  std::int64_t begin = 0;
  while (begin < rows) {
    std::int64_t end = begin;
    std::size_t tokens = 0;
    while (end < rows && static_cast<std::size_t>(end - begin) < batch_rows_) {
      const std::size_t cost = (*costs)[static_cast<std::size_t>(end)];
      if (end > begin && tokens + cost > batch_tokens_) break;
      tokens += cost;
      ++end;
    }
    if (auto st = encode_range(columns, keys, begin, end, width, out); !st)
      return fail(std::move(st.error()));
    begin = end;
  }
  return out;
}

Status RowEncoder::encode_range(const std::vector<arrow::Array>& columns, const arrow::Array& keys,
                                std::int64_t begin, std::int64_t end, std::uint64_t width,
                                std::vector<std::vector<float>>& out) const {
  std::vector<arrow::Array> chunk;
  chunk.reserve(columns.size());
  for (const auto& c : columns) chunk.push_back(c.slice(begin, end - begin));
  auto prepared = backend_->prepare(chunk, task_);
  if (!prepared) {
    // Media cells are read while preparing: a path outside the roots, a
    // file that cannot be read or a column of another type is the source's
    // content at fault as well.
    const bool media =
        task_ == config::ModelTask::ImageEmbedding || task_ == config::ModelTask::AudioEmbedding;
    if (const auto* e = prepared.error().as<TavroError::Inference>(); media && e)
      return fail(TavroError::Model{backend_->handle().bundle().model_id, e->text});
    return fail(std::move(prepared.error()));
  }
  std::expected<inference::BackendOutput, inference::ForwardError> output;
  {
    const inference::ForwardPermit permit = backend_->admit_forward();
    output = backend_->forward(std::move(*prepared));
  }
  if (!output) {
    // The device ran short: the same rows in two halves.
    if (output.error().out_of_memory() && end - begin > 1) {
      const std::int64_t middle = begin + (end - begin) / 2;
      if (auto st = encode_range(columns, keys, begin, middle, width, out); !st) return st;
      return encode_range(columns, keys, middle, end, width, out);
    }
    return fail(
        TavroError::Inference{fmt::format("embedding forward: {}", output.error().display())});
  }
  const std::uint64_t full = full_width();
  for (std::int64_t i = 0; i < end - begin; ++i) {
    // A row the model refused (null, undecodable, an image too large) is the
    // source's content at fault, for its owner to mend: the model's refusal,
    // not a failure of the server.
    const auto row = static_cast<std::size_t>(i);
    if (row < output->row_status.size() && output->row_status[row] == 0)
      return fail(TavroError::Model{
          backend_->handle().bundle().model_id,
          fmt::format("row `{}` cannot be embedded: {}", keys.bytes(begin + i),
                      row < output->row_errors.size() ? output->row_errors[row] : std::string())});
    auto vector = output->embedding_at(row);
    if (!vector)
      return fail(TavroError::Inference{fmt::format(
          "row `{}` cannot be embedded: {}", keys.bytes(begin + i), vector.error().display())});
    std::optional<std::uint64_t> narrower;
    if (width != full) narrower = width;
    auto served = truncate_to_dimensions(keys.bytes(begin + i), std::move(*vector), narrower);
    if (!served) return fail(std::move(served.error()));
    out.push_back(std::move(*served));
  }
  return {};
}

namespace {

Result<arrow::Array> repeated_text(std::string_view value, std::int64_t rows) {
  std::vector<std::optional<std::string>> values(static_cast<std::size_t>(rows),
                                                 std::string(value));
  return arrow::make_string_array(arrow::utf8(), values);
}

TavroError batch_error(const TavroError& e) {
  return TavroError::other(fmt::format("embedding batch build: {}", e.display()));
}

}  // namespace

Result<arrow::RecordBatch> embedding_table_batch(std::string_view source_id,
                                                 std::string_view model_id,
                                                 const arrow::Array& keys,
                                                 const std::vector<std::vector<float>>& vectors,
                                                 const arrow::Array& hashes, std::int32_t width) {
  const std::int64_t rows = keys.length();
  std::vector<float> flat;
  flat.reserve(vectors.size() * static_cast<std::size_t>(width));
  for (const auto& v : vectors) flat.insert(flat.end(), v.begin(), v.end());
  auto vector = arrow::make_embedding_array(width, flat);
  if (!vector) return fail(batch_error(vector.error()));
  auto source = repeated_text(source_id, rows);
  if (!source) return fail(batch_error(source.error()));
  auto model = repeated_text(model_id, rows);
  if (!model) return fail(batch_error(model.error()));
  auto made = arrow::RecordBatch::make(store::embedding_table_schema(width),
                                       {keys, *source, *model, *vector, hashes}, rows);
  if (!made) return fail(batch_error(made.error()));
  return std::move(*made);
}

arrow::SchemaPtr sink_input_schema(std::int32_t width) {
  return std::make_shared<arrow::Schema>(std::vector<arrow::FieldPtr>{
      arrow::field("_row_id", arrow::utf8(), false),
      arrow::field("_source", arrow::utf8(), false),
      arrow::field("_model", arrow::utf8(), true),
      arrow::field("vector", arrow::embedding_type(width), false),
      arrow::field("_content_hash", arrow::utf8(), true),
      arrow::field("_status", arrow::utf8(), false),
  });
}

Result<arrow::RecordBatch> sink_input_batch(const arrow::RecordBatch& table_batch) {
  auto status = repeated_text("ok", table_batch.num_rows());
  if (!status) return fail(batch_error(status.error()));
  std::vector<arrow::Array> columns = table_batch.columns();
  columns.push_back(std::move(*status));
  const std::int32_t width = table_batch.column_by_name("vector").type()->width();
  auto made = arrow::RecordBatch::make(sink_input_schema(width), std::move(columns),
                                       table_batch.num_rows());
  if (!made) return fail(batch_error(made.error()));
  return std::move(*made);
}

namespace {

struct PulledState {
  arrow::SchemaPtr schema;
  BatchPull next;
  std::shared_ptr<std::optional<TavroError>> failure;
  std::string last_error;
};

int pulled_schema(ArrowArrayStream* self, ArrowSchema* out) {
  auto* st = static_cast<PulledState*>(self->private_data);
  return arrow::export_schema(*st->schema, out) ? 0 : EINVAL;
}

int pulled_next(ArrowArrayStream* self, ArrowArray* out) {
  auto* st = static_cast<PulledState*>(self->private_data);
  auto batch = st->next();
  if (!batch) {
    st->last_error = batch.error().display();
    *st->failure = std::move(batch.error());
    return EIO;
  }
  if (!*batch) {
    out->release = nullptr;
    return 0;
  }
  return arrow::export_record_batch(**batch, out) ? 0 : EINVAL;
}

const char* pulled_last_error(ArrowArrayStream* self) {
  auto* st = static_cast<PulledState*>(self->private_data);
  return st->last_error.empty() ? nullptr : st->last_error.c_str();
}

void pulled_release(ArrowArrayStream* self) {
  delete static_cast<PulledState*>(self->private_data);
  self->release = nullptr;
}

}  // namespace

engine::ArrowStream pulled_stream(arrow::SchemaPtr schema, BatchPull next,
                                  std::shared_ptr<std::optional<TavroError>> failure) {
  ArrowArrayStream s{};
  s.private_data = new PulledState{std::move(schema), std::move(next), std::move(failure), {}};
  s.get_schema = pulled_schema;
  s.get_next = pulled_next;
  s.get_last_error = pulled_last_error;
  s.release = pulled_release;
  return engine::ArrowStream(s);
}

}  // namespace tavro::pipeline::embedding
