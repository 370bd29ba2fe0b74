// The local session's inline-job verbs: each runs under exactly the
// request's tenant, so the job row, the tables read and the table written
// are that tenant's (or shared ones for no tenant).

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

}  // namespace tavro::ai
