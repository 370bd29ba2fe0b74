#include "ai/session/local_session.h"

#include <algorithm>
#include <limits>

#include "base/overloaded.h"
#include "base/reserved_names.h"
#include "db/catalog/repo/model_repo.h"
#include "db/catalog/repo/topic_rows.h"

namespace tavro::ai {

namespace {

TavroError model_not_found(std::string_view name) {
  return TavroError::NotFound{NotFoundTarget{NotFoundTarget::Model{std::string(name)}}};
}

ModelInfo model_info(const catalog::ModelRow& row) {
  return ModelInfo{row.name, row.status,
                   row.backend == catalog::ModelBackend::Remote ? ModelBackendKind::Remote
                                                                : ModelBackendKind::Local,
                   row.task};
}

// The repository over the session's catalog, reading its tenant from the
// request's scope only: an empty binding, so a tenant bound to the process
// never leaks into a request that named none.
catalog::ModelRepo model_repo(const InferenceSession& session) {
  return catalog::ModelRepo(
      catalog::TenantCatalog(session.catalog(), db::TenantBinding::make(std::nullopt)));
}

catalog::ChannelRepo channel_repo(const InferenceSession& session) {
  return catalog::ChannelRepo(
      catalog::TenantCatalog(session.catalog(), db::TenantBinding::make(std::nullopt)));
}

}  // namespace

std::string_view backend_label(ModelBackendKind backend) {
  return backend == ModelBackendKind::Remote ? catalog::kRemoteBackendName
                                             : catalog::kLocalBackendName;
}

Result<std::vector<ModelInfo>> LocalSession::list_models(const RequestContext& ctx) const {
  return run_for_request(ctx, [&]() -> Result<std::vector<ModelInfo>> {
    auto rows = model_repo(*session_).list_models();
    if (!rows) return std::unexpected(rows.error());
    std::vector<ModelInfo> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(model_info(row));
    return out;
  });
}

Result<std::optional<ModelInfo>> LocalSession::describe_model(const RequestContext& ctx,
                                                              std::string_view name) const {
  return run_for_request(ctx, [&]() -> Result<std::optional<ModelInfo>> {
    auto row = model_repo(*session_).get_model(name);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<ModelInfo>();
    return std::optional<ModelInfo>(model_info(**row));
  });
}

Status LocalSession::delete_model(const RequestContext& ctx, std::string_view name,
                                  std::optional<std::uint32_t> version, bool if_exists) const {
  return run_for_request(ctx, [&]() -> Status {
    const auto repo = model_repo(*session_);
    Result<std::optional<catalog::ModelRow>> found = std::optional<catalog::ModelRow>();
    if (!version) {
      found = repo.get_model(name);
    } else if (*version <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      found = repo.lookup_model(name, static_cast<std::int32_t>(*version));
    }  // a version no row can hold finds nothing
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      if (if_exists) return {};
      return std::unexpected(model_not_found(name));
    }
    const auto& row = **found;
    auto outcome =
        repo.delete_model(row.name, row.model_id, session_->config().jobs.retention_days);
    if (!outcome) return std::unexpected(outcome.error());
    return std::visit(
        overloaded{[&](const catalog::ModelDeleteOutcome::Referenced& r) -> Status {
                     return std::unexpected(TavroError::ModelReferenced{row.name, r.referrers});
                   },
                   [&](const catalog::ModelDeleteOutcome::Deleted& d) -> Status {
                     // A shared row seen by a tenant, or one gone meanwhile: nothing
                     // of the caller's was deleted, so success would be a lie.
                     if (d.rows == 0) return std::unexpected(model_not_found(name));
                     return {};
                   }},
        outcome->value);
  });
}

Status LocalSession::register_channel(const RequestContext& ctx, const ChannelId& id,
                                      const std::vector<catalog::ChannelColumnDecl>& columns,
                                      std::int32_t priority) const {
  return run_for_request(
      ctx, [&] { return channel_repo(*session_).register_channel(id, priority, columns); });
}

Status LocalSession::add_channel_columns(
    const RequestContext& ctx, const ChannelId& id,
    const std::vector<catalog::ChannelColumnDecl>& columns) const {
  return run_for_request(ctx,
                         [&] { return channel_repo(*session_).add_columns(id.text(), columns); });
}

Result<std::vector<catalog::EvidenceChannel>> LocalSession::list_channels(
    const RequestContext& ctx) const {
  return run_for_request(ctx, [&] { return channel_repo(*session_).list_channels(); });
}

Result<std::string> LocalSession::create_mutable_table(
    const RequestContext& ctx, store::MutableTableDefinition definition) const {
  auto store = store::MutableTableStore::of(session_->db_session());
  if (!store) return std::unexpected(TavroError::config("the session has no mutable-table store"));
  definition.tenant = ctx.tenant;
  return run_for_request(
      ctx, [&] { return store->create_table(session_->db_session(), std::move(definition)); });
}

Result<std::vector<store::MutableDefinitionPtr>> LocalSession::list_mutable_tables(
    const RequestContext& ctx) const {
  auto store = store::MutableTableStore::of(session_->db_session());
  if (!store) return std::unexpected(TavroError::config("the session has no mutable-table store"));
  auto all = store->load_all();
  if (!all) return std::unexpected(all.error());
  // Exactly the caller's own: a tenant does not list shared tables, and no
  // tenant lists only the shared ones. The tables the system keeps for
  // itself (a topic's rows, the search audit) are nobody's to list.
  std::vector<store::MutableDefinitionPtr> out;
  for (auto& d : *all)
    if (d->tenant == ctx.tenant && !is_reserved_table_name(d->id) &&
        !catalog::is_topic_backing_table_id(d->id))
      out.push_back(std::move(d));
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x->id < y->id; });
  return out;
}

Status LocalSession::drop_mutable_table(const RequestContext& ctx, std::string_view id) const {
  auto store = store::MutableTableStore::of(session_->db_session());
  if (!store) return std::unexpected(TavroError::config("the session has no mutable-table store"));
  return run_for_request(ctx,
                         [&] { return store->drop_table(session_->db_session(), id, ctx.tenant); });
}

}  // namespace tavro::ai
