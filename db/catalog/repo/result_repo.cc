#include "db/catalog/repo/result_repo.h"

#include <fmt/format.h>

#include "db/catalog/repo/version_repo.h"

namespace tavro::catalog {
namespace {

constexpr std::string_view kGuardRowSql =
    "SELECT tenant_id, status, writer_id, current_version, replaces FROM result_tables WHERE "
    "table_name = $1";

CatalogValue opt_int(const std::optional<std::int32_t>& v) {
  return v ? CatalogValue::integer(*v) : CatalogValue::null(CatalogNullKind::Int);
}

// The outcome of a guarded step: applied, or missed with what the re-read saw.
struct Missed {
  std::optional<GuardRow> row;
};

}  // namespace

Status ResultRepo::check_row_count(std::string_view table, std::int64_t row_count) {
  if (row_count >= 0 && row_count <= kMaxRowCount) return {};
  return fail(TavroError::catalog(fmt::format(
      "result table `{}`: a row count of {} cannot be recorded (the catalog keeps at most {} rows "
      "per table); the table was not promoted",
      table, row_count, kMaxRowCount)));
}

Status ResultRepo::begin_building(const BuildingTableSpec& spec) const {
  const std::optional<TenantId> tenant = catalog_.current_tenant();
  const Catalog& cat = catalog_.catalog();
  auto r = cat.transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<void> {
        CatalogArgs a;
        a.push(CatalogValue::text(spec.table_name));
        a.push(CatalogValue::text(spec.source_id));
        a.push(CatalogValue::opt_text(spec.model_id));
        a.push(spec.task ? CatalogValue::text(std::string(config::as_str(*spec.task)))
                         : CatalogValue::null(CatalogNullKind::Text));
        a.push(CatalogValue::text(std::string(spec.kind.name())));
        a.push(CatalogValue::opt_text(spec.derived_from));
        a.push(CatalogValue::text(spec.parquet_path));
        a.push(opt_int(spec.dimensions));
        a.push(CatalogValue::opt_text(spec.key_column));
        a.push(CatalogValue::opt_text(spec.text_columns));
        a.push(tenant_value(tenant));
        a.push(CatalogValue::text(std::string(config::as_str(spec.storage_precision))));
        a.push(CatalogValue::integer(spec.oversample));
        a.push(CatalogValue::text(spec.created_at));
        a.push(CatalogValue::opt_text(spec.writer_id));
        a.push(CatalogValue::opt_text(spec.replaces));
        std::string lease;
        if (spec.lease) {
          lease = lease_expiry_value(conn.dialect(), *spec.lease, a);
        } else {
          a.push(CatalogValue::null(CatalogNullKind::Text));
          lease = fmt::format("${}", a.len());
        }
        auto ins = conn.execute(
            fmt::format(
                "INSERT INTO result_tables (table_name, source_id, model_id, task, kind, "
                "derived_from, parquet_path, dimensions, key_column, text_columns, tenant_id, "
                "storage_precision, oversample, created_at, writer_id, replaces, "
                "lease_expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
                "$13, $14, $15, $16, {})",
                lease),
            a);
        if (!ins) return bfail(ins.error());
        if (!spec.job) return {};
        CatalogArgs j;
        j.push(CatalogValue::text(spec.table_name));
        j.push(CatalogValue::text(spec.job->job_id));
        j.push(CatalogValue::text(spec.job->claimed_by));
        j.push(CatalogValue::text("running"));
        j.push(CatalogValue::integer(spec.job->attempts));
        auto n = conn.execute(
            "UPDATE jobs SET partial_result = $1 WHERE job_id = $2 AND claimed_by = $3 AND status "
            "= $4 "
            "AND attempts = $5 AND partial_result IS NULL",
            j);
        if (!n) return bfail(n.error());
        if (*n != 1) return bfail(BackendError::Busy{spec.job->job_id});
        return {};
      });
  if (r) return {};
  if (auto* busy = r.error().as<BackendError::Busy>())
    return fail(TavroError::JobAttemptSuperseded{busy->text});
  return fail(TavroError::backend(std::move(r.error())));
}

BResult<std::optional<GuardRow>> ResultRepo::select_guard_row(CatalogConn& conn,
                                                              std::string_view table) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(table)));
  return conn.fetch_optional<GuardRow>(kGuardRowSql, a);
}

