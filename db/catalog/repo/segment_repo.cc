#include "db/catalog/repo/segment_repo.h"

#include <fmt/format.h>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/repo/result_repo.h"
#include "db/catalog/repo/version_repo.h"

namespace tavro::catalog {
namespace {

constexpr std::string_view kSegmentColumns = "segment_id, index_path, row_count, version";

// On Postgres at READ COMMITTED a guard that only reads its row locks
// nothing: a takeover could commit between the guard and the insert and the
// segment would still be recorded. The guard rows are share-locked by the
// statement that records the segment, so a takeover waits for that commit,
// and one that committed first makes the statement's guard fail. SQLite
// serialises writers at BEGIN IMMEDIATE and has no row locks.
std::string share_lock(SqlDialect dialect, std::string_view of) {
  if (dialect != SqlDialect::Postgres) return "";
  return fmt::format(" FOR SHARE OF {}", of);
}

struct TenantOf {
  std::optional<std::string> tenant_id;
  static BResult<TenantOf> decode(const CatalogRow& row) {
    auto t = row.get_opt_string("tenant_id");
    if (!t) return bfail(t.error());
    return TenantOf{std::move(*t)};
  }
};

enum class Guarded { Inserted, Taken, Missed };

}  // namespace

BResult<SegmentRow> SegmentRow::decode(const CatalogRow& row) {
  SegmentRow s;
  RowReader in(row);
  in.i32("segment_id", s.segment_id)
      .text("index_path", s.index_path)
      .i32("row_count", s.row_count)
      .opt_i64("version", s.version);
  if (!in.ok()) return bfail(in.status().error());
  return s;
}

Result<std::optional<std::int32_t>> SegmentRepo::next_segment_id(std::string_view table) const {
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::optional<std::int32_t>> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(table)));
        auto set = conn.query(
            "SELECT MAX(segment_id) AS max_id FROM index_segments WHERE table_name = $1", a);
        if (!set) return bfail(set.error());
        if (set->rows.empty()) return std::optional<std::int32_t>{};
        return CatalogRow(*set, set->rows.size() - 1).get_opt_i32("max_id");
      }));
}

Result<bool> SegmentRepo::insert_segment(const BuildingRowRef& guard, std::int64_t segment_id,
                                         std::string_view index_path,
                                         std::int64_t row_count) const {
  const std::string created_at = now_stamp();
  auto r = catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) -> BResult<std::pair<Guarded, std::optional<GuardRow>>> {
        const SqlDialect dialect = conn.dialect();
        // The guard's terms stand on the locked row itself, not in a
        // subquery: Postgres re-checks a locked row's own terms against its
        // newest version, but not a subquery's.
        auto guard_sql = [&](CatalogArgs& a) {
          a.push(CatalogValue::text(guard.table_name));
          std::string owner = owner_predicate(guard, "", dialect, a);
          return fmt::format("table_name = ${} AND status = 'building' AND {}", 1, owner);
        };
        CatalogArgs g;
        std::string where = guard_sql(g);
        auto seen = conn.fetch_optional<TenantOf>(
            fmt::format("SELECT tenant_id FROM result_tables WHERE {}", where), g);
        if (!seen) return bfail(seen.error());
        auto missed = [&]() -> BResult<std::pair<Guarded, std::optional<GuardRow>>> {
          auto row = ResultRepo::select_guard_row(conn, guard.table_name);
          if (!row) return bfail(row.error());
          return std::pair{Guarded::Missed, std::move(*row)};
        };
        if (!*seen) return missed();
        if (after_guard_) after_guard_();
        // The insert takes the tenant from the guarded row it locks, in the
        // same statement, rather than from the read above.
        CatalogArgs a;
        std::string again = guard_sql(a);
        a.push(CatalogValue::integer(segment_id));
        const std::size_t sid = a.len();
        a.push(CatalogValue::text(std::string(index_path)));
        const std::size_t path = a.len();
        a.push(CatalogValue::integer(row_count));
        const std::size_t rows = a.len();
        a.push(CatalogValue::text(created_at));
        const std::size_t at = a.len();
        auto n = conn.execute(
            fmt::format("INSERT INTO index_segments (table_name, segment_id, index_path, "
                        "row_count, tenant_id, created_at) SELECT table_name, ${}, ${}, ${}, "
                        "tenant_id, ${} FROM result_tables WHERE {}{} ON CONFLICT (table_name, "
                        "segment_id) DO NOTHING",
                        sid, path, rows, at, again, share_lock(dialect, "result_tables")),
            a);
        if (!n) return bfail(n.error());
        if (*n == 1) return std::pair{Guarded::Inserted, std::optional<GuardRow>{}};
        // Nothing inserted: a taken number, or a guard that stopped holding.
        CatalogArgs c;
        std::string check = guard_sql(c);
        auto still = conn.fetch_optional<TenantOf>(
            fmt::format("SELECT tenant_id FROM result_tables WHERE {}{}", check,
                        share_lock(dialect, "result_tables")),
            c);
        if (!still) return bfail(still.error());
        if (!*still) return missed();
        return std::pair{Guarded::Taken, std::optional<GuardRow>{}};
      });
  if (!r) return fail(TavroError::backend(std::move(r.error())));
  switch (r->first) {
    case Guarded::Inserted: return true;
    case Guarded::Taken: return false;
    case Guarded::Missed: break;
  }
  return fail(classify_building_miss(guard, r->second));
}

