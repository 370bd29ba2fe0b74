// The source family of the local session: registration, listing,
// description and removal.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/session/local_session.h"
#include "db/catalog/repo/result_repo.h"
#include "db/catalog/repo/source_repo.h"
#include "db/source/source_registry.h"
#include "db/store/statement/source_removal.h"

namespace tavro::ai {

namespace {

catalog::SourceRepo source_repo(const InferenceSession& session) {
  return catalog::SourceRepo(
      catalog::TenantCatalog(session.catalog(), db::TenantBinding::make(std::nullopt)));
}

constexpr std::string_view kMask = "***";

// A database URL's password ("scheme://user:secret@host/...") masked.
std::string mask_url_password(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto start = scheme + 3;
  const auto at = url.find('@', start);
  if (at == std::string::npos) return url;
  const auto slash = url.find('/', start);
  if (slash != std::string::npos && slash < at) return url;
  const auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + std::string(kMask) + url.substr(at);
}

// The source's tables as SQL names them. A source that cannot be opened
// now (a database that is down) lists the tables it was last built with,
// if any: a listing does not fail for one source.
std::vector<std::string> source_tables(const InferenceSession& session, const RequestContext& ctx,
                                       const std::string& source_id) {
  const db::MutableScanTenancy tenancy{false, ctx.tenant};
  std::vector<std::string> names;
  if (auto entry = session.sources()->resolve(source_id, tenancy))
    for (const auto& [name, _] : (*entry)->tables) names.push_back(name);
  else
    names = session.sources()->table_names(source_id, tenancy);
  for (auto& name : names) name = fmt::format("{}.public.{}", source_id, name);
  return names;
}

// The record a listing gives: masked options, the source's own tables and
// the derived tables the caller sees, oldest first.
Result<SourceInfo> source_info(const InferenceSession& session, const RequestContext& ctx,
                               catalog::RegisteredSource source, const std::string& options) {
  catalog::ResultRepo results(
      catalog::TenantCatalog(session.catalog(), db::TenantBinding::make(std::nullopt)));
  auto derived = results.list_dependents(source.source_id, std::nullopt, std::nullopt);
  if (!derived) return std::unexpected(derived.error());
  SourceInfo info{
      source.source_id, mask_source_options(options), std::move(*derived), {}, source.source_type};
  info.source_tables = source_tables(session, ctx, source.source_id);
  return info;
}

}  // namespace

std::string mask_source_options(std::string_view options) {
  auto json = nlohmann::json::parse(options, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::string(options);
  if (auto url = json.find("url"); url != json.end() && url->is_string())
    *url = mask_url_password(url->get<std::string>());
  if (auto cloud = json.find("cloud"); cloud != json.end() && cloud->is_object()) {
    for (const char* field : {"secret_access_key", "session_token", "account_key", "sas_token",
                              "client_secret", "service_account_json"}) {
      if (auto f = cloud->find(field); f != cloud->end() && !f->is_null()) *f = kMask;
    }
  }
  return json.dump();
}

Status LocalSession::add_source(const RequestContext& ctx, std::string_view source_id,
                                catalog::SourceType kind,
                                const catalog::SourceConnection& connection) const {
  return run_for_request(ctx, [&]() -> Status {
    const auto repo = source_repo(*session_);
    auto existing = repo.find_source(source_id);
    if (!existing) return std::unexpected(existing.error());
    if (*existing)
      return std::unexpected(
          TavroError::Source{std::string(source_id), "Source already registered"});
    // A database password given in the URL is sealed before anything
    // builds, logs or stores the connection.
    catalog::SourceConnection stored = connection;
    if (kind != catalog::SourceType::File) {
      auto sealed = session_->sources()->seal_url_password(source_id, connection, ctx.tenant);
      if (!sealed) return std::unexpected(sealed.error());
      stored = std::move(*sealed);
    }
    // Built (the URL checked against the source roots, then opened) before
    // the row is written, so a source that cannot be read is never recorded.
    auto added =
        session_->sources()->add(source_id, source::SourceDefinition{kind, stored}, ctx.tenant,
                                 [&] { return repo.insert_source(source_id, kind, stored); });
    if (!added) return std::unexpected(added.error());
    return {};
  });
}

Result<std::vector<SourceInfo>> LocalSession::list_sources(const RequestContext& ctx) const {
  return run_for_request(ctx, [&]() -> Result<std::vector<SourceInfo>> {
    auto rows = source_repo(*session_).list_sources();
    if (!rows) return std::unexpected(rows.error());
    std::vector<SourceInfo> out;
    for (auto& row : *rows) {
      std::string options = row.options.value_or("{}");
      auto source = catalog::RegisteredSource::from_row(std::move(row));
      if (!source) return std::unexpected(source.error());
      auto info = source_info(*session_, ctx, std::move(*source), options);
      if (!info) return std::unexpected(info.error());
      out.push_back(std::move(*info));
    }
    return out;
  });
}

Result<std::optional<SourceInfo>> LocalSession::describe_source(const RequestContext& ctx,
                                                                std::string_view source_id) const {
  return run_for_request(ctx, [&]() -> Result<std::optional<SourceInfo>> {
    auto row = source_repo(*session_).get_source(source_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SourceInfo>();
    std::string options = (*row)->options.value_or("{}");
    auto source = catalog::RegisteredSource::from_row(std::move(**row));
    if (!source) return std::unexpected(source.error());
    auto info = source_info(*session_, ctx, std::move(*source), options);
    if (!info) return std::unexpected(info.error());
    return std::optional<SourceInfo>(std::move(*info));
  });
}

Status LocalSession::remove_source(const RequestContext& ctx, std::string_view source_id) const {
  return run_for_request(ctx, [&]() -> Status {
    // Only the owner removes a source: a tenant naming a shared source, or
    // another tenant's, removes nothing at all (not even its own derived
    // tables) and is told the source is not found.
    auto owned = source_repo(*session_).source_by_id(source_id);
    if (!owned) return std::unexpected(owned.error());
    const auto not_found = [&] {
      return std::unexpected(
          TavroError::NotFound{{NotFoundTarget::Source{std::string(source_id)}}});
    };
    if (!*owned || (*owned)->tenant != ctx.tenant) return not_found();
    auto removed = store::remove_source(*session_->store(), source_id);
    if (!removed) return std::unexpected(removed.error());
    if (!*removed) return not_found();
    session_->sources()->evict(source_id);
    return {};
  });
}

}  // namespace tavro::ai