Status ResultRepo::transition_building(const BuildingRowRef& guard, std::string_view set,
                                       CatalogArgs set_args) const {
  const Catalog& cat = catalog_.catalog();
  auto r = cat.transaction(
      false, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::optional<Missed>> {
        CatalogArgs a = set_args;
        std::string where = building_row_guard(guard, conn.dialect(), a);
        auto n = conn.execute(fmt::format("UPDATE result_tables SET {} WHERE {}", set, where), a);
        if (!n) return bfail(n.error());
        if (*n == 1) return std::optional<Missed>{};
        auto row = select_guard_row(conn, guard.table_name);
        if (!row) return bfail(row.error());
        return std::optional<Missed>{Missed{std::move(*row)}};
      });
  if (!r) return fail(TavroError::backend(std::move(r.error())));
  if (*r) return fail(classify_building_miss(guard, (*r)->row));
  return {};
}

Status ResultRepo::heartbeat(const BuildingRowRef& guard, Duration lease) const {
  CatalogArgs a;
  std::string value = lease_expiry_value(catalog_.catalog().dialect(), lease, a);
  BuildingRowRef held = guard;
  held.lease_held = true;
  return transition_building(held, fmt::format("lease_expires_at = {}", value), std::move(a));
}

Status ResultRepo::mark_failed(const BuildingRowRef& guard) const {
  CatalogArgs a;
  a.push(CatalogValue::text(now_stamp()));
  return transition_building(
      guard, "status = 'failed', row_count = 0, completed_at = $1, lease_expires_at = NULL",
      std::move(a));
}

Result<std::uint64_t> ResultRepo::fail_ready_table(std::string_view table) const {
  const std::string stamp = now_stamp();
  const RowTenantScope scope = effective_tenant(catalog_.current_tenant());
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<std::uint64_t> {
        CatalogArgs a;
        a.push(CatalogValue::text(stamp));
        a.push(CatalogValue::text(std::string(table)));
        std::string tenant = exact_tenant_clause(scope, "", a);
        return conn.execute(
            fmt::format("UPDATE result_tables SET status = 'failed', row_count = 0, completed_at = "
                        "$1, lease_expires_at = NULL WHERE table_name = $2 AND status = 'ready'{}",
                        tenant),
            a);
      }));
}

BResult<std::optional<RemovedTable>> ResultRepo::remove_table_row(CatalogConn& conn,
                                                                  std::string_view table,
                                                                  const RowTenantScope& scope) {
  CatalogArgs by_name;
  by_name.push(CatalogValue::text(std::string(table)));
  RemovedTable out;
  auto paths = conn.query("SELECT index_path FROM index_segments WHERE table_name = $1", by_name);
  if (!paths) return bfail(paths.error());
  for (std::size_t i = 0; i < paths->rows.size(); ++i) {
    auto p = CatalogRow(*paths, i).get_opt_string("index_path");
    if (!p) return bfail(p.error());
    if (*p) out.index_paths.push_back(std::move(**p));
  }
  auto versions =
      conn.query("SELECT version FROM result_table_versions WHERE table_name = $1", by_name);
  if (!versions) return bfail(versions.error());
  for (std::size_t i = 0; i < versions->rows.size(); ++i) {
    auto v = CatalogRow(*versions, i).get_i64("version");
    if (!v) return bfail(v.error());
    out.versions.push_back(*v);
  }
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(table)));
  std::string tenant = exact_tenant_clause(scope, "", a);
  std::string free = lease_free_predicate("lease_expires_at", conn.dialect(), a);
  auto row = conn.fetch_optional<ResultTableRow>(
      fmt::format("DELETE FROM result_tables WHERE table_name = $1{} AND (status <> 'building' OR "
                  "{}) RETURNING *",
                  tenant, free),
      a);
  if (!row) return bfail(row.error());
  if (!*row) return std::optional<RemovedTable>{};
  out.row = std::move(**row);
  return std::optional<RemovedTable>{std::move(out)};
}