Result<bool> SegmentRepo::insert_segment_for_version(const VersionGuardKey& key,
                                                     std::int64_t segment_id,
                                                     std::string_view index_path,
                                                     std::int64_t row_count) const {
  const std::string created_at = now_stamp();
  auto r = catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<Guarded> {
        const SqlDialect dialect = conn.dialect();
        auto guard_sql = [&](CatalogArgs& a) {
          a.push(CatalogValue::text(key.table_name));
          const std::size_t t = a.len();
          a.push(CatalogValue::integer(key.version));
          const std::size_t v = a.len();
          a.push(CatalogValue::text(key.writer_id));
          const std::size_t w = a.len();
          std::string tenant = exact_tenant_clause(key.scope, "v.", a);
          return fmt::format(
              "FROM result_tables r JOIN result_table_versions v ON v.table_name = "
              "r.table_name WHERE r.table_name = ${} AND r.status = 'ready' AND "
              "v.version = ${} AND v.status = 'building' AND v.writer_id = ${}{}",
              t, v, w, tenant);
        };
        CatalogArgs g;
        std::string from = guard_sql(g);
        auto seen = conn.query(fmt::format("SELECT r.tenant_id {}", from), g);
        if (!seen) return bfail(seen.error());
        if (seen->rows.empty()) return Guarded::Missed;
        if (after_guard_) after_guard_();
        CatalogArgs a;
        std::string again = guard_sql(a);
        a.push(CatalogValue::integer(segment_id));
        const std::size_t sid = a.len();
        a.push(CatalogValue::text(std::string(index_path)));
        const std::size_t path = a.len();
        a.push(CatalogValue::integer(row_count));
        const std::size_t rows = a.len();
        a.push(CatalogValue::text(created_at));
        const std::size_t at = a.len();
        a.push(CatalogValue::integer(key.version));
        const std::size_t ver = a.len();
        auto n = conn.execute(
            fmt::format("INSERT INTO index_segments (table_name, segment_id, index_path, "
                        "row_count, tenant_id, created_at, version) SELECT r.table_name, ${}, "
                        "${}, ${}, r.tenant_id, ${}, ${} {}{} ON CONFLICT (table_name, segment_id) "
                        "DO NOTHING",
                        sid, path, rows, at, ver, again, share_lock(dialect, "r, v")),
            a);
        if (!n) return bfail(n.error());
        if (*n == 1) return Guarded::Inserted;
        CatalogArgs c;
        std::string check = guard_sql(c);
        auto still = conn.query(
            fmt::format("SELECT r.tenant_id {}{}", check, share_lock(dialect, "r, v")), c);
        if (!still) return bfail(still.error());
        return still->rows.empty() ? Guarded::Missed : Guarded::Taken;
      });
  if (!r) return fail(TavroError::backend(std::move(r.error())));
  if (*r == Guarded::Inserted) return true;
  if (*r == Guarded::Taken) return false;
  // The table row first, then the version row, each read afresh.
  VersionRepo versions(catalog_);
  auto table = versions.read_table_guard(key.table_name);
  if (!table) return fail(std::move(table.error()));
  if (!*table) return fail(TavroError::RowGone{key.table_name});
  if ((*table)->status != "ready")
    return fail(TavroError::CasFailed{key.table_name, (*table)->status});
  auto version = versions.get_version(key.table_name, key.version);
  if (!version) return fail(std::move(version.error()));
  if (!*version) return fail(TavroError::RowGone{key.table_name});
  if ((*version)->status != "building")
    return fail(TavroError::CasFailed{key.table_name, (*version)->status});
  if (!(*version)->writer_id || *(*version)->writer_id != key.writer_id)
    return fail(TavroError::LeaseLost{key.table_name});
  return fail(TavroError::TenantMismatch{key.table_name});
}

