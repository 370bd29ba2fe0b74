// The search family of the local session: vector search for a client's
// query vector, lexical search, and both at once.

#include <fmt/format.h>

#include "ai/session/local_session.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/evidence/evidence_merge.h"
#include "db/index/lexical/lexical_search.h"
#include "db/index/placed/placed_index.h"
#include "db/index/query/search_plan.h"
#include "db/session/session.h"
#include "db/source/source_registry.h"
#include "db/store/write/vector_error.h"
#include "db/tenancy/tenant_scope.h"
#include "numerics/vector_check.h"

namespace tavro::ai {

namespace {

catalog::ChannelRepo channel_repo(const InferenceSession& session) {
  return catalog::ChannelRepo(
      catalog::TenantCatalog(session.catalog(), db::TenantBinding::make(std::nullopt)));
}

// The engine table a result table's rows came from: the first table of its
// source, as the request's tenant may see it, with the columns it was built
// with (so a join to it need not have the engine describe it first).
index::SourceResolver source_resolver(const InferenceSession& session, const RequestContext& ctx) {
  return [&session, ctx](const catalog::ResultTableRow& row) -> Result<index::SourceTable> {
    auto table = session.resolve_source(ctx, row.source_id);
    if (!table) return std::unexpected(table.error());
    index::SourceTable out{row.source_id, "public", std::move(*table)};
    if (const auto& sources = session.sources())
      if (auto entry = sources->cached(row.source_id))
        if (const source::SourceTable* built = entry->table(out.table))
          for (const auto& c : built->columns()) out.columns.push_back({c.name, c.type});
    return out;
  };
}

// The stored vector of the keyed row of the embedding table the search
// will use, labelled with that table's name.
Result<numerics::LabelledVector> keyed_vector(const InferenceSession& session,
                                              const RequestContext& ctx,
                                              const SessionSearchRequest& request,
                                              const std::string& key) {
  db::TenantScope scope(ctx.tenant);
  auto row = catalog::ResultRepo(session.store()->catalog())
                 .find_embedding_table(request.source_id, request.embedding_table);
  if (!row) return std::unexpected(row.error());
  auto conn = session.db_session().connect(ctx.tenant);
  if (!conn) return std::unexpected(conn.error());
  auto stored = index::read_row_vector((*conn)->engine_connection(), row->table_name, key);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored)
    return std::unexpected(TavroError::names_nothing(
        fmt::format("no row with key '{}' in embedding table '{}'", key, row->table_name)));
  return numerics::LabelledVector{std::move(**stored), row->table_name};
}

// The query as a vector to check: the client's own (checked before any
// table is looked up, and reported as the query's fault), or the keyed
// row's (reported as the table's).
Result<numerics::VectorResult<numerics::LabelledVector>> query_vector(
    const InferenceSession& session, const RequestContext& ctx,
    const SessionSearchRequest& request) {
  if (!request.row_key) return numerics::check_finite(request.query, std::nullopt);
  auto keyed = keyed_vector(session, ctx, request, *request.row_key);
  if (!keyed) return std::unexpected(keyed.error());
  return numerics::check_finite(std::move(keyed->vector), std::move(keyed->label));
}

Result<index::VectorSearchRequest> vector_request(const InferenceSession& session,
                                                  const RequestContext& ctx,
                                                  const SessionSearchRequest& request) {
  auto query = query_vector(session, ctx, request);
  if (!query) return std::unexpected(query.error());
  auto checked = std::move(*query);
  if (!checked)
    return std::unexpected(
        store::VectorError::from_check(std::move(checked.error())).into_store_error());
  index::VectorSearchRequest r;
  r.session = session.db_session().shared_from_this();
  r.store = session.store();
  r.tenant = ctx.tenant;
  r.source_id = request.source_id;
  r.table = request.embedding_table;
  r.query = std::move(checked->vector);
  r.k = request.k;
  r.filter = request.filter;
  r.choice = request.method;
  r.placement = session.placement();
  r.resolve_source = source_resolver(session, ctx);
  r.select = request.select;
  return r;
}

index::LexicalSearchContext lexical_context(const InferenceSession& session) {
  return index::LexicalSearchContext{session.store(), session.db_session().shared_from_this(),
                                     session.lexical_indexes()};
}

// The lexical hits of the request's text, narrowed to the rows the filter
// admits, with the table's source when its rows can be joined to it.
struct LexicalHits {
  catalog::ResultTableRow table;
  std::optional<index::SourceTable> source;
  std::shared_ptr<const index::MemoryTable> hits;
};

Result<LexicalHits> lexical_hits(const InferenceSession& session, const RequestContext& ctx,
                                 const std::string& source_id,
                                 const std::optional<std::string>& lexical_table,
                                 const std::string& text, const std::optional<std::string>& filter,
                                 std::uint64_t k) {
  const auto context = lexical_context(session);
  auto opened = index::open_lexical_table(context, ctx.tenant, lexical_table, source_id);
  if (!opened) return std::unexpected(opened.error());
  const catalog::ResultTableRow& row = opened->table.row;
  std::optional<index::SourceTable> source;
  if (row.key_column) {
    auto resolved = source_resolver(session, ctx)(row);
    if (!resolved) return std::unexpected(resolved.error());
    source = std::move(*resolved);
  }
  index::AdmittedSet admitted;
  if (filter) {
    if (!source)
      return std::unexpected(TavroError::Schema{
          row.table_name, "<key_column>",
          "a recorded key column, which a filter's rows are matched to the search's by", "none"});
    auto conn = session.db_session().connect(ctx.tenant);
    if (!conn) return std::unexpected(conn.error());
    auto keys =
        index::resolve_admitted_keys(session.db_session(), (*conn)->engine_connection(), row,
                                     *source, filter, session.store()->ann().max_admitted_rows);
    if (!keys) return std::unexpected(keys.error());
    admitted = std::move(*keys);
  }
  auto hits = index::search_lexical_table(context, *opened, text, k, admitted);
  if (!hits) return std::unexpected(hits.error());
  return LexicalHits{row, std::move(source), std::move(*hits)};
}

std::vector<arrow::RecordBatch> batches_of(const index::MemoryTable& table) {
  std::vector<arrow::RecordBatch> out;
  for (const auto& partition : table.partitions)
    for (const auto& batch : partition) out.push_back(batch);
  return out;
}

Result<std::vector<arrow::RecordBatch>> run_plan(const InferenceSession& session,
                                                 const RequestContext& ctx,
                                                 Result<index::SearchPlan> plan,
                                                 const std::vector<std::string>& select) {
  if (!plan) return std::unexpected(plan.error());
  auto selected = index::select_columns(std::move(*plan), select);
  if (!selected) return std::unexpected(selected.error());
  const auto repo = channel_repo(session);
  return run_for_request(
      ctx, [&] { return index::execute_search_plan(*selected, index::channel_lookup(repo)); });
}

}  // namespace

