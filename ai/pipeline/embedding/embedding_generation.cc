#include "ai/pipeline/embedding/embedding_generation.h"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "ai/pipeline/embedding/embedding_pass.h"
#include "ai/pipeline/embedding/source_keys.h"
#include "ai/pipeline/embedding_width.h"
#include "base/uuid_text.h"
#include "db/store/artifact/reusable_table.h"
#include "db/store/manifest/definition_hash.h"
#include "db/store/write/result_table_sink.h"
#include "platform/telemetry/log.h"

namespace tavro::pipeline::embedding {
namespace {

constexpr std::string_view kTarget = "tavro_ai::embedding";

// "embedding_" and the job's id without dashes; a random id outside a job.
std::string generated_table_name(const EmbeddingEnv& env) {
  std::string id;
  if (env.job) {
    id = env.job->job_id;
  } else {
    std::array<std::uint8_t, 16> b{};
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    id = uuid_text(b);
  }
  std::string name = "embedding_";
  for (char c : id)
    if (c != '-') name += c;
  return name;
}

std::string joined(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) out += (out.empty() ? "" : ",") + c;
  return out;
}

// The source's digest as the first pass computes it, without embedding.
Result<std::string> source_content_digest(const EmbeddingEnv& env, std::string_view table_name,
                                          const std::string& sql) {
  auto conn = connect_current(env);
  if (!conn) return fail(std::move(conn.error()));
  auto stream = (*conn)->query_arrow(sql);
  if (!stream) return fail(std::move(stream.error()));
  ArrowArrayStream s = stream->release();
  auto rows = arrow::StreamImporter::open(&s);
  if (!rows) return fail(std::move(rows.error()));
  SourceKeys keys(table_name);
  for (;;) {
    auto batch = rows->next();
    if (!batch) return fail(std::move(batch.error()));
    if (!*batch) break;
    auto scanned = keys.scan(**batch);
    if (!scanned) return fail(std::move(scanned.error()));
  }
  if (auto st = keys.finish(); !st) return fail(std::move(st.error()));
  return keys.digest();
}

}  // namespace

Status check_embedding_columns(const job::EmbeddingRequest& request) {
  if (request.modality != job::Modality::Text && request.columns.size() != 1)
    return fail(TavroError::Inference{fmt::format(
        "{} embeddings take exactly one content column, got {}",
        job::kModalityNames[static_cast<std::size_t>(request.modality)], request.columns.size())});
  return {};
}

