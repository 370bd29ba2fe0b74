#include "db/catalog/repo/version_repo.h"

#include <fmt/format.h>

#include "db/catalog/repo/result_repo.h"

namespace tavro::catalog {
namespace {

constexpr std::string_view kTableMiss = "table";
constexpr std::string_view kVersionMiss = "version";

BackendError table_miss() {
  return BackendError::Busy{std::string(kTableMiss)};
}
BackendError version_miss() {
  return BackendError::Busy{std::string(kVersionMiss)};
}

bool is_miss(const BackendError& e, std::string_view word) {
  const auto* busy = e.as<BackendError::Busy>();
  return busy && busy->text == word;
}

CatalogValue opt_int(const std::optional<std::int64_t>& v) {
  return v ? CatalogValue::integer(*v) : CatalogValue::null(CatalogNullKind::Int);
}

struct TableVersionState {
  std::int64_t next_version = 0;
  std::optional<std::int64_t> current_version;
  std::string parquet_path;
  std::optional<std::string> tenant_id;

  static BResult<TableVersionState> decode(const CatalogRow& row) {
    TableVersionState s;
    auto n = row.get_i64("next_version");
    if (!n) return bfail(n.error());
    auto c = row.get_opt_i64("current_version");
    if (!c) return bfail(c.error());
    auto p = row.get_string("parquet_path");
    if (!p) return bfail(p.error());
    auto t = row.get_opt_string("tenant_id");
    if (!t) return bfail(t.error());
    return TableVersionState{*n, *c, std::move(*p), std::move(*t)};
  }
};

// Marks the version failed at `stamp` if it is still ready; the rows it
// changed.
BResult<std::uint64_t> fail_ready_row(CatalogConn& conn, std::string_view stamp,
                                      std::string_view table, std::int64_t version,
                                      const RowTenantScope& scope) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(stamp)));
  a.push(CatalogValue::text(std::string(table)));
  a.push(CatalogValue::integer(version));
  std::string tenant = exact_tenant_clause(scope, "", a);
  return conn.execute(
      fmt::format("UPDATE result_table_versions SET status = 'failed', completed_at = $1 "
                  "WHERE table_name = $2 AND version = $3 AND status = 'ready'{}",
                  tenant),
      a);
}

}  // namespace

Result<std::string> version_manifest_url(std::string_view parquet_path, std::int64_t version) {
  const std::size_t slash = parquet_path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? parquet_path : parquet_path.substr(slash + 1);
  constexpr std::string_view kExt = ".parquet";
  if (!name.ends_with(kExt) || name.size() == kExt.size())
    return fail(TavroError::config(
        fmt::format("result-table URL '{}' does not name a `.parquet` object", parquet_path)));
  std::string_view prefix =
      slash == std::string_view::npos ? std::string_view{} : parquet_path.substr(0, slash + 1);
  std::string_view stem = name.substr(0, name.size() - kExt.size());
  return fmt::format("{}{}__v{}.version.json", prefix, stem, version);
}

TavroError VersionRepo::classify_after_rollback(const BackendError& error,
                                                const VersionGuardKey* key, std::string_view table,
                                                const RowTenantScope& scope,
                                                std::optional<std::int64_t> expected) const {
  if (is_miss(error, kTableMiss)) {
    auto row = read_table_guard(table);
    if (!row) return std::move(row.error());
    return classify_table_miss(table, scope, expected, *row);
  }
  if (key && is_miss(error, kVersionMiss)) {
    auto row = fetch_version_guard(key->table_name, key->version);
    if (!row) return std::move(row.error());
    return classify_version_miss(*key, *row);
  }
  return TavroError::backend(error);
}

