#include "ai/compute/compute_executor.h"

#include <fmt/format.h>

#include "ai/compute/kind_steps.h"
#include "ai/pipeline/embedding/embedding_generation.h"
#include "ai/pipeline/graph/neighbor_graph.h"
#include "ai/pipeline/graph/propagation.h"
#include "base/overloaded.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::compute {
namespace {

// A kind step under the tenant current when it starts, fixed for its whole
// run; with no tenant, the step runs in the caller's scope as it is.
template <typename F>
Result<catalog::ResultTableRow> with_current_tenant(const ComputeContext& context, F&& step) {
  const std::optional<TenantId> tenant = db::current_tenant(context.db_session->binding());
  if (tenant) return db::with_tenant_scope(tenant, std::forward<F>(step));
  return std::forward<F>(step)();
}

Result<job::JobResult> computed(Result<catalog::ResultTableRow> row) {
  if (!row) return fail(std::move(row.error()));
  return job::JobResult{job::TableResult{row->table_name, job::CacheOutcome::computed()}};
}

// The graph pipelines' view of the executor: its store and session, and the
// job's attempt with its cancellation check.
pipeline::graph::GraphEnv graph_env(const ComputeContext& context, const JobContext& job) {
  return pipeline::graph::GraphEnv{
      context.config, context.db_session, context.store,
      catalog::JobAttemptRef{job.job_id, job.claimed_by, static_cast<std::uint32_t>(job.attempts)},
      [&context, id = job.job_id] { return ensure_not_cancelled(context.catalog, id); }};
}

template <typename F>
Result<job::JobResult> graph_result(const ComputeContext& context, F&& step) {
  const std::optional<TenantId> tenant = db::current_tenant(context.db_session->binding());
  auto run = [&] { return std::forward<F>(step)(); };
  Result<pipeline::graph::GraphTable> table = tenant ? db::with_tenant_scope(tenant, run) : run();
  if (!table) return fail(std::move(table.error()));
  return job::JobResult{job::TableResult{
      table->row.table_name, table->reused ? job::CacheOutcome::reused_table(table->row.table_name)
                                           : job::CacheOutcome::computed()}};
}

// The embedding pipelines' view of the executor: its store, session and
// models, and the job's attempt with its cancellation check, which also
// stops the work once the request that waits for an inline job is gone.
pipeline::embedding::EmbeddingEnv embedding_env(const ComputeContext& context,
                                                const JobContext& job) {
  return pipeline::embedding::EmbeddingEnv{
      context.config,
      context.db_session,
      context.store,
      context.models,
      catalog::JobAttemptRef{job.job_id, job.claimed_by, static_cast<std::uint32_t>(job.attempts)},
      [&context, id = job.job_id]() -> Status {
        if (context.stop.stop_requested())
          return fail(TavroError::Unavailable{
              "embedding generation",
              fmt::format("job `{}`: the request waiting for it ended before it finished", id)});
        return ensure_not_cancelled(context.catalog, id);
      }};
}

Result<job::JobResult> run_embedding_job(const ComputeContext& context,
                                         const job::EmbeddingRequest& request,
                                         const JobContext& job) {
  if (auto st = pipeline::embedding::check_embedding_columns(request); !st)
    return fail(std::move(st.error()));
  if (!context.models)
    return fail(TavroError::config("embedding generation needs the session's model cache"));
  auto table = pipeline::embedding::generate_embedding_table(embedding_env(context, job), request);
  if (!table) return fail(std::move(table.error()));
  // The source has no per-source cached entries to drop in this build.
  return job::JobResult{job::TableResult{
      table->row.table_name, table->reused ? job::CacheOutcome::reused_table(table->row.table_name)
                                           : job::CacheOutcome::computed()}};
}

TavroError not_available(std::string_view kind) {
  return TavroError::config(
      fmt::format("compute job kind '{}' is not available in this build", kind));
}

}  // namespace

Result<job::JobResult> execute_compute_spec(const ComputeContext& context,
                                            const job::ComputeSpec& spec, const JobContext& job) {
  if (auto st = ensure_not_cancelled(context.catalog, job.job_id); !st)
    return fail(std::move(st.error()));
  return std::visit(
      overloaded{
          [&](const job::AsofJoin& s) -> Result<job::JobResult> {
            return computed(
                with_current_tenant(context, [&] { return run_asof_join(context, s, job); }));
          },
          [&](const job::LexicalIndex& s) -> Result<job::JobResult> {
            return computed(
                with_current_tenant(context, [&] { return run_lexical_index(context, s, job); }));
          },
          [&](const job::NeighborGraph& s) -> Result<job::JobResult> {
            return graph_result(context, [&] {
              return pipeline::graph::build_neighbor_graph(graph_env(context, job), s);
            });
          },
          [&](const job::Propagate& s) -> Result<job::JobResult> {
            return graph_result(context, [&] {
              return pipeline::graph::run_propagate_job(graph_env(context, job), s);
            });
          },
          [&](const job::GraphStructure& s) -> Result<job::JobResult> {
            return graph_result(context, [&] {
              return pipeline::graph::run_structure_job(graph_env(context, job), s);
            });
          },
          [&](const job::Infer& s) -> Result<job::JobResult> {
            // The caller's tenant scope, as it is: the step reads and loads
            // under it.
            auto table = run_infer(context, s, model::ModelSource::parse(s.model_id), job);
            if (!table) return fail(std::move(table.error()));
            return job::JobResult{
                job::TableResult{table->row.table_name, std::move(table->cache_outcome)}};
          },
          [&](const job::EmbeddingRequest& s) -> Result<job::JobResult> {
            return run_embedding_job(context, s, job);
          },
          [&](const auto&) -> Result<job::JobResult> { return fail(not_available(spec.kind())); },
      },
      spec.value);
}

}  // namespace tavro::compute
