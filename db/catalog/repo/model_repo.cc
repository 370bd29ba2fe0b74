#include "db/catalog/repo/model_repo.h"

#include <fmt/format.h>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/lease/job_status.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/tenant_guard.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::catalog {
namespace {

constexpr std::string_view kModelColumns =
    "model_id, name, model_type, task, backend, version, status, metadata, artifact_prefix, "
    "external_location, created_at";

struct Count {
  std::int64_t n = 0;
  [[nodiscard]] static BResult<Count> decode(const CatalogRow& row) {
    auto v = row.get_i64("n");
    if (!v) return bfail(v.error());
    return Count{*v};
  }
};

struct Holder {
  std::optional<std::string> artifact_prefix;
  [[nodiscard]] static BResult<Holder> decode(const CatalogRow& row) {
    auto p = row.get_opt_string("artifact_prefix");
    if (!p) return bfail(p.error());
    return Holder{std::move(*p)};
  }
};

}  // namespace

bool is_generic_model_type(std::string_view t) {
  return t == "local" || t == "remote" || t == "embedding" || t == "huggingface";
}

Result<std::optional<ModelRow>> ModelRepo::get_model(std::string_view name) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(name)));
  a.push(tenant_value(catalog_.current_tenant()));
  std::string sql = fmt::format(
      "SELECT {} FROM models WHERE name = $1 AND (tenant_id = $2 OR tenant_id IS NULL) ORDER BY "
      "(tenant_id IS NOT NULL) DESC, version DESC LIMIT 1",
      kModelColumns);
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& c) { return c.fetch_optional<ModelRow>(sql, a); }));
}

Result<std::optional<ModelRow>> ModelRepo::lookup_model(std::string_view name,
                                                        std::int32_t version) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(name)));
  a.push(CatalogValue::integer(version));
  a.push(tenant_value(catalog_.current_tenant()));
  std::string sql = fmt::format(
      "SELECT {} FROM models WHERE name = $1 AND version = $2 AND (tenant_id = $3 OR tenant_id IS "
      "NULL) ORDER BY (tenant_id IS NOT NULL) DESC LIMIT 1",
      kModelColumns);
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& c) { return c.fetch_optional<ModelRow>(sql, a); }));
}

Result<std::vector<ModelRow>> ModelRepo::list_models() const {
  CatalogArgs a;
  std::string sql;
  if (db::is_unscoped()) {
    sql = fmt::format("SELECT {} FROM models ORDER BY created_at", kModelColumns);
  } else {
    a.push(tenant_value(catalog_.current_tenant()));
    sql = fmt::format(
        "SELECT {} FROM models WHERE (tenant_id = $1 OR tenant_id IS NULL) ORDER BY created_at",
        kModelColumns);
  }
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& c) { return c.fetch_all<ModelRow>(sql, a); }));
}

Result<ModelDeleteOutcome> ModelRepo::delete_model(std::string_view name, std::string_view model_id,
                                                   std::uint32_t retention_days) const {
  const auto tenant = catalog_.current_tenant();
  const SqlDialect d = catalog_.catalog().dialect();
  struct Check {
    std::string label;
    std::string sql;
    CatalogArgs args;
  };
  std::vector<Check> checks;
  // The delete below only ever removes a row of exactly this tenant. A
  // tenant's own model is reachable from that tenant's rows alone; a shared
  // model (no tenant) from every tenant's, so its references are counted
  // across all of them, or a shared model would go while tenants' tables
  // still name it.
  const std::string owner_term = tenant ? "(tenant_id = $2 OR (tenant_id IS NULL AND $2 IS NULL))"
                                        : "CAST($2 AS TEXT) IS NULL";
  auto exact = [&](std::string_view table, std::string_view column) {
    return fmt::format("SELECT COUNT(*) AS n FROM {} WHERE {} = $1 AND {}", table, column,
                       owner_term);
  };
  auto plain = [&](std::string_view key) {
    CatalogArgs a;
    a.push(CatalogValue::text(std::string(key)));
    a.push(tenant_value(tenant));
    return a;
  };
  checks.push_back({"result_tables", exact("result_tables", "model_id"), plain(name)});
  checks.push_back({"eval_runs", exact("eval_runs", "model_id"), plain(model_id)});
  for (auto [label, column, key] : {std::tuple{"jobs.model_ref", "model_ref", model_id},
                                    std::tuple{"jobs.output_model_id", "output_model_id", name},
                                    std::tuple{"jobs.model_source", "model_source", name}}) {
    CatalogArgs a = plain(key);
    // A job still counts unless pruning would already have removed it.
    std::string aged = older_than_predicate(
        AgeColumn::UpdatedAt, std::nullopt, d,
        Duration::seconds(static_cast<std::uint64_t>(retention_days) * 86400), a);
    checks.push_back({label,
                      fmt::format("SELECT COUNT(*) AS n FROM jobs WHERE {} = $1 AND {} AND NOT "
                                  "(status IN ({}) AND {})",
                                  column, owner_term, terminal_sql_list(), aged),
                      std::move(a)});
  }
  CatalogArgs del = plain(model_id);
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::Serializable, [&](CatalogConn& c) -> BResult<ModelDeleteOutcome> {
        c.set_tenant(tenant);
        std::vector<std::string> referrers;
        for (const auto& ch : checks) {
          auto n = c.fetch_optional<Count>(ch.sql, ch.args);
          if (!n) return bfail(n.error());
          if (*n && (*n)->n > 0) referrers.push_back(ch.label);
        }
        if (!referrers.empty())
          return ModelDeleteOutcome{ModelDeleteOutcome::Referenced{std::move(referrers)}};
        auto n = c.execute(
            "DELETE FROM models WHERE model_id = $1 AND (tenant_id = $2 OR (tenant_id IS NULL AND "
            "$2 IS NULL))",
            del);
        if (!n) return bfail(n.error());
        return ModelDeleteOutcome{ModelDeleteOutcome::Deleted{*n}};
      }));
}

