// The reads of the job road: jobs under the tenant visibility rule, the
// worker listing, the admission view of a gang rank, instance liveness, the
// gang candidates of a result root and the queue counts of the gauges.

#include <algorithm>

#include <fmt/format.h>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/row_guards.h"
#include "db/catalog/repo/tenant_guard.h"
#include "db/config/config.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::catalog {
namespace {

struct LastSeen {
  std::string last_seen_at;
  [[nodiscard]] static BResult<LastSeen> decode(const CatalogRow& row) {
    auto s = row.get_string("last_seen_at");
    if (!s) return bfail(s.error());
    return LastSeen{std::move(*s)};
  }
};

struct GangCandidateRow {
  std::string instance_id, peer_addr, kinds, state;
  [[nodiscard]] static BResult<GangCandidateRow> decode(const CatalogRow& row) {
    GangCandidateRow g;
    RowReader in(row);
    in.text("instance_id", g.instance_id)
        .text("peer_addr", g.peer_addr)
        .text("kinds", g.kinds)
        .text("state", g.state);
    if (!in.ok()) return bfail(in.status().error());
    return g;
  }
};

struct PeerAddrRow {
  std::string peer_addr;
  [[nodiscard]] static BResult<PeerAddrRow> decode(const CatalogRow& row) {
    auto s = row.get_string("peer_addr");
    if (!s) return bfail(s.error());
    return PeerAddrRow{std::move(*s)};
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool lists_kind(std::string_view kinds, std::string_view kind) {
  std::size_t start = 0;
  for (;;) {
    auto comma = kinds.find(',', start);
    if (trim(kinds.substr(start, comma - start)) == kind) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

Result<std::string> checked_peer_addr(std::string_view instance_id, std::string_view text) {
  auto addr = config::parse_peer_addr(text);
  if (!addr)
    return fail(TavroError::catalog(fmt::format("instance '{}' has a corrupted peer_addr row: {}",
                                                instance_id, addr.error().display())));
  return std::move(*addr);
}

}  // namespace

Result<std::optional<JobRow>> JobsRepo::get_job(std::string_view job_id) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(job_id)));
  std::string clause = visible_tenant_clause(tenants_.current_tenant(), a);
  std::string sql = fmt::format("SELECT {} FROM jobs WHERE job_id = $1{}", kJobRowColumns, clause);
  return to_tavro(catalog_.transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
    return c.fetch_optional<JobRow>(sql, a);
  }));
}

Result<std::vector<JobRow>> JobsRepo::list_jobs() const {
  CatalogArgs a;
  std::string sql;
  if (db::is_unscoped()) {
    sql = fmt::format("SELECT {} FROM jobs ORDER BY created_at DESC", kJobRowColumns);
  } else {
    a.push(tenant_value(tenants_.current_tenant()));
    sql = fmt::format(
        "SELECT {} FROM jobs WHERE tenant_id = $1 OR tenant_id IS NULL ORDER BY created_at DESC",
        kJobRowColumns);
  }
  return to_tavro(catalog_.transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
    return c.fetch_all<JobRow>(sql, a);
  }));
}

Result<std::vector<WorkerRow>> JobsRepo::list_workers() const {
  return to_tavro(catalog_.transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
    return c.fetch_all<WorkerRow>(
        "SELECT w.instance_id AS instance_id, i.label AS label, i.host AS host, w.kinds AS kinds, "
        "w.state AS state, i.started_at AS started_at, i.last_seen_at AS last_seen_at, w.devices "
        "AS devices FROM workers w JOIN instances i ON w.instance_id = i.instance_id ORDER BY "
        "i.started_at");
  }));
}

Result<std::optional<ClaimState>> JobsRepo::get_claim_state(std::string_view job_id) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(job_id)));
  return to_tavro(catalog_.transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
    return c.fetch_optional<ClaimState>(
        "SELECT status, claimed_by, attempts, spec, tenant_id, training_set_ref, "
        "training_set_location, lease_expires_at FROM jobs WHERE job_id = $1",
        a);
  }));
}

Result<bool> JobsRepo::instance_last_seen(std::string_view instance_id, Duration window) const {
  const Duration span = double_span(window);
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(instance_id)));
  auto row =
      to_tavro(catalog_.transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
        return c.fetch_optional<LastSeen>(
            "SELECT last_seen_at FROM instances WHERE instance_id = $1", a);
      }));
  if (!row) return fail(std::move(row.error()));
  if (!*row) return false;
  // A window too large to subtract reaches before every stamp: any readable
  // stamp is within it.
  return is_recent_stamp((*row)->last_seen_at, span, utc_now());
}

Result<std::vector<JobKindStatusCount>> JobsRepo::count_jobs_by_kind_status() const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(job_execution_text(JobExecution::Queued))));
  a.push(CatalogValue::text(std::string(job_status_text(JobStatus::Queued))));
  a.push(CatalogValue::text(std::string(job_status_text(JobStatus::Running))));
  auto rows =
      to_tavro(catalog_.transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
        return c.fetch_all<JobKindStatusCount>(
            "SELECT kind, status, COUNT(*) AS n FROM jobs WHERE execution = $1 AND status IN ($2, "
            "$3) "
            "GROUP BY kind, status",
            a);
      }));
  if (!rows) return fail(std::move(rows.error()));
  std::sort(rows->begin(), rows->end());
  return std::move(*rows);
}

Result<std::vector<GangCandidate>> JobsRepo::list_gang_candidates(
    std::string_view result_root_identity, std::string_view own_instance_id, std::string_view kind,
    Duration window) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(result_root_identity)));
  std::string live = live_peer_predicate("i", catalog_.dialect(), double_span(window), "$1", a);
  std::string sql = fmt::format(
      "SELECT i.instance_id AS instance_id, i.peer_addr AS peer_addr, w.kinds AS kinds, w.state "
      "AS state FROM instances i JOIN workers w ON w.instance_id = i.instance_id WHERE {}",
      live);
  auto rows =
      to_tavro(catalog_.transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
        return c.fetch_all<GangCandidateRow>(sql, a);
      }));
  if (!rows) return fail(std::move(rows.error()));
  std::vector<GangCandidate> out;
  for (const auto& r : *rows) {
    if (r.instance_id == own_instance_id || r.state != worker_state_text(WorkerState::Claiming) ||
        !lists_kind(r.kinds, kind))
      continue;
    auto addr = checked_peer_addr(r.instance_id, r.peer_addr);
    if (!addr) return fail(std::move(addr.error()));
    out.push_back({r.instance_id, std::move(*addr)});
  }
  std::sort(out.begin(), out.end(), [](const GangCandidate& x, const GangCandidate& y) {
    return x.instance_id < y.instance_id;
  });
  return out;
}

Result<std::optional<std::string>> JobsRepo::live_peer_addr(std::string_view instance_id,
                                                            Duration window) const {
  CatalogArgs a;
  std::string older = older_than_predicate(AgeColumn::LastSeenAt, std::nullopt, catalog_.dialect(),
                                           double_span(window), a);
  a.push(CatalogValue::text(std::string(instance_id)));
  std::string sql = fmt::format(
      "SELECT peer_addr FROM instances WHERE instance_id = ${} AND peer_addr IS NOT NULL AND NOT "
      "({})",
      a.len(), older);
  auto row =
      to_tavro(catalog_.transaction(true, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
        return c.fetch_optional<PeerAddrRow>(sql, a);
      }));
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  auto addr = checked_peer_addr(instance_id, (*row)->peer_addr);
  if (!addr) return fail(std::move(addr.error()));
  return std::optional<std::string>{std::move(*addr)};
}

}  // namespace tavro::catalog