Result<std::vector<arrow::RecordBatch>> LocalSession::search(
    const RequestContext& ctx, const SessionSearchRequest& request) const {
  auto r = vector_request(*session_, ctx, request);
  if (!r) return std::unexpected(r.error());
  return run_plan(*session_, ctx, index::plan_vector_search(*r), request.select);
}

Result<std::vector<arrow::RecordBatch>> LocalSession::lexical_search(
    const RequestContext& ctx, const SessionLexicalSearchRequest& request) const {
  auto found = lexical_hits(*session_, ctx, request.source_id, request.lexical_table, request.text,
                            request.filter, request.k);
  if (!found) return std::unexpected(found.error());
  return run_plan(*session_, ctx,
                  index::plan_lexical_hits(session_->db_session().shared_from_this(), ctx.tenant,
                                           found->table, found->source, found->hits->schema,
                                           batches_of(*found->hits), request.select),
                  request.select);
}

Result<std::vector<arrow::RecordBatch>> LocalSession::hybrid_search(
    const RequestContext& ctx, const SessionHybridSearchRequest& request) const {
  auto r = vector_request(*session_, ctx, request.vector);
  if (!r) return std::unexpected(r.error());
  // The lexical leg sees the same source, filter and k as the vector leg.
  auto found = lexical_hits(*session_, ctx, request.vector.source_id, request.lexical_table,
                            request.text, request.vector.filter, request.vector.k);
  if (!found) return std::unexpected(found.error());
  return run_plan(
      *session_, ctx,
      index::plan_hybrid_search(*r, found->table, found->hits->schema, batches_of(*found->hits)),
      request.vector.select);
}

}  // namespace tavro::ai