Result<void> ModelRepo::register_loaded_model(const std::optional<TenantId>& tenant,
                                              const LoadedModelRecord& m) const {
  if (auto ok = check_model_name(m.name); !ok) return ok;
  const std::string model_id = model_cache_key(tenant, m.name, m.version);
  const std::string stamp = now_stamp();
  CatalogArgs a;
  a.push(CatalogValue::text(model_id));
  a.push(CatalogValue::text(m.name));
  a.push(CatalogValue::text(m.model_type));
  a.push(CatalogValue::text(std::string(config::as_str(m.task))));
  a.push(CatalogValue::text(std::string(m.remote ? kRemoteBackendName : kLocalBackendName)));
  a.push(CatalogValue::integer(m.version));
  a.push(CatalogValue::text(model_metadata_json(m.base_model_id, m.config_json)));
  a.push(CatalogValue::opt_text(m.external_location));
  a.push(tenant_value(tenant));
  a.push(CatalogValue::text(stamp));
  a.push(CatalogValue::text(stamp));
  const SqlDialect d = catalog_.catalog().dialect();
  // Beside the training-output guard, the owner guard: an id is only ever
  // updated for the owner that wrote it.
  std::string sql = fmt::format(
      "INSERT INTO models (model_id, name, model_type, task, backend, version, status, metadata, "
      "external_location, tenant_id, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, "
      "'registered', $7, $8, $9, $10, $11) ON CONFLICT(model_id) DO UPDATE SET metadata = "
      "excluded.metadata, backend = excluded.backend, task = excluded.task, model_type = "
      "excluded.model_type, external_location = COALESCE(excluded.external_location, "
      "models.external_location), updated_at = excluded.updated_at WHERE models.artifact_prefix "
      "IS NULL AND {}",
      d == SqlDialect::Postgres ? "models.tenant_id IS NOT DISTINCT FROM excluded.tenant_id"
                                : "models.tenant_id IS excluded.tenant_id");
  CatalogArgs r;
  r.push(CatalogValue::text(model_id));
  enum class Miss { None, Training, Owner };
  auto miss = to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) -> BResult<Miss> {
        c.set_tenant(tenant);
        auto n = c.execute(sql, a);
        if (!n) return bfail(n.error());
        if (*n == 1) return Miss::None;
        auto held =
            c.fetch_optional<Holder>("SELECT artifact_prefix FROM models WHERE model_id = $1", r);
        if (!held) return bfail(held.error());
        return *held && (*held)->artifact_prefix ? Miss::Training : Miss::Owner;
      }));
  if (!miss) return fail(std::move(miss.error()));
  switch (*miss) {
    case Miss::None: return {};
    case Miss::Training:
      return fail(TavroError::Model{
          m.name,
          "is the output of a training job; its catalog row is written by the job that produced "
          "it and cannot be re-registered"});
    case Miss::Owner: break;
  }
  return fail(TavroError::backend(BackendError::Constraint{
      "models", fmt::format("model id '{}' is registered by another owner", model_id)}));
}

Result<void> register_loaded(const ModelRepo& repo, const std::optional<TenantId>& tenant,
                             const LoadedModelRecord& model) {
  auto found = repo.lookup_model(model.name, 1);
  if (!found) return fail(std::move(found.error()));
  if (*found && !is_generic_model_type((*found)->model_type)) {
    log::debug("tavro_ai::model::cache",
               "skipping generic load-bookkeeping registration: this id is already a "
               "catalog-managed record of a different kind",
               {{"model_id", model.name}});
    return {};
  }
  LoadedModelRecord m = model;
  m.version = 1;
  m.base_model_id.reset();
  m.config_json.reset();
  return repo.register_loaded_model(tenant, m);
}

}  // namespace tavro::catalog
