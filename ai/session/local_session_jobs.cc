// The local session's inline-job verbs: each runs under exactly the
// request's tenant, so the job row, the tables read and the table written
// are that tenant's (or shared ones for no tenant).

#include "ai/compute/training_submission.h"
#include "ai/compute/verbs.h"
#include "ai/session/local_session.h"

namespace tavro::ai {

Result<catalog::ResultTableRow> LocalSession::build_lexical_index(
    const RequestContext& ctx, std::string source_id, job::BuildLexicalIndex params) const {
  return run_for_request(ctx, [&] {
    return compute::build_lexical_index(session_, std::move(source_id), std::move(params));
  });
}

Result<catalog::ResultTableRow> LocalSession::asof_join(const RequestContext& ctx,
                                                        std::string spine, std::string facts,
                                                        job::AsofJoinSpec spec) const {
  return run_for_request(ctx, [&] {
    return compute::asof_join(session_, std::move(spine), std::move(facts), std::move(spec));
  });
}

Result<catalog::ResultTableRow> LocalSession::import_embeddings(
    const RequestContext& ctx, const compute::ImportEmbeddings& request) const {
  return run_for_request(ctx, [&] { return compute::import_embeddings(*session_, request); });
}

Result<SubmittedTraining> LocalSession::submit_training_job(
    const RequestContext& ctx, job::TrainingSpec spec,
    std::optional<std::string> idempotency_key) const {
  return run_for_request(ctx, [&]() -> Result<SubmittedTraining> {
    auto submitted =
        compute::submit_training_job(session_, std::move(spec), std::move(idempotency_key));
    if (!submitted) return fail(std::move(submitted.error()));
    return SubmittedTraining{std::move(submitted->job_id), std::move(submitted->status),
                             std::move(submitted->output_model_id)};
  });
}

}  // namespace tavro::ai