namespace {

struct Blocked {
  std::string table;
  std::optional<GuardRow> row;
};

using FinishOutcome = std::variant<FinishedTable, Blocked>;

// What the finish step saw of the building row before it promoted it; it
// outlives a rolled-back attempt, so a miss can still tell where the row went.
struct FirstLook {
  std::optional<std::string> replaces;
  std::optional<std::string> parquet_path;
};

BResult<std::optional<std::string>> parquet_path_of(CatalogConn& conn, std::string_view table) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(table)));
  auto set = conn.query("SELECT parquet_path FROM result_tables WHERE table_name = $1", a);
  if (!set) return bfail(set.error());
  if (set->rows.empty()) return std::optional<std::string>{};
  auto p = CatalogRow(*set, set->rows.size() - 1).get_string("parquet_path");
  if (!p) return bfail(p.error());
  return std::optional<std::string>{std::move(*p)};
}

}  // namespace

Result<FinishedTable> ResultRepo::finish_replacement(
    std::string_view definition_hash, std::string_view input_anchors_json, std::int64_t row_count,
    const BuildingRowRef& guard, const std::optional<BegunAs>& begun,
    const std::optional<FirstVersion>& first_version) const {
  if (auto ok = check_row_count(guard.table_name, row_count); !ok) return fail(ok.error());
  const std::string stamp = now_stamp();
  const RowTenantScope scope = effective_tenant(catalog_.current_tenant());
  const Catalog& cat = catalog_.catalog();
  FirstLook first;
  auto r = cat.transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<FinishOutcome> {
        first = {};
        auto own = select_guard_row(conn, guard.table_name);
        if (!own) return bfail(own.error());
        std::optional<std::string> target;
        if (*own && (*own)->replaces && *(*own)->replaces != guard.table_name) {
          target = (*own)->replaces;
          first.replaces = target;
          auto path = parquet_path_of(conn, guard.table_name);
          if (!path) return bfail(path.error());
          first.parquet_path = std::move(*path);
        }
        FinishedTable done;
        if (target) {
          auto removed = remove_table_row(conn, *target, scope);
          if (!removed) return bfail(removed.error());
          if (*removed) {
            done.removed = std::move(**removed);
          } else {
            auto held = select_guard_row(conn, *target);
            if (!held) return bfail(held.error());
            if (*held) return FinishOutcome{Blocked{*target, std::move(*held)}};
          }
        }
        CatalogArgs a;
        a.push(CatalogValue::integer(row_count));
        a.push(CatalogValue::text(stamp));
        a.push(CatalogValue::text(std::string(definition_hash)));
        a.push(CatalogValue::text(std::string(input_anchors_json)));
        std::string where = building_row_guard(guard, conn.dialect(), a);
        auto n = conn.execute(
            fmt::format(
                "UPDATE result_tables SET status = 'ready', row_count = $1, completed_at = $2, "
                "definition_hash = $3, input_anchors_json = $4, lease_expires_at = NULL WHERE "
                "{}",
                where),
            a);
        if (!n) return bfail(n.error());
        if (*n != 1) return bfail(BackendError::Busy{guard.table_name});
        done.table_name = guard.table_name;
        if (target) {
          CatalogArgs rn;
          rn.push(CatalogValue::text(*target));
          rn.push(CatalogValue::text(guard.table_name));
          auto moved = conn.execute(
              "UPDATE result_tables SET table_name = $1, replaces = NULL WHERE table_name = $2",
              rn);
          if (!moved) return bfail(moved.error());
          done.table_name = *target;
        }
        auto fin = select_guard_row(conn, done.table_name);
        if (!fin) return bfail(fin.error());
        if (*fin && (*fin)->tenant_id) {
          auto t = parse_tenant_id(*(*fin)->tenant_id);
          if (!t) return bfail(BackendError::TypeConversion{"tenant_id", t.error().display()});
          done.owner = *t;
        }
        if (first_version) {
          CatalogArgs cv;
          cv.push(CatalogValue::integer(first_version->version));
          cv.push(CatalogValue::integer(first_version->version + 1));
          cv.push(CatalogValue::text(done.table_name));
          auto set = conn.execute(
              "UPDATE result_tables SET current_version = $1, next_version = $2 WHERE table_name "
              "= $3 AND current_version IS NULL",
              cv);
          if (!set) return bfail(set.error());
          if (*set != 1) return bfail(BackendError::Busy{guard.table_name});
          auto put = VersionRepo::insert_ready_first_version(
              conn, done.table_name, first_version->version, first_version->manifest_path,
              first_version->identity, row_count, *fin ? (*fin)->tenant_id : std::nullopt, stamp);
          if (!put) return bfail(put.error());
        }
        return FinishOutcome{std::move(done)};
      });
  if (r) {
    if (auto* done = std::get_if<FinishedTable>(&*r)) return std::move(*done);
    auto& blocked = std::get<Blocked>(*r);
    return fail(classify_row_miss(blocked.table, scope, blocked.row));
  }
  if (!r.error().is<BackendError::Busy>()) return fail(TavroError::backend(std::move(r.error())));
  struct Reread {
    std::optional<GuardRow> own;
    std::optional<GuardRow> target;
    std::optional<std::string> target_path;
  };
  auto again = cat.transaction(
      true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<Reread> {
        Reread out;
        auto own = select_guard_row(conn, guard.table_name);
        if (!own) return bfail(own.error());
        out.own = std::move(*own);
        if (!out.own && !first.replaces && begun && begun->replaces != guard.table_name) {
          first.replaces = begun->replaces;
          first.parquet_path = begun->parquet_path;
        }
        if (!out.own && first.replaces) {
          auto target = select_guard_row(conn, *first.replaces);
          if (!target) return bfail(target.error());
          out.target = std::move(*target);
          auto path = parquet_path_of(conn, *first.replaces);
          if (!path) return bfail(path.error());
          out.target_path = std::move(*path);
        }
        return out;
      });
  if (!again) return fail(TavroError::backend(std::move(again.error())));
  // The row is gone under its building name, and the table it replaces is
  // ready with this row's data: another finisher (start-up recovery) promoted
  // this very row and gave it the replaced name. That is a table already
  // promoted, not a gone one; say so under its final name.
  if (!again->own && again->target && again->target->status == "ready" && first.parquet_path &&
      again->target_path == first.parquet_path)
    return fail(TavroError::CasFailed{*first.replaces, "ready"});
  return fail(classify_building_miss(guard, again->own));
}

