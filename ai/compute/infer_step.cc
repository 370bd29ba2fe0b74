// The infer kind: a model run over the content columns of a registered
// source, its outputs written as the job's result table. The source is read
// in key order (then content hash) by an engine ORDER BY, so the sort
// spills rather than being held here; the inference chain numbers that
// ordered stream, so every row's `_ordinal` is its rank in key order
// whatever threads the engine used, re-sorts the costed rows by cost with
// the engine before cutting chunks, and hands the sink its outputs sorted
// back by `_ordinal`.

#include <fmt/format.h>

#include "ai/compute/kind_steps.h"
#include "ai/inference/model_bundle.h"
#include "ai/inference/model_cache.h"
#include "base/quoting.h"
#include "db/config/model_task.h"
#include "db/store/manifest/materialization_env.h"
#include "db/tenancy/tenant_scope.h"
#include "query/inference/inference_chain.h"
#include "query/inference/local_backend.h"

namespace tavro::compute {
namespace {

// SELECT "key", "c"..., tavro_content_hash("c"...) AS _content_hash FROM
// "source".public."table" ORDER BY "key", _content_hash. A content column
// that is the key is selected once.
std::string scan_sql(std::string_view source_id, std::string_view table, const job::Infer& spec) {
  std::string projection = quote_ident(spec.key_column);
  std::string hashed;
  for (const auto& column : spec.content_columns) {
    if (column != spec.key_column) projection += ", " + quote_ident(column);
    hashed += (hashed.empty() ? "" : ", ") + quote_ident(column);
  }
  return fmt::format(
      "SELECT {}, tavro_content_hash({}) AS _content_hash FROM {} ORDER BY {}, _content_hash",
      projection, hashed, quoted_table_reference(source_id, table), quote_ident(spec.key_column));
}

}  // namespace

Result<InferTable> run_infer(const ComputeContext& context, const job::Infer& spec,
                             const model::ModelSource& model, const JobContext& job) {
  if (spec.content_columns.empty())
    return fail(TavroError::Inference{"At least one content column is required"});
  auto table = resolve_source_table(context, spec.source_id);
  if (!table) return fail(std::move(table.error()));

  // The scan alone first: a column the source lacks is reported as the
  // scan's failure, before any model loads.
  const std::string scan = scan_sql(spec.source_id, *table, spec);
  {
    auto probe = query_for_current_tenant(context, scan + " LIMIT 0");
    // Of the source's kind, as the session's other scans: a column the
    // caller named and the source lacks is the caller's mistake.
    if (!probe) {
      return fail(TavroError::Source{
          spec.source_id,
          fmt::format("Failed to scan source '{}': {}", spec.source_id, probe.error().display())});
    }
  }

  if (!context.models) return fail(TavroError::config("infer: this process has no model cache"));
  auto bundle = context.models->get_or_load_reference(model, spec.task);
  if (!bundle) return fail(std::move(bundle.error()));
  std::vector<store::ModelIdentity> models = {inference::describe_model(**bundle)};
  const std::string model_text = model.display();
  store::ProducingDescriptor descriptor{store::ProducingDescriptor::Inference{
      model_text, spec.task, spec.source_id, spec.content_columns, spec.key_column}};
  store::MaterializationEnv env =
      context.cuda_ordinal
          ? store::materialization_env_with_device(store::ComputeDevice::Kind::Cuda,
                                                   *context.cuda_ordinal, std::move(models))
          : store::materialization_env_with_device(store::ComputeDevice::Kind::Cpu, 0,
                                                   std::move(models));
  std::vector<store::InputAnchor> anchors = {
      store::InputAnchor::unpinned_at_instant(spec.source_id, anchor_now())};

  if (auto batch = context.config->inference.validate_batch(); !batch)
    return fail(std::move(batch.error()));
  if (auto partitions = context.config->inference.validate_partitions(); !partitions)
    return fail(std::move(partitions.error()));

  // The reference as the job holds it: it parses to this same model, where
  // the display form of a relative local path would not.
  query::InferenceSpec run;
  run.source = model::ModelSource::parse(spec.model_id);
  run.task = spec.task;
  run.content_columns = spec.content_columns;
  run.key_column = spec.key_column;
  run.source_id = spec.source_id;
  run.chunk = {context.config->inference.batch_size, context.config->inference.batch_tokens};
  if (spec.task == config::ModelTask::TextEmbedding ||
      spec.task == config::ModelTask::ImageEmbedding ||
      spec.task == config::ModelTask::AudioEmbedding) {
    run.embedding_dim = (*bundle)->embedding_dim();
  }
  if (const auto* head = (*bundle)->head(); head && head->regression_form)
    run.regression_form = *head->regression_form;
  run.partitions = context.config->inference.partitions;
  // A caller who went away (or whose deadline passed) stops the run between
  // batches: the stop reaches the model's threads, the interrupt the scan
  // still sorting or flowing, and the unfinished table is dropped.
  query::InferenceContext chain_context{
      query::cache_backend_loader(inference::InferenceContext(
          context.models, db::current_tenant(context.db_session->binding()))),
      nullptr,
      {}};
  chain_context.request.stop = context.stop;

  auto source = query_for_current_tenant(context, scan);
  if (!source) return fail(std::move(source.error()));
  auto interrupt_scan = [&conn = *source->connection] { conn.engine_connection().interrupt(); };
  std::stop_callback interrupt(context.stop, interrupt_scan);
  ArrowSchema c_schema;
  if (auto st = source->stream.schema(&c_schema); !st) return fail(std::move(st.error()));
  auto scanned = arrow::import_schema(&c_schema);
  if (!scanned) return fail(std::move(scanned.error()));
  auto chain =
      query::InferenceChain::plan(std::move(*scanned), std::move(run), std::move(chain_context),
                                  query::InputOrder::keyed(spec.key_column, {"_content_hash"}));
  if (!chain) return fail(std::move(chain.error()));
  auto rows = query::run_in_stream_order(
      std::move(*chain), std::move(source->stream), interrupt_scan,
      source->connection->engine_connection().engine().shared_from_this());
  if (!rows) return fail(std::move(rows.error()));
  engine::RunOptions watch;
  watch.stop = context.stop;
  engine::ArrowStream stream = engine::watch_stream(std::move(*rows), watch);

  store::NewResultTable request;
  request.table_name = job_table_name("infer", job.job_id);
  request.source_id = spec.source_id;
  request.model = model_text;
  request.task = spec.task;
  request.kind = catalog::ResultTableKind::Model;
  request.key_column = spec.key_column;
  auto row = write_job_table(context, job, std::move(request), std::move(stream),
                             std::move(anchors), std::move(descriptor), std::move(env));
  if (!row) {
    if (context.stop.stop_requested()) {
      return fail(TavroError::Unavailable{
          "infer", fmt::format("job `{}`: the request waiting for it ended before it finished",
                               job.job_id)});
    }
    return fail(std::move(row.error()));
  }
  return InferTable{std::move(*row), job::CacheOutcome::computed()};
}

}  // namespace tavro::compute
