#include "db/catalog/repo/model_rows.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/repo/row_guards.h"
#include "db/storage/storage_error.h"

namespace tavro::catalog {
namespace {

BackendError conversion(std::string column, std::string detail) {
  return BackendError::TypeConversion{std::move(column), std::move(detail)};
}

std::optional<std::string> string_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

storage::StorageResult<storage::StorageUrl> ModelLocation::from_stored() const {
  if (const auto* a = std::get_if<Artifact>(&value)) return a->url;
  return storage::StorageUrl::parse(std::get<External>(value).text);
}

Result<storage::StorageUrl> parse_artifact_location(std::string_view text) {
  auto url = storage::StorageUrl::parse(text);
  if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
  return std::move(*url);
}

BResult<ModelRow> ModelRow::decode(const CatalogRow& row) {
  ModelRow m;
  std::string task, backend;
  std::optional<std::int32_t> version;
  std::optional<std::string> metadata, prefix, external;
  RowReader in(row);
  in.text("model_id", m.model_id)
      .text("name", m.name)
      .text("model_type", m.model_type)
      .text("task", task)
      .then([&]() -> BResult<void> {
        auto t = config::parse_model_task(task);
        if (!t) return bfail(conversion("task", t.error()));
        m.task = *t;
        return {};
      })
      .text("backend", backend)
      .then([&]() -> BResult<void> {
        if (backend == kLocalBackendName)
          m.backend = ModelBackend::Local;
        else if (backend == kRemoteBackendName)
          m.backend = ModelBackend::Remote;
        else
          return bfail(conversion(
              "backend",
              TavroError::config(fmt::format("unknown model backend '{}': the engine "
                                             "runs '{}' and '{}'",
                                             backend, kLocalBackendName, kRemoteBackendName))
                  .display()));
        return {};
      })
      .opt_i32("version", version)
      .text("status", m.status)
      .opt_text("metadata", metadata)
      .text("created_at", m.created_at)
      .opt_text("artifact_prefix", prefix)
      .opt_text("external_location", external)
      .then([&]() -> BResult<void> {
        if (prefix && external)
          return bfail(conversion(
              "artifact_prefix",
              fmt::format("model row '{}' names both an artifact and an external location",
                          m.model_id)));
        if (external) m.location = ModelLocation{ModelLocation::External{*external}};
        if (prefix) {
          auto url = parse_artifact_location(*prefix);
          if (!url) return bfail(conversion("artifact_prefix", url.error().display()));
          m.location = ModelLocation{ModelLocation::Artifact{std::move(*url)}};
        }
        return {};
      });
  if (!in.ok()) return bfail(in.status().error());
  m.version = version.value_or(1);
  if (metadata) {
    auto j = nlohmann::json::parse(*metadata, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      m.base_model_id = string_member(j, "base_model_id");
      m.config_json = string_member(j, "config_json");
    }
  }
  return m;
}

std::string model_metadata_json(const std::optional<std::string>& base_model_id,
                                const std::optional<std::string>& config_json) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["base_model_id"] = base_model_id ? nlohmann::ordered_json(*base_model_id) : nullptr;
  j["config_json"] = config_json ? nlohmann::ordered_json(*config_json) : nullptr;
  return j.dump();
}

Status check_model_name(std::string_view name) {
  if (name.empty()) return fail(TavroError::Model{"", "a model name must not be empty"});
  if (name.find("::") != std::string_view::npos)
    return fail(TavroError::Model{std::string(name),
                                  "a model name must not contain '::', which separates the "
                                  "tenant, name and version of a model id"});
  return {};
}

std::string model_cache_key(const std::optional<TenantId>& tenant, std::string_view name,
                            std::int64_t version) {
  if (tenant) return fmt::format("{}::{}::{}", tenant->to_string(), name, version);
  return fmt::format("{}::{}", name, version);
}

Result<TrainedModelRow> trained_model_row(const std::optional<TenantId>& tenant,
                                          const TrainedModelSpec& spec, std::string_view status) {
  if (auto ok = check_model_name(spec.name); !ok) return fail(std::move(ok.error()));
  TrainedModelRow r;
  r.model_id = model_cache_key(tenant, spec.name, spec.version);
  r.name = spec.name;
  r.model_type = spec.model_type;
  r.task = std::string(config::as_str(spec.task));
  r.backend = std::string(spec.remote ? kRemoteBackendName : kLocalBackendName);
  r.status = std::string(status);
  r.metadata = model_metadata_json(spec.base_model_id, spec.config_json);
  r.version = spec.version;
  r.tenant = tenant;
  return r;
}

Result<TrainedModelRow> trained_model_insert(const std::optional<TenantId>& tenant,
                                             const TrainedModelSpec& spec, std::string_view status,
                                             std::string artifact_prefix) {
  auto r = trained_model_row(tenant, spec, status);
  if (!r) return r;
  r->artifact_prefix = std::move(artifact_prefix);
  return r;
}

BResult<void> upsert_trained_model(CatalogConn& conn, const TrainedModelRow& row,
                                   std::string_view stamp) {
  auto n = upsert_trained_model_rows(conn, row, stamp);
  if (!n) return bfail(n.error());
  if (*n == 0)
    return bfail(BackendError::Constraint{
        "models", fmt::format("model id '{}' is registered by another owner", row.model_id)});
  return {};
}

BResult<std::uint64_t> upsert_trained_model_rows(CatalogConn& conn, const TrainedModelRow& row,
                                                 std::string_view stamp) {
  CatalogArgs a;
  a.push(CatalogValue::text(row.model_id));
  a.push(CatalogValue::text(row.name));
  a.push(CatalogValue::text(row.model_type));
  a.push(CatalogValue::text(row.task));
  a.push(CatalogValue::text(row.backend));
  a.push(CatalogValue::integer(row.version));
  a.push(CatalogValue::text(row.status));
  a.push(CatalogValue::text(row.metadata));
  a.push(CatalogValue::opt_text(row.artifact_prefix));
  a.push(tenant_value(row.tenant));
  a.push(CatalogValue::text(std::string(stamp)));
  // The owner guard of the update: NULL-safe equality, so two global rows
  // match and a global row never matches a tenant's.
  const char* same_owner = conn.dialect() == SqlDialect::Postgres
                               ? "models.tenant_id IS NOT DISTINCT FROM excluded.tenant_id"
                               : "models.tenant_id IS excluded.tenant_id";
  auto n = conn.execute(
      fmt::format(
          "INSERT INTO models (model_id, name, model_type, task, backend, version, status, "
          "metadata, artifact_prefix, tenant_id, created_at, updated_at) VALUES ($1, $2, $3, $4, "
          "$5, $6, $7, $8, $9, $10, $11, $11) ON CONFLICT(model_id) DO UPDATE SET model_type = "
          "excluded.model_type, task = excluded.task, backend = excluded.backend, status = "
          "excluded.status, metadata = excluded.metadata, artifact_prefix = "
          "excluded.artifact_prefix, external_location = NULL, updated_at = excluded.updated_at "
          "WHERE {}",
          same_owner),
      a);
  return n;
}

}  // namespace tavro::catalog