Result<RemovedTable> ResultRepo::remove_table(std::string_view table) const {
  const RowTenantScope scope = effective_tenant(catalog_.current_tenant());
  auto r = catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::variant<RemovedTable, Missed>> {
        auto removed = remove_table_row(conn, table, scope);
        if (!removed) return bfail(removed.error());
        if (*removed) return std::variant<RemovedTable, Missed>{std::move(**removed)};
        auto row = select_guard_row(conn, table);
        if (!row) return bfail(row.error());
        return std::variant<RemovedTable, Missed>{Missed{std::move(*row)}};
      });
  if (!r) return fail(TavroError::backend(std::move(r.error())));
  if (auto* removed = std::get_if<RemovedTable>(&*r)) return std::move(*removed);
  return fail(classify_row_miss(table, scope, std::get<Missed>(*r).row));
}

Result<std::optional<ResultTableRow>> ResultRepo::find_table(std::string_view table) const {
  const std::optional<TenantId> tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::optional<ResultTableRow>> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(table)));
        std::string visible = visible_tenant_clause(tenant, a);
        return conn.fetch_optional<ResultTableRow>(
            fmt::format("SELECT * FROM result_tables WHERE table_name = $1{}", visible), a);
      }));
}

Result<ResultTableRow> ResultRepo::get_table(std::string_view table) const {
  auto row = find_table(table);
  if (!row) return fail(std::move(row.error()));
  if (!*row)
    return fail(
        TavroError::NotFound{NotFoundTarget{NotFoundTarget::ResultTable{std::string(table)}}});
  return std::move(**row);
}

}  // namespace tavro::catalog