Result<BegunVersion> VersionRepo::begin_version(std::string_view table,
                                                std::optional<std::int64_t> expected_current,
                                                std::string_view writer_id,
                                                std::string_view created_at, Duration lease,
                                                const RowTenantScope& scope) const {
  auto r = catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<BegunVersion> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(table)));
        std::string current = "current_version IS NULL";
        if (expected_current) {
          a.push(CatalogValue::integer(*expected_current));
          current = fmt::format("current_version = ${}", a.len());
        }
        std::string tenant = exact_tenant_clause(scope, "", a);
        auto n = conn.execute(
            fmt::format("UPDATE result_tables SET next_version = next_version + 1 WHERE "
                        "table_name = $1 AND status = 'ready' AND {}{}",
                        current, tenant),
            a);
        if (!n) return bfail(n.error());
        if (*n != 1) return bfail(table_miss());
        CatalogArgs by_name;
        by_name.push(CatalogValue::text(std::string(table)));
        auto state = conn.fetch_optional<TableVersionState>(
            "SELECT next_version, current_version, parquet_path, tenant_id FROM result_tables "
            "WHERE table_name = $1",
            by_name);
        if (!state) return bfail(state.error());
        if (!*state) return bfail(table_miss());
        BegunVersion out;
        out.version = static_cast<std::int64_t>((*state)->next_version) - 1;
        if ((*state)->current_version) out.parent = *(*state)->current_version;
        out.tenant_id = (*state)->tenant_id;
        auto manifest = version_manifest_url((*state)->parquet_path, out.version);
        if (!manifest) return bfail(BackendError::Execution{manifest.error().display()});
        out.manifest_path = std::move(*manifest);
        CatalogArgs ins;
        ins.push(CatalogValue::text(std::string(table)));
        ins.push(CatalogValue::integer(out.version));
        ins.push(opt_int(out.parent));
        ins.push(CatalogValue::text(out.manifest_path));
        ins.push(CatalogValue::text(std::string(writer_id)));
        ins.push(CatalogValue::opt_text(out.tenant_id));
        ins.push(CatalogValue::text(std::string(created_at)));
        std::string value = lease_expiry_value(conn.dialect(), lease, ins);
        auto put = conn.execute(
            fmt::format("INSERT INTO result_table_versions (table_name, version, parent_version, "
                        "status, manifest_path, writer_id, tenant_id, created_at, "
                        "lease_expires_at) VALUES ($1, $2, $3, 'building', $4, $5, $6, $7, {})",
                        value),
            ins);
        if (!put) return bfail(put.error());
        return out;
      });
  if (r) return std::move(*r);
  return fail(classify_after_rollback(r.error(), nullptr, table, scope, expected_current));
}

Status VersionRepo::pass_version_zero(std::string_view table, const RowTenantScope& scope) const {
  auto r = catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<void> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(table)));
        std::string tenant = exact_tenant_clause(scope, "", a);
        auto n = conn.execute(
            fmt::format("UPDATE result_tables SET next_version = 1 WHERE table_name = $1 AND "
                        "status = 'ready' AND current_version IS NULL AND next_version = 0{}",
                        tenant),
            a);
        if (!n) return bfail(n.error());
        return {};
      });
  if (!r) return fail(TavroError::backend(r.error()));
  return {};
}

Status VersionRepo::insert_initial_version(std::string_view table, std::int64_t version,
                                           std::string_view manifest_path,
                                           std::string_view identity, std::int64_t live_rows,
                                           std::string_view stamp,
                                           const RowTenantScope& scope) const {
  auto r = catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<void> {
        CatalogArgs a;
        a.push(CatalogValue::integer(version));
        a.push(CatalogValue::integer(version + 1));
        a.push(CatalogValue::text(std::string(table)));
        std::string tenant = exact_tenant_clause(scope, "", a);
        auto n = conn.execute(
            fmt::format("UPDATE result_tables SET current_version = $1, next_version = $2 WHERE "
                        "table_name = $3 AND status = 'ready' AND current_version IS NULL AND "
                        "next_version = $1{}",
                        tenant),
            a);
        if (!n) return bfail(n.error());
        if (*n != 1) return bfail(table_miss());
        CatalogArgs by_name;
        by_name.push(CatalogValue::text(std::string(table)));
        auto set = conn.query("SELECT tenant_id FROM result_tables WHERE table_name = $1", by_name);
        if (!set) return bfail(set.error());
        std::optional<std::string> row_tenant;
        if (!set->rows.empty()) {
          auto t = CatalogRow(*set, set->rows.size() - 1).get_opt_string("tenant_id");
          if (!t) return bfail(t.error());
          row_tenant = std::move(*t);
        }
        return insert_ready_first_version(conn, table, version, manifest_path, identity, live_rows,
                                          row_tenant, stamp);
      });
  if (r) return {};
  return fail(classify_after_rollback(r.error(), nullptr, table, scope, std::nullopt));
}

BResult<void> VersionRepo::insert_ready_first_version(
    CatalogConn& conn, std::string_view table, std::int64_t version, std::string_view manifest_path,
    std::string_view identity, std::int64_t live_rows, const std::optional<std::string>& tenant_id,
    std::string_view stamp) {
  CatalogArgs ins;
  ins.push(CatalogValue::text(std::string(table)));
  ins.push(CatalogValue::integer(version));
  ins.push(CatalogValue::text(std::string(manifest_path)));
  ins.push(CatalogValue::text(std::string(identity)));
  ins.push(CatalogValue::integer(live_rows));
  ins.push(CatalogValue::opt_text(tenant_id));
  ins.push(CatalogValue::text(std::string(stamp)));
  auto put = conn.execute(
      "INSERT INTO result_table_versions (table_name, version, parent_version, status, "
      "manifest_path, identity, live_rows, masked_rows, tenant_id, created_at, "
      "completed_at) VALUES ($1, $2, NULL, 'ready', $3, $4, $5, 0, $6, $7, $7)",
      ins);
  if (!put) return bfail(put.error());
  return {};
}

