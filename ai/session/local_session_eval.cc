// The local session's evaluation reads.

#include "ai/session/local_session.h"

#include <utility>

#include "ai/session/request_catalog.h"
#include "db/catalog/repo/eval_repo.h"

namespace tavro::ai {

Result<std::vector<catalog::EvalPerQueryRow>> LocalSession::eval_per_query(
    const RequestContext& ctx, std::string_view eval_run_id) const {
  return run_for_request(ctx, [&] {
    return catalog::EvalRepo(request_catalog(*session_)).list_per_query(eval_run_id);
  });
}

Result<numerics::CalibrationReport> LocalSession::eval_calibration(
    const RequestContext& ctx, eval::CalibrationEvalRequest request) const {
  return eval::evaluate_calibration(
      eval::EvalContext{session_->catalog(), session_->db_session_handle(), ctx.tenant},
      std::move(request));
}

}  // namespace tavro::ai
