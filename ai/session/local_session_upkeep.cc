// The local session's embedding-table upkeep verbs: each runs the pipeline's
// operation on the session's result store under exactly the request's
// tenant, and decides nothing itself.

#include "ai/pipeline/embedding/embedding_refresh.h"
#include "ai/pipeline/embedding_upkeep.h"
#include "ai/session/local_session.h"

namespace tavro::ai {

Result<pipeline::RefreshReport> LocalSession::compact_embeddings(const RequestContext& ctx,
                                                                 std::string_view table) const {
  const pipeline::CompactionOptions options{session_->config().embedding.index_segment_rows};
  return run_for_request(
      ctx, [&] { return pipeline::compact_embedding_table(*session_->store(), table, options); });
}

Result<pipeline::RefreshReport> LocalSession::refresh_embeddings(
    const RequestContext& ctx, std::string_view table, pipeline::DeletePolicy deletes) const {
  const compute::ComputeContext c = session_->compute_context();
  const pipeline::embedding::EmbeddingEnv env{c.config, c.db_session, c.store,
                                              c.models, std::nullopt, {}};
  return run_for_request(
      ctx, [&] { return pipeline::embedding::refresh_embedding_table(env, table, deletes); });
}

Result<pipeline::ExpireReport> LocalSession::expire_versions(const RequestContext& ctx,
                                                             std::string_view table,
                                                             std::int64_t before) const {
  return run_for_request(
      ctx, [&] { return pipeline::expire_embedding_versions(*session_->store(), table, before); });
}

}  // namespace tavro::ai
