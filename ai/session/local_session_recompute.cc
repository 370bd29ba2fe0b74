// Recompute as the caller: the walk, the order and every replay read for
// the request's tenant, and each replay runs the verb a client would call,
// with the same request context (tenant, stop, deadline).

#include <chrono>
#include <utility>

#include "ai/pipeline/context/materialize.h"
#include "ai/pipeline/recompute/recompute.h"
#include "ai/session/local_session.h"
#include "ai/session/request_catalog.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/result_repo.h"

namespace tavro::ai {

namespace {

namespace rc = pipeline::recompute;

class SessionReplayVerbs final : public rc::ReplayVerbs {
 public:
  SessionReplayVerbs(LocalSession local, RequestContext ctx)
      : local_(std::move(local)), ctx_(std::move(ctx)) {}

  Status run_client_statement(std::string_view sql) const override {
    auto conn = local_.session()->db_session().connect_client(ctx_.tenant);
    if (!conn) return fail(std::move(conn.error()));
    return (*conn)->execute(sql);
  }
  Result<rc::ReplayedTable> build_lexical_index(std::string source_id,
                                                job::BuildLexicalIndex params) const override {
    return plain(local_.build_lexical_index(ctx_, std::move(source_id), std::move(params)));
  }
  Result<rc::ReplayedTable> generate_embeddings(job::EmbeddingRequest request) const override {
    return with_outcome(local_.generate_embeddings(ctx_, std::move(request)));
  }
  Result<rc::ReplayedTable> build_neighbor_graph(job::NeighborGraph spec) const override {
    return with_outcome(local_.build_neighbor_graph(ctx_, std::move(spec)));
  }
  Result<rc::ReplayedTable> propagate_embeddings(job::Propagate spec) const override {
    return with_outcome(local_.propagate_embeddings(ctx_, std::move(spec)));
  }
  Result<rc::ReplayedTable> generate_structure_embeddings(job::GraphStructure spec) const override {
    return with_outcome(local_.generate_structure_embeddings(ctx_, std::move(spec)));
  }
  Result<rc::ReplayedTable> asof_join(std::string spine, std::string facts,
                                      job::AsofJoinSpec spec) const override {
    return plain(local_.asof_join(ctx_, std::move(spine), std::move(facts), std::move(spec)));
  }
  Result<job::CacheOutcome> infer(job::Infer spec) const override {
    auto rows = local_.infer(ctx_, std::move(spec));
    if (!rows) return fail(std::move(rows.error()));
    return std::move(rows->cache_outcome);
  }
  Result<rc::ReplayedTable> materialize_context(
      const store::ProducingDescriptor::ContextSet& recorded,
      std::optional<std::string> key_column) const override {
    const auto& ai = *local_.session();
    pipeline::context::ContextEnv env{
        ai.compute_context().config, ai.db_session_handle(), ai.store(), ai.placement(), {}, {}};
    // A caller gone or past its deadline stops the materialisation between
    // targets.
    env.ensure_not_cancelled = [stop = ctx_.stop, deadline = ctx_.deadline]() -> Status {
      if (stop.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline))
        return fail(TavroError::other("recompute: the call ended during a context-set replay"));
      return {};
    };
    auto row = run_for_request(ctx_, [&] {
      return pipeline::context::materialize_recorded_context(env, recorded, std::move(key_column));
    });
    if (!row) return fail(std::move(row.error()));
    return rc::ReplayedTable{std::move(row->table_name), job::CacheOutcome::computed()};
  }
  Result<rc::SubmittedJob> submit_training_job(job::TrainingSpec spec) const override {
    auto submitted = local_.submit_training_job(ctx_, std::move(spec), std::nullopt);
    if (!submitted) return fail(std::move(submitted.error()));
    return rc::SubmittedJob{std::move(submitted->job_id), std::move(submitted->output_model_id)};
  }
  Result<rc::JobState> read_job(std::string_view job_id) const override {
    auto row = run_for_request(
        ctx_, [&] { return catalog::JobsRepo(local_.session()->catalog()).get_job(job_id); });
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(TavroError::NotFound{{NotFoundTarget::Job{std::string(job_id)}}});
    return rc::JobState{std::move((*row)->status), std::move((*row)->error)};
  }

 private:
  static Result<rc::ReplayedTable> plain(Result<catalog::ResultTableRow> row) {
    if (!row) return fail(std::move(row.error()));
    return rc::ReplayedTable{std::move(row->table_name), std::nullopt};
  }
  static Result<rc::ReplayedTable> with_outcome(Result<compute::ReadBackTable> table) {
    if (!table) return fail(std::move(table.error()));
    return rc::ReplayedTable{std::move(table->row.table_name), std::move(table->cache_outcome)};
  }

  LocalSession local_;
  RequestContext ctx_;
};

}  // namespace

Result<rc::RecomputeReport> LocalSession::recompute(const RequestContext& ctx,
                                                    std::string_view table, bool cascade) const {
  return run_for_request(ctx, [&]() -> Result<rc::RecomputeReport> {
    const catalog::TenantCatalog catalog = request_catalog(*session_);
    auto row = catalog::ResultRepo(catalog).get_table(table);
    if (!row) return fail(std::move(row.error()));
    const rc::RecomputeEnv env{catalog,           ctx.tenant,
                               session_->store(), std::make_shared<SessionReplayVerbs>(*this, ctx),
                               ctx.stop,          ctx.deadline};
    return rc::recompute_with_dependents(env, *row, cascade);
  });
}

}  // namespace tavro::ai