Result<GeneratedTable> generate_embedding_table(const EmbeddingEnv& env,
                                                const job::EmbeddingRequest& request) {
  const config::ModelTask task = embedding_task(request.modality);
  if (request.columns.empty())
    return fail(TavroError::config("embedding generation needs at least one content column"));
  auto source = source_table_reference(env, request.source_id);
  if (!source) return fail(std::move(source.error()));
  {
    auto conn = connect_current(env);
    if (!conn) return fail(std::move(conn.error()));
    if (auto st = check_source_columns(**conn, request.source_id, *source, request.key_column,
                                       request.columns);
        !st)
      return fail(std::move(st.error()));
  }
  auto encoder = RowEncoder::load(env, request.model_id, task);
  if (!encoder) return fail(std::move(encoder.error()));
  const std::string table_name = generated_table_name(env);
  auto width = resolve_served_width(table_name, encoder->full_width(), request.dimensions);
  if (!width) return fail(std::move(width.error()));

  const store::ProducingDescriptor descriptor{store::ProducingDescriptor::Embedding{
      request.model_id, task, request.source_id, request.columns, request.key_column, *width}};
  const store::MaterializationEnv environment = encoder->environment();
  const std::string scan =
      fmt::format("SELECT {} FROM {} ORDER BY _key",
                  source_projection(request.key_column, request.columns), *source);

  if (request.cache == job::CachePolicy::Use) {
    auto digest = source_content_digest(env, table_name, scan);
    if (!digest) return fail(std::move(digest.error()));
    auto definition = store::compute_definition_hash(descriptor, environment);
    if (!definition) return fail(definition.error().to_tavro_error());
    auto reusable = store::find_reusable_table(
        env.store->catalog(), env.store->registry(), *definition,
        {store::InputAnchor{request.source_id, *digest, store::AnchorKind::SourceVersion}});
    if (!reusable) return fail(std::move(reusable.error()));
    if (*reusable) return GeneratedTable{std::move(**reusable), true};
  }

  store::NewResultTable begin;
  begin.table_name = table_name;
  begin.source_id = request.source_id;
  begin.model = request.model_id;
  begin.task = task;
  begin.kind = catalog::ResultTableKind::Model;
  begin.dimensions = static_cast<std::int32_t>(*width);
  begin.key_column = request.key_column;
  begin.text_columns = joined(request.columns);
  begin.job = env.job;
  auto table = env.store->begin_table(begin);
  if (!table) return fail(std::move(table.error()));

  auto conn = connect_current(env);
  if (!conn) return fail(std::move(conn.error()));
  auto stream = (*conn)->query_arrow(scan);
  if (!stream) return fail(std::move(stream.error()));
  ArrowArrayStream raw = stream->release();
  auto rows = arrow::StreamImporter::open(&raw);
  if (!rows) return fail(std::move(rows.error()));

  const auto served = static_cast<std::int32_t>(*width);
  SourceKeys keys(table_name);
  BatchPull pull = [&]() -> Result<std::optional<arrow::RecordBatch>> {
    for (;;) {
      if (env.ensure_not_stopped)
        if (auto st = env.ensure_not_stopped(); !st) return fail(std::move(st.error()));
      auto batch = rows->next();
      if (!batch) return fail(std::move(batch.error()));
      if (!*batch) {
        if (auto st = keys.finish(); !st) return fail(std::move(st.error()));
        return std::optional<arrow::RecordBatch>{};
      }
      auto scanned = keys.scan(**batch);
      if (!scanned) return fail(std::move(scanned.error()));
      // Once a key repeats nothing more is embedded: the rest of the scan
      // only counts the repeats for the refusal.
      if (keys.has_duplicates() || (*batch)->num_rows() == 0) continue;
      std::vector<arrow::Array> content;
      for (const auto& c : request.columns) content.push_back((*batch)->column_by_name(c));
      auto vectors = encoder->encode(content, scanned->keys, *width);
      if (!vectors) return fail(std::move(vectors.error()));
      auto out = embedding_table_batch(request.source_id, request.model_id, scanned->keys, *vectors,
                                       scanned->hashes, served);
      if (!out) return fail(std::move(out.error()));
      auto shaped = sink_input_batch(*out);
      if (!shaped) return fail(std::move(shaped.error()));
      return std::optional<arrow::RecordBatch>{std::move(*shaped)};
    }
  };
  auto failure = std::make_shared<std::optional<TavroError>>();
  const auto& cfg = *env.config;
  store::SinkShape shape{store::SinkShape::Embedding{
      env.store->ann(), std::max<std::uint64_t>(1, cfg.embedding.index_segment_rows), *width,
      cfg.embedding.checkpoint_interval, env.store->index_build()}};
  auto summary = store::ResultTableSink(std::move(shape), *env.store, **table,
                                        pulled_stream(sink_input_schema(served), pull, failure))
                     .finalize();
  if (!summary) {
    if (*failure) return fail(std::move(**failure));
    return fail(std::move(summary.error()));
  }
  if (env.ensure_not_stopped)
    if (auto st = env.ensure_not_stopped(); !st) {
      if (auto aborted = (*table)->abort(); !aborted)
        log::warn(kTarget, "a stopped generation's table was not aborted",
                  {{"table", table_name}, {"error", aborted.error().display()}});
      return fail(std::move(st.error()));
    }
  log::info(kTarget, "embedding table generated",
            {{"table", table_name}, {"source", request.source_id}, {"rows", summary->rows}});
  auto row = env.store->finish_table(
      std::move(*table),
      store::FinishInputs{
          {store::InputAnchor{request.source_id, keys.digest(), store::AnchorKind::SourceVersion}},
          descriptor,
          environment},
      static_cast<std::int64_t>(summary->rows));
  if (!row) return fail(std::move(row.error()));
  return GeneratedTable{std::move(*row), false};
}

}  // namespace tavro::pipeline::embedding