namespace tavro::catalog {
namespace {

using Rows = std::vector<ResultTableRow>;

}  // namespace

std::string anchor_source_pattern(std::string_view source) {
  // The stored JSON escapes the name; a pattern built from the raw name
  // never matches a name holding a quote, a backslash or a control character.
  std::string json;
  for (unsigned char ch : source) {
    switch (ch) {
      case '"': json += "\\\""; break;
      case '\\': json += "\\\\"; break;
      case '\b': json += "\\b"; break;
      case '\f': json += "\\f"; break;
      case '\n': json += "\\n"; break;
      case '\r': json += "\\r"; break;
      case '\t': json += "\\t"; break;
      default:
        if (ch < 0x20)
          json += fmt::format("\\u{:04x}", static_cast<unsigned>(ch));
        else
          json.push_back(static_cast<char>(ch));
    }
  }
  std::string like;
  for (char ch : json) {
    if (ch == '\\' || ch == '%' || ch == '_') like.push_back('\\');
    like.push_back(ch);
  }
  return fmt::format("%\"source\":\"{}\"%", like);
}

Result<std::optional<ResultTableRow>> ResultRepo::find_table_exact(
    std::string_view table, std::optional<TenantId> tenant) const {
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::optional<ResultTableRow>> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(table)));
        a.push(tenant_value(tenant));
        return conn.fetch_optional<ResultTableRow>(
            "SELECT * FROM result_tables WHERE table_name = $1 AND (tenant_id = $2 OR (tenant_id "
            "IS NULL AND $2 IS NULL))",
            a);
      }));
}

namespace {
struct JobIdRow {
  std::string job_id;
  [[nodiscard]] static BResult<JobIdRow> decode(const CatalogRow& row) {
    auto s = row.get_string("job_id");
    if (!s) return bfail(s.error());
    return JobIdRow{std::move(*s)};
  }
};
}  // namespace

Result<bool> ResultRepo::written_by_job(std::string_view table) const {
  auto job = to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::optional<JobIdRow>> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(table)));
        return conn.fetch_optional<JobIdRow>(
            "SELECT job_id FROM jobs WHERE partial_result = $1 LIMIT 1", a);
      }));
  if (!job) return fail(std::move(job.error()));
  return job->has_value();
}

Result<Rows> ResultRepo::list_by_status(std::string_view status) const {
  const std::optional<TenantId> tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<Rows> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(status)));
        std::string visible = visible_tenant_clause(tenant, a);
        return conn.fetch_all<ResultTableRow>(
            fmt::format("SELECT * FROM result_tables WHERE status = $1{} ORDER BY created_at",
                        visible),
            a);
      }));
}

Result<Rows> ResultRepo::list_building_by_lease(bool lease_live, bool include_global) const {
  const std::optional<TenantId> tenant = catalog_.current_tenant();
  const bool unscoped = db::is_unscoped();
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<Rows> {
        CatalogArgs a;
        std::string lease = lease_free_predicate("lease_expires_at", conn.dialect(), a);
        if (lease_live) lease = fmt::format("NOT {}", lease);
        std::string tenant_term;
        if (!unscoped) {
          a.push(tenant_value(tenant));
          tenant_term = include_global
                            ? fmt::format(" AND (tenant_id = ${0} OR tenant_id IS NULL)", a.len())
                            : fmt::format(
                                  " AND (tenant_id = ${0} OR (tenant_id IS NULL AND ${0} "
                                  "IS NULL))",
                                  a.len());
        }
        return conn.fetch_all<ResultTableRow>(
            fmt::format("SELECT * FROM result_tables WHERE status = 'building' AND {}{} ORDER BY "
                        "created_at",
                        lease, tenant_term),
            a);
      }));
}

Result<Rows> ResultRepo::list_dependents(std::string_view source_id,
                                         std::optional<config::ModelTask> task,
                                         const std::optional<std::string>& model_id) const {
  const std::optional<TenantId> tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<Rows> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(source_id)));
        std::string sql = "SELECT * FROM result_tables WHERE source_id = $1";
        if (task) {
          a.push(CatalogValue::text(std::string(config::as_str(*task))));
          sql += fmt::format(" AND task = ${}", a.len());
        }
        if (model_id) {
          a.push(CatalogValue::text(*model_id));
          sql += fmt::format(" AND model_id = ${}", a.len());
        }
        a.push(tenant_value(tenant));
        sql +=
            fmt::format(" AND (tenant_id = ${} OR tenant_id IS NULL) ORDER BY created_at", a.len());
        return conn.fetch_all<ResultTableRow>(sql, a);
      }));
}