Result<std::vector<SegmentRow>> SegmentRepo::list(std::string_view sql, CatalogArgs args) const {
  return to_tavro(catalog_.catalog().transaction(
      true, CatalogIsolation::ReadCommitted,
      [&](CatalogConn& conn) { return conn.fetch_all<SegmentRow>(sql, args); }));
}

Result<std::vector<SegmentRow>> SegmentRepo::list_segments(std::string_view table) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(table)));
  return list(fmt::format("SELECT {} FROM index_segments WHERE table_name = $1 ORDER BY segment_id",
                          kSegmentColumns),
              std::move(a));
}

Result<std::vector<SegmentRow>> SegmentRepo::list_unversioned_segments(
    std::string_view table) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(table)));
  return list(fmt::format("SELECT {} FROM index_segments WHERE table_name = $1 AND version IS NULL "
                          "ORDER BY segment_id",
                          kSegmentColumns),
              std::move(a));
}

Result<std::vector<SegmentRow>> SegmentRepo::list_segments_for_version(std::string_view table,
                                                                       std::int64_t version) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(table)));
  a.push(CatalogValue::integer(version));
  return list(fmt::format("SELECT {} FROM index_segments WHERE table_name = $1 AND version = $2 "
                          "ORDER BY segment_id",
                          kSegmentColumns),
              std::move(a));
}

Result<std::uint64_t> SegmentRepo::delete_segments(const BuildingRowRef& guard) const {
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<std::uint64_t> {
        CatalogArgs a;
        a.push(CatalogValue::text(guard.table_name));
        std::string exists = result_table_exists_guard(guard, conn.dialect(), a);
        return conn.execute(
            fmt::format("DELETE FROM index_segments WHERE table_name = $1 AND {}", exists), a);
      }));
}

Result<std::uint64_t> SegmentRepo::delete_version_segments(std::string_view table,
                                                           std::int64_t version) const {
  const RowTenantScope scope = effective_tenant(catalog_.current_tenant());
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<std::uint64_t> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(table)));
        a.push(CatalogValue::integer(version));
        std::string tenant = exact_tenant_clause(scope, "", a);
        return conn.execute(
            fmt::format("DELETE FROM index_segments WHERE table_name = $1 AND version = $2{}",
                        tenant),
            a);
      }));
}

Result<std::uint64_t> SegmentRepo::delete_segment(std::string_view table,
                                                  std::int64_t segment_id) const {
  const RowTenantScope scope = effective_tenant(catalog_.current_tenant());
  return to_tavro(catalog_.catalog().transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) -> BResult<std::uint64_t> {
        CatalogArgs a;
        a.push(CatalogValue::text(std::string(table)));
        a.push(CatalogValue::integer(segment_id));
        std::string tenant = exact_tenant_clause(scope, "", a);
        return conn.execute(
            fmt::format("DELETE FROM index_segments WHERE table_name = $1 AND segment_id = $2{}",
                        tenant),
            a);
      }));
}

}  // namespace tavro::catalog
