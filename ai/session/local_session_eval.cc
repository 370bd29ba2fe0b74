// The local session's evaluations and their per-query reads.

#include "ai/session/local_session.h"

#include <utility>

#include "ai/eval/golden_set.h"
#include "ai/session/request_catalog.h"
#include "db/catalog/repo/eval_repo.h"

namespace tavro::ai {

namespace {

// The session's parts for one request: golden reads, searches and model
// runs all for the request's tenant.
eval::EvalContext eval_context(const std::shared_ptr<InferenceSession>& session,
                               const RequestContext& ctx) {
  eval::EvalContext out{session->catalog(), session->db_session_handle(), ctx.tenant};
  out.store = session->store();
  const InferenceSession* s = session.get();
  out.encode = [s](eval::GoldenModality modality, std::string_view model,
                   std::string_view content) -> Result<std::vector<float>> {
    switch (modality) {
      case eval::GoldenModality::Image: return s->encode_image_query(model, content);
      case eval::GoldenModality::Audio: return s->encode_audio_query(model, content);
      case eval::GoldenModality::Text: break;
    }
    return s->encode_query(model, content);
  };
  out.run_inference = [s, ctx](std::string_view model, config::ModelTask task,
                               std::string_view source_id, const std::vector<std::string>& columns,
                               std::string_view key_column) {
    return s->run_inference(ctx, model, task, source_id, columns, key_column);
  };
  return out;
}

}  // namespace

Result<std::vector<catalog::EvalPerQueryRow>> LocalSession::eval_per_query(
    const RequestContext& ctx, std::string_view eval_run_id) const {
  return run_for_request(ctx, [&] {
    return catalog::EvalRepo(request_catalog(*session_)).list_per_query(eval_run_id);
  });
}

Result<numerics::CalibrationReport> LocalSession::eval_calibration(
    const RequestContext& ctx, eval::CalibrationEvalRequest request) const {
  return eval::evaluate_calibration(eval_context(session_, ctx), std::move(request));
}

Result<eval::RetrievalReport> LocalSession::eval_embeddings(
    const RequestContext& ctx, const eval::EmbeddingEvalRequest& request) const {
  return eval::evaluate_retrieval(eval_context(session_, ctx), request);
}

Result<std::vector<eval::TableComparison>> LocalSession::eval_compare(
    const RequestContext& ctx, const eval::CompareEvalRequest& request) const {
  return eval::evaluate_compare(eval_context(session_, ctx), request);
}

Result<eval::InferenceReport> LocalSession::eval_inference(
    const RequestContext& ctx, const eval::InferenceEvalRequest& request) const {
  return eval::evaluate_inference(eval_context(session_, ctx), request);
}

}  // namespace tavro::ai