Status VersionRepo::publish_version(const VersionGuardKey& key,
                                    std::optional<std::int64_t> expected_parent,
                                    std::string_view identity, std::int64_t live_rows,
                                    std::int64_t masked_rows, std::string_view completed_at,
                                    std::string_view input_anchors_json, Duration lease) const {
  if (auto ok = ResultRepo::check_row_count(key.table_name, live_rows); !ok)
    return fail(ok.error());
  auto r = catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<void> {
        CatalogArgs renew;
        std::string value = lease_expiry_value(conn.dialect(), lease, renew);
        std::string guard = version_guard_args(key, renew);
        auto n = conn.execute(fmt::format("UPDATE result_table_versions SET lease_expires_at = "
                                          "{} WHERE {}",
                                          value, guard),
                              renew);
        if (!n) return bfail(n.error());
        if (*n != 1) return bfail(version_miss());
        CatalogArgs done;
        done.push(CatalogValue::text(std::string(identity)));
        done.push(CatalogValue::integer(live_rows));
        done.push(CatalogValue::integer(masked_rows));
        done.push(CatalogValue::text(std::string(completed_at)));
        guard = version_guard_args(key, done);
        n = conn.execute(fmt::format("UPDATE result_table_versions SET status = 'ready', identity "
                                     "= $1, live_rows = $2, masked_rows = $3, completed_at = $4, "
                                     "lease_expires_at = NULL WHERE {}",
                                     guard),
                         done);
        if (!n) return bfail(n.error());
        if (*n != 1) return bfail(version_miss());
        CatalogArgs cas;
        cas.push(CatalogValue::integer(key.version));
        cas.push(CatalogValue::integer(live_rows));
        cas.push(CatalogValue::text(std::string(input_anchors_json)));
        cas.push(CatalogValue::text(key.table_name));
        std::string current = "current_version IS NULL";
        if (expected_parent) {
          cas.push(CatalogValue::integer(*expected_parent));
          current = fmt::format("current_version = ${}", cas.len());
        }
        std::string tenant = exact_tenant_clause(key.scope, "", cas);
        n = conn.execute(fmt::format("UPDATE result_tables SET current_version = $1, row_count = "
                                     "$2, input_anchors_json = $3 WHERE table_name = $4 AND "
                                     "status = 'ready' AND {}{}",
                                     current, tenant),
                         cas);
        if (!n) return bfail(n.error());
        if (*n != 1) return bfail(table_miss());
        return {};
      });
  if (r) return {};
  return fail(classify_after_rollback(r.error(), &key, key.table_name, key.scope, expected_parent));
}

Status VersionRepo::transition_building(const VersionGuardKey& key, std::string_view set,
                                        CatalogArgs set_args) const {
  auto r = catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::optional<std::optional<VersionProbe>>> {
        CatalogArgs a = set_args;
        std::string guard = version_guard_args(key, a);
        auto n = conn.execute(
            fmt::format("UPDATE result_table_versions SET {} WHERE {}", set, guard), a);
        if (!n) return bfail(n.error());
        if (*n == 1) return std::optional<std::optional<VersionProbe>>{};
        auto row = read_version_guard(conn, key.table_name, key.version);
        if (!row) return bfail(row.error());
        return std::optional<std::optional<VersionProbe>>{std::move(*row)};
      });
  if (!r) return fail(TavroError::backend(std::move(r.error())));
  if (*r) return fail(classify_version_miss(key, **r));
  return {};
}

Status VersionRepo::mark_failed(const VersionGuardKey& key, std::string_view stamp) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(stamp)));
  return transition_building(key, "status = 'failed', completed_at = $1, lease_expires_at = NULL",
                             std::move(a));
}

Result<bool> VersionRepo::adopt_building(std::string_view new_writer, std::string_view table,
                                         std::int64_t version, Duration lease,
                                         const RowTenantScope& scope) const {
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<bool> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(new_writer)));
        std::string value = lease_expiry_value(conn.dialect(), lease, a);
        a.push(CatalogValue::text(std::string(table)));
        const std::size_t t = a.len();
        a.push(CatalogValue::integer(version));
        const std::size_t v = a.len();
        std::string free = lease_free_predicate("lease_expires_at", conn.dialect(), a);
        std::string tenant = exact_tenant_clause(scope, "", a);
        auto n = conn.execute(
            fmt::format("UPDATE result_table_versions SET writer_id = $1, lease_expires_at = {} "
                        "WHERE table_name = ${} AND version = ${} AND status = 'building' AND {}{}",
                        value, t, v, free, tenant),
            a);
        if (!n) return bfail(n.error());
        return *n == 1;
      }));
}

