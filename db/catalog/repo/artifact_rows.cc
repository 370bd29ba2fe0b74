#include "db/catalog/repo/artifact_rows.h"

#include <array>

#include <fmt/format.h>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/lease/job_status.h"
#include "db/catalog/repo/row_guards.h"
#include "db/storage/storage_error.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::catalog {
namespace {

constexpr std::array<std::string_view, 3> kStateNames = {"staged", "published", "reclaiming"};

BackendError conversion(std::string column, std::string detail) {
  return BackendError::TypeConversion{std::move(column), std::move(detail)};
}

}  // namespace

std::string_view artifact_state_name(ArtifactState s) {
  return kStateNames[static_cast<std::size_t>(s)];
}

BResult<ArtifactRow> ArtifactRow::decode(const CatalogRow& row) {
  std::string prefix, state;
  std::optional<std::string> tenant, job;
  std::optional<std::int64_t> attempt;
  std::optional<storage::StorageUrl> url;
  std::optional<TenantId> owner;
  ArtifactState parsed_state = ArtifactState::Staged;
  std::optional<std::string> definition_hash, input_anchors_json;
  std::string created_at;
  RowReader in(row);
  in.text("prefix", prefix)
      .then([&]() -> BResult<void> {
        auto u = storage::StorageUrl::parse(prefix);
        if (!u) return bfail(conversion("prefix", u.error().display()));
        url = std::move(*u);
        return {};
      })
      .opt_text("tenant_id", tenant)
      .then([&]() -> BResult<void> {
        if (!tenant) return {};
        auto t = parse_tenant_id(*tenant);
        if (!t) return bfail(conversion("tenant_id", t.error().display()));
        owner = *t;
        return {};
      })
      .text("state", state)
      .then([&]() -> BResult<void> {
        for (std::size_t i = 0; i < kStateNames.size(); ++i)
          if (kStateNames[i] == state) {
            parsed_state = static_cast<ArtifactState>(i);
            return {};
          }
        return bfail(conversion(
            "state", TavroError::catalog(fmt::format("Unknown model artifact state: '{}'", state))
                         .display()));
      })
      .opt_i64("staging_attempt", attempt)
      .then([&]() -> BResult<void> {
        if (attempt && (*attempt < 0 || *attempt > UINT32_MAX))
          return bfail(
              conversion("staging_attempt", "out of range integral type conversion attempted"));
        return {};
      })
      .opt_text("staging_job_id", job)
      .opt_text("definition_hash", definition_hash)
      .opt_text("input_anchors_json", input_anchors_json)
      .text("created_at", created_at);
  if (!in.ok()) return bfail(in.status().error());
  std::optional<ArtifactStaging> staging;
  if (job) {
    staging = ArtifactStaging{std::move(*job), std::nullopt};
    if (attempt) staging->attempt = static_cast<std::uint32_t>(*attempt);
  }
  return ArtifactRow{std::move(*url),
                     owner,
                     parsed_state,
                     std::move(staging),
                     std::move(definition_hash),
                     std::move(input_anchors_json),
                     std::move(created_at)};
}

std::string artifact_tenant_predicate(const std::optional<TenantId>& tenant, CatalogArgs& args) {
  if (db::is_unscoped()) return "1 = 1";
  args.push(tenant_value(tenant));
  return fmt::format("(tenant_id = ${0} OR (tenant_id IS NULL AND ${0} IS NULL))", args.len());
}

std::string staging_job_live_predicate() {
  return fmt::format(
      "EXISTS (SELECT 1 FROM jobs WHERE jobs.job_id = model_artifacts.staging_job_id AND "
      "((model_artifacts.staging_attempt IS NULL AND jobs.status IN ({})) OR "
      "(model_artifacts.staging_attempt IS NOT NULL AND jobs.status = '{}' AND jobs.attempts = "
      "model_artifacts.staging_attempt)))",
      live_sql_list(), job_status_text(JobStatus::Running));
}

Result<ArtifactLocation> artifact_prefix_url(const storage::StorageUrl& url) {
  auto path = storage::object_path_for(url, url.after_scheme());
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  return ArtifactLocation{url, std::move(*path)};
}

bool is_valid_artifact_name(const ArtifactLocation& location, std::string_view candidate) {
  std::string_view rest = candidate;
  if (!location.path.empty()) {
    if (!rest.starts_with(location.path)) return false;
    rest.remove_prefix(location.path.size());
    if (!rest.starts_with('/')) return false;
  }
  int segments = 0;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) ++segments;
    start = end + 1;
  }
  return segments == 1;
}

}  // namespace tavro::catalog