Result<std::optional<ResultTableRow>> ResultRepo::find_latest_ready(
    std::string_view source_id, ResultTableKind kind,
    const std::vector<config::ModelTask>& tasks) const {
  const std::optional<TenantId> tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::optional<ResultTableRow>> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(source_id)));
        a.push(CatalogValue::text(std::string(kind.name())));
        std::string in;
        for (config::ModelTask t : tasks) {
          a.push(CatalogValue::text(std::string(config::as_str(t))));
          in += fmt::format("{}${}", in.empty() ? "" : ", ", a.len());
        }
        a.push(tenant_value(tenant));
        return conn.fetch_optional<ResultTableRow>(
            fmt::format("SELECT * FROM result_tables WHERE source_id = $1 AND kind = $2 {}AND "
                        "status = 'ready' AND (tenant_id = ${} OR tenant_id IS NULL) ORDER BY "
                        "created_at DESC, table_name DESC LIMIT 1",
                        in.empty() ? "" : fmt::format("AND task IN ({}) ", in), a.len()),
            a);
      }));
}

Result<ResultTableRow> ResultRepo::find_embedding_table(
    std::string_view source_id, const std::optional<std::string>& table) const {
  if (table) return get_table(*table);
  auto row = find_latest_ready(source_id, ResultTableKind::Model,
                               {config::ModelTask::TextEmbedding, config::ModelTask::ImageEmbedding,
                                config::ModelTask::AudioEmbedding});
  if (!row) return fail(std::move(row.error()));
  if (!*row)
    return fail(TavroError::NotFound{NotFoundTarget{
        NotFoundTarget::ReadyIndex{std::string(source_id), ReadyIndexKind::Embedding}}});
  return std::move(**row);
}

Result<Rows> ResultRepo::list_ready_by_anchor_source(std::string_view source,
                                                     const std::optional<TenantId>& tenant) const {
  const std::string pattern = anchor_source_pattern(source);
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<Rows> {
        CatalogArgs a;
        a.push(CatalogValue::text(pattern));
        a.push(tenant_value(tenant));
        return conn.fetch_all<ResultTableRow>(
            "SELECT * FROM result_tables WHERE status = 'ready' AND input_anchors_json LIKE $1 "
            "ESCAPE '\\' AND (tenant_id = $2 OR tenant_id IS NULL) ORDER BY created_at",
            a);
      }));
}

Result<Rows> ResultRepo::list_ready_by_definition(std::string_view definition_hash) const {
  const std::optional<TenantId> tenant = catalog_.current_tenant();
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<Rows> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(definition_hash)));
        a.push(tenant_value(tenant));
        return conn.fetch_all<ResultTableRow>(
            "SELECT * FROM result_tables WHERE definition_hash = $1 AND status = 'ready' AND "
            "(tenant_id = $2 OR tenant_id IS NULL) ORDER BY created_at DESC, table_name DESC",
            a);
      }));
}

Result<Rows> ResultRepo::delete_for_source(std::string_view source_id) const {
  const std::optional<TenantId> tenant = catalog_.current_tenant();
  auto r = catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<Rows> {
        auto base = [&](CatalogArgs& a) {
          a.push(CatalogValue::text(std::string(source_id)));
          a.push(tenant_value(tenant));
          return lease_free_predicate("lease_expires_at", conn.dialect(), a);
        };
        CatalogArgs a;
        std::string free = base(a);
        auto rows = conn.fetch_all<ResultTableRow>(
            fmt::format("DELETE FROM result_tables WHERE source_id = $1 AND (tenant_id = $2 OR "
                        "(tenant_id IS NULL AND $2 IS NULL)) AND (status <> 'building' OR {}) "
                        "RETURNING *",
                        free),
            a);
        if (!rows) return bfail(rows.error());
        CatalogArgs b;
        free = base(b);
        auto live = conn.query(
            fmt::format("SELECT table_name FROM result_tables WHERE source_id = $1 AND (tenant_id "
                        "= $2 OR (tenant_id IS NULL AND $2 IS NULL)) AND status = 'building' AND "
                        "NOT {} LIMIT 1",
                        free),
            b);
        if (!live) return bfail(live.error());
        for (std::size_t i = 0; i < live->rows.size(); ++i) {
          auto name = CatalogRow(*live, i).get_opt_string("table_name");
          if (!name) return bfail(name.error());
          if (*name) return bfail(BackendError::Busy{**name});
        }
        return rows;
      });
  if (r) return std::move(*r);
  if (auto* busy = r.error().as<BackendError::Busy>())
    return fail(TavroError::SourceBusy{std::string(source_id), busy->text});
  return fail(TavroError::backend(std::move(r.error())));
}

}  // namespace tavro::catalog