Result<std::vector<VersionRow>> VersionRepo::list_reclaimable_building(bool held) const {
  const std::optional<TenantId> tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::vector<VersionRow>> {
        CatalogArgs a;
        std::string lease = lease_free_predicate("lease_expires_at", conn.dialect(), a);
        if (held) lease = "NOT " + lease;
        std::string visible = visible_tenant_clause(tenant, a);
        return conn.fetch_all<VersionRow>(
            fmt::format("SELECT * FROM result_table_versions WHERE status = 'building' AND {}{} "
                        "ORDER BY table_name, version",
                        lease, visible),
            a);
      }));
}

Result<bool> VersionRepo::roll_back_to_parent(std::string_view stamp, std::string_view table,
                                              std::int64_t version,
                                              std::optional<std::int64_t> parent,
                                              const RowTenantScope& scope) const {
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<bool> {
        CatalogArgs a;
        a.push(opt_int(parent));
        a.push(CatalogValue::text(std::string(table)));
        a.push(CatalogValue::integer(version));
        std::string tenant = exact_tenant_clause(scope, "", a);
        auto moved = conn.execute(
            fmt::format("UPDATE result_tables SET current_version = $1 WHERE table_name = $2 AND "
                        "current_version = $3 AND status = 'ready'{}",
                        tenant),
            a);
        if (!moved) return bfail(moved.error());
        if (*moved != 1) return false;
        auto failed = fail_ready_row(conn, stamp, table, version, scope);
        if (!failed) return bfail(failed.error());
        return true;
      }));
}

Result<bool> VersionRepo::fail_ready_version(std::string_view stamp, std::string_view table,
                                             std::int64_t version,
                                             const RowTenantScope& scope) const {
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<bool> {
        auto n = fail_ready_row(conn, stamp, table, version, scope);
        if (!n) return bfail(n.error());
        return *n == 1;
      }));
}

Result<bool> VersionRepo::delete_version(std::string_view table, std::int64_t version,
                                         const RowTenantScope& scope) const {
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<bool> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(table)));
        a.push(CatalogValue::integer(version));
        std::string tenant = exact_tenant_clause(scope, "", a);
        auto n = conn.execute(
            fmt::format("DELETE FROM result_table_versions WHERE table_name = $1 AND version = $2 "
                        "AND status IN ('ready', 'failed'){}",
                        tenant),
            a);
        if (!n) return bfail(n.error());
        return *n == 1;
      }));
}

Result<std::optional<VersionRow>> VersionRepo::get_version(std::string_view table,
                                                           std::int64_t version) const {
  const std::optional<TenantId> tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::optional<VersionRow>> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(table)));
        a.push(CatalogValue::integer(version));
        std::string visible = visible_tenant_clause(tenant, a);
        return conn.fetch_optional<VersionRow>(
            fmt::format("SELECT * FROM result_table_versions WHERE table_name = $1 AND version = "
                        "$2{}",
                        visible),
            a);
      }));
}

Result<std::vector<VersionRow>> VersionRepo::list_versions(std::string_view table) const {
  const std::optional<TenantId> tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::vector<VersionRow>> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(table)));
        std::string visible = visible_tenant_clause(tenant, a);
        return conn.fetch_all<VersionRow>(
            fmt::format("SELECT * FROM result_table_versions WHERE table_name = $1{} ORDER BY "
                        "version",
                        visible),
            a);
      }));
}

Result<std::optional<GuardRow>> VersionRepo::read_table_guard(std::string_view table) const {
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) { return ResultRepo::select_guard_row(conn, table); }));
}

BResult<std::optional<VersionProbe>> VersionRepo::read_version_guard(CatalogConn& conn,
                                                                     std::string_view table,
                                                                     std::int64_t version) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(table)));
  a.push(CatalogValue::integer(version));
  return conn.fetch_optional<VersionProbe>(
      "SELECT tenant_id, status, writer_id FROM result_table_versions WHERE table_name = $1 AND "
      "version = $2",
      a);
}

Result<std::optional<VersionProbe>> VersionRepo::fetch_version_guard(std::string_view table,
                                                                     std::int64_t version) const {
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) { return read_version_guard(conn, table, version); }));
}

}  // namespace tavro::catalog
