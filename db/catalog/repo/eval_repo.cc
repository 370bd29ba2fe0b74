#include "db/catalog/repo/eval_repo.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "db/catalog/repo/row_guards.h"

namespace tavro::catalog {

namespace {

BResult<void> write_run(CatalogConn& conn, const EvalRunRow& run,
                        const std::optional<TenantId>& tenant) {
  CatalogArgs a;
  a.push(CatalogValue::text(run.run_id));
  a.push(CatalogValue::text(run.eval_type));
  a.push(CatalogValue::opt_text(run.model_id));
  a.push(CatalogValue::text(run.source_id));
  a.push(CatalogValue::text(run.golden_source));
  a.push(run.k ? CatalogValue::integer(*run.k) : CatalogValue::null(CatalogNullKind::Int));
  a.push(CatalogValue::text(run.metrics));
  a.push(CatalogValue::text(run.status));
  a.push(CatalogValue::text(run.created_at));
  a.push(tenant_value(tenant));
  auto n = conn.execute(
      "INSERT INTO eval_runs (run_id, eval_type, model_id, source_id, golden_source, k, "
      "metrics, status, created_at, tenant_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
      "$10)",
      a);
  if (!n) return bfail(n.error());
  return {};
}

BResult<void> write_per_query(CatalogConn& conn, const std::vector<EvalPerQueryRow>& rows,
                              const std::optional<TenantId>& tenant) {
  for (std::size_t start = 0; start < rows.size(); start += EvalRepo::kPerQueryChunkRows) {
    const std::size_t end = std::min(rows.size(), start + EvalRepo::kPerQueryChunkRows);
    std::string sql =
        "INSERT INTO _tavro_eval_per_query (eval_run_id, query_id, cohorts, metrics, "
        "tenant_id) VALUES ";
    CatalogArgs a;
    for (std::size_t i = start; i < end; ++i) {
      const std::size_t p = a.len();
      if (i > start) sql += ", ";
      sql += fmt::format("(${}, ${}, ${}, ${}, ${})", p + 1, p + 2, p + 3, p + 4, p + 5);
      a.push(CatalogValue::text(rows[i].eval_run_id));
      a.push(CatalogValue::text(rows[i].query_id));
      a.push(CatalogValue::text(rows[i].cohorts));
      a.push(CatalogValue::text(rows[i].metrics));
      a.push(tenant_value(tenant));
    }
    auto n = conn.execute(sql, a);
    if (!n) return bfail(n.error());
  }
  return {};
}

std::mutex g_hook_mu;
std::function<std::optional<std::string>()> g_between_inserts;

}  // namespace

void EvalRepo::set_between_inserts_hook(std::function<std::optional<std::string>()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_between_inserts = std::move(hook);
}

Result<void> EvalRepo::insert_run(const EvalRunRow& run) const {
  const auto tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<void> { return write_run(conn, run, tenant); }));
}

Result<void> EvalRepo::insert_per_query(const std::vector<EvalPerQueryRow>& rows) const {
  if (rows.empty()) return {};
  const auto tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<void> { return write_per_query(conn, rows, tenant); }));
}

Result<void> EvalRepo::insert_run_with_per_query(const EvalRunRow& run,
                                                 const std::vector<EvalPerQueryRow>& rows) const {
  const auto tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<void> {
        if (auto written = write_run(conn, run, tenant); !written) return written;
        std::function<std::optional<std::string>()> hook;
        {
          std::lock_guard lock(g_hook_mu);
          hook = g_between_inserts;
        }
        if (hook)
          if (auto text = hook()) return bfail(BackendError::Execution{std::move(*text)});
        return write_per_query(conn, rows, tenant);
      }));
}

Result<std::vector<EvalPerQueryRow>> EvalRepo::list_per_query(std::string_view run_id) const {
  const auto tenant = catalog_.current_tenant();
  return to_tavro(
      catalog_.catalog().transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(run_id)));
        a.push(tenant_value(tenant));
        return conn.fetch_all<EvalPerQueryRow>(
            fmt::format("SELECT {} FROM _tavro_eval_per_query WHERE eval_run_id = $1 AND "
                        "(tenant_id = $2 OR tenant_id IS NULL) ORDER BY query_id",
                        "eval_run_id, query_id, cohorts, metrics"),
            a);
      }));
}

}  // namespace tavro::catalog
