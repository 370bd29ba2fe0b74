// Context sets for the client services: the embedding table is resolved
// and its current state loaded as the caller's tenant sees them, then the
// pipeline assembles under that tenant.

#include "ai/pipeline/context/assembly.h"
#include "ai/session/local_session.h"
#include "db/catalog/repo/result_repo.h"

namespace tavro::ai {

Result<pipeline::context::AssembledContext> LocalSession::assemble_context(
    const RequestContext& ctx, const pipeline::context::ContextSetRequest& request) const {
  return run_for_request(ctx, [&]() -> Result<pipeline::context::AssembledContext> {
    auto row = catalog::ResultRepo(session_->store()->catalog())
                   .find_embedding_table(request.source_id, request.embedding_table);
    if (!row) return fail(std::move(row.error()));
    auto current = session_->store()->load_current_manifest(*row);
    if (!current) return fail(std::move(current.error()));
    const pipeline::context::ContextEnv env{session_->compute_context().config,
                                            session_->db_session_handle(),
                                            session_->store(),
                                            session_->placement(),
                                            {},
                                            {}};
    return pipeline::context::assemble_context_set(env, request, *current);
  });
}

}  // namespace tavro::ai
