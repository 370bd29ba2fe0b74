// The local session's job verbs: each runs under exactly the request's
// tenant, so the job row, the tables read and the table written are that
// tenant's (or shared ones for no tenant). The inline ones run the job now
// through the executor and answer with the table it produced, read back
// from the catalog; the job's row ends completed, failed or cancelled with
// the same error the verb returns.

#include "ai/compute/inline_run.h"
#include "ai/compute/training_submission.h"
#include "ai/session/local_session.h"
#include "ai/session/session_sql.h"

namespace tavro::ai {

Result<catalog::ResultTableRow> LocalSession::build_lexical_index(
    const RequestContext& ctx, std::string source_id, job::BuildLexicalIndex params) const {
  return run_for_request(ctx, [&]() -> Result<catalog::ResultTableRow> {
    auto table = compute::run_now_and_read_table(
        session_->compute_context(), "build_lexical_index",
        job::ComputeSpec{job::LexicalIndex{std::move(source_id), std::move(params)}});
    if (!table) return fail(std::move(table.error()));
    return std::move(table->row);
  });
}

Result<catalog::ResultTableRow> LocalSession::asof_join(const RequestContext& ctx,
                                                        std::string spine, std::string facts,
                                                        job::AsofJoinSpec spec) const {
  return run_for_request(ctx, [&]() -> Result<catalog::ResultTableRow> {
    auto table = compute::run_now_and_read_table(
        session_->compute_context(), "asof_join",
        job::ComputeSpec{job::AsofJoin{std::move(spine), std::move(facts), std::move(spec)}});
    if (!table) return fail(std::move(table.error()));
    return std::move(table->row);
  });
}

Result<compute::ReadBackTable> LocalSession::build_neighbor_graph(const RequestContext& ctx,
                                                                  job::NeighborGraph spec) const {
  return run_for_request(ctx, [&] {
    return compute::run_now_and_read_table(session_->compute_context(), "build_neighbor_graph",
                                           job::ComputeSpec{std::move(spec)});
  });
}

Result<compute::ReadBackTable> LocalSession::generate_embeddings(
    const RequestContext& ctx, job::EmbeddingRequest request) const {
  compute::ComputeContext context = session_->compute_context();
  context.stop = ctx.stop;
  return run_for_request(ctx, [&] {
    return compute::run_now_and_read_table(context, "generate_embeddings",
                                           job::ComputeSpec{std::move(request)});
  });
}

Result<compute::ReadBackTable> LocalSession::propagate_embeddings(const RequestContext& ctx,
                                                                  job::Propagate spec) const {
  return run_for_request(ctx, [&] {
    return compute::run_now_and_read_table(session_->compute_context(), "propagate_embeddings",
                                           job::ComputeSpec{std::move(spec)});
  });
}

Result<compute::ReadBackTable> LocalSession::generate_structure_embeddings(
    const RequestContext& ctx, job::GraphStructure spec) const {
  return run_for_request(ctx, [&] {
    return compute::run_now_and_read_table(session_->compute_context(),
                                           "generate_structure_embeddings",
                                           job::ComputeSpec{std::move(spec)});
  });
}

Result<InferRows> LocalSession::infer(const RequestContext& ctx, job::Infer spec) const {
  // The reference stays as the client wrote it: the display form of a
  // relative local path ("local:emb" shows as "emb") would read back as a
  // hub id when the executor parses the job's model_id.
  compute::ComputeContext context = session_->compute_context();
  context.stop = ctx.stop;
  auto table = run_for_request(ctx, [&] {
    return compute::run_now_table(context, "infer", job::ComputeSpec{std::move(spec)});
  });
  if (!table) return fail(std::move(table.error()));
  // The engine writes plain string and binary columns, never their view
  // forms, so the batches need no conversion.
  auto batches = session_->execute_statement(ctx, select_all_ordered_sql(table->table));
  if (!batches) return fail(std::move(batches.error()));
  return InferRows{std::move(*batches), std::move(table->cache_outcome)};
}

Result<catalog::ResultTableRow> LocalSession::import_embeddings(
    const RequestContext& ctx, const compute::ImportEmbeddings& request) const {
  return run_for_request(
      ctx, [&] { return compute::import_embeddings(session_->compute_context(), request); });
}

Result<SubmittedTraining> LocalSession::submit_training_job(
    const RequestContext& ctx, job::TrainingSpec spec,
    std::optional<std::string> idempotency_key) const {
  return run_for_request(ctx, [&]() -> Result<SubmittedTraining> {
    auto submitted = compute::submit_training_job(session_->compute_context(), std::move(spec),
                                                  std::move(idempotency_key));
    if (!submitted) return fail(std::move(submitted.error()));
    return SubmittedTraining{std::move(submitted->job_id), std::move(submitted->status),
                             std::move(submitted->output_model_id)};
  });
}

}  // namespace tavro::ai
