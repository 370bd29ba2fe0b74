#include "db/catalog/repo/jobs_repo.h"

#include <fmt/format.h>

#include "db/catalog/lease/job_status.h"
#include "db/catalog/lease/lease_time.h"
#include "platform/telemetry/log.h"

namespace tavro::catalog {

const std::string_view kJobColumns =
    "job_id, kind, tenant_id, status, execution, spec, partial_result, result, error, "
    "progress_rows_done, progress_rows_total, progress_phase, cancel_requested, model_ref, "
    "output_model_id, model_source, claimed_by, ranks, attempts, releases, lease_expires_at, "
    "priority, claimable, acceleration_report, training_set_ref, training_set_location, "
    "created_at, updated_at";

BResult<SettledJob> SettledJob::decode(const CatalogRow& row) {
  SettledJob j;
  auto take = [](auto r, auto& out) -> BResult<void> {
    if (!r) return bfail(std::move(r.error()));
    out = std::move(*r);
    return {};
  };
  BResult<void> r;
  if (!(r = take(row.get_string("job_id"), j.job_id))) return bfail(r.error());
  if (!(r = take(row.get_string("status"), j.status))) return bfail(r.error());
  if (!(r = take(row.get_string("execution"), j.execution))) return bfail(r.error());
  if (!(r = take(row.get_opt_string("error"), j.error))) return bfail(r.error());
  if (!(r = take(row.get_opt_string("claimed_by"), j.claimed_by))) return bfail(r.error());
  std::int32_t attempts = 0, releases = 0;
  if (!(r = take(row.get_i32("attempts"), attempts))) return bfail(r.error());
  if (!(r = take(row.get_i32("releases"), releases))) return bfail(r.error());
  j.attempts = attempts;
  j.releases = releases;
  if (!(r = take(row.get_opt_string("lease_expires_at"), j.lease_expires_at)))
    return bfail(r.error());
  if (!(r = take(row.get_opt_string("acceleration_report"), j.acceleration_report)))
    return bfail(r.error());
  return j;
}

namespace {

constexpr std::string_view kPending = R"({"state":"pending"})";
constexpr std::int64_t kMaxAttempts = 3;

std::string job_filter(std::optional<std::string_view> job_id, CatalogArgs& args) {
  if (!job_id) return "";
  args.push(CatalogValue::text(std::string(*job_id)));
  return fmt::format(" AND job_id = ${}", args.len());
}

std::string cas_clause(std::size_t expected, std::size_t replacement) {
  return fmt::format(
      "acceleration_report = CASE WHEN acceleration_report = ${} THEN ${} ELSE acceleration_report "
      "END",
      expected, replacement);
}

// The stamp of "now" for liveness columns: on Postgres the database clock,
// which the liveness predicates compare against; on SQLite (one process) the
// process clock, bound as the next argument.
std::string liveness_now(SqlDialect dialect, CatalogArgs& args) {
  if (dialect == SqlDialect::Postgres) return pg_now_stamp();
  args.push(CatalogValue::text(now_stamp()));
  return fmt::format("${}", args.len());
}

struct RegisterStatement {
  std::string sql;
  CatalogArgs args;
};

RegisterStatement register_statement(SqlDialect dialect, const InstanceFields& f) {
  RegisterStatement st;
  st.args.push(CatalogValue::text(f.instance_id));
  st.args.push(CatalogValue::opt_text(f.label));
  st.args.push(CatalogValue::opt_text(f.host));
  st.args.push(CatalogValue::opt_text(f.peer_addr));
  st.args.push(CatalogValue::opt_text(f.result_root));
  st.args.push(CatalogValue::opt_text(f.result_root_identity));
  std::string now = liveness_now(dialect, st.args);
  st.sql = fmt::format(
      "INSERT INTO instances (instance_id, label, host, peer_addr, result_root, "
      "result_root_identity, started_at, last_seen_at) VALUES ($1, $2, $3, $4, $5, $6, {0}, {0}) "
      "ON CONFLICT(instance_id) DO UPDATE SET label = excluded.label, host = excluded.host, "
      "peer_addr = excluded.peer_addr, result_root = excluded.result_root, "
      "result_root_identity = excluded.result_root_identity, last_seen_at = excluded.last_seen_at",
      now);
  return st;
}

const char* kUpsertWorker =
    "INSERT INTO workers (instance_id, kinds, state, devices) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT(instance_id) DO UPDATE SET kinds = excluded.kinds, state = excluded.state, "
    "devices = excluded.devices";

CatalogArgs worker_args(std::string_view instance_id, std::string_view kinds, WorkerState state,
                        const std::vector<WorkerDevice>& devices) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(instance_id)));
  a.push(CatalogValue::text(std::string(kinds)));
  a.push(CatalogValue::text(std::string(worker_state_text(state))));
  a.push(CatalogValue::text(encode_devices(devices)));
  return a;
}

}  // namespace

Result<std::vector<SettledJob>> JobsRepo::settle(std::optional<std::string_view> job_id,
                                                 Duration lease) const {
  const SqlDialect d = catalog_.dialect();
  const std::string now = now_stamp();

  // 1. Requeue expired claims with attempts left.
  CatalogArgs a1;
  a1.push(CatalogValue::text("queued"));
  a1.push(CatalogValue::text(now));
  a1.push(CatalogValue::text(std::string(kPending)));
  std::string free1 = lease_free_predicate("lease_expires_at", d, a1);
  a1.push(CatalogValue::text("running"));
  std::size_t p_running = a1.len();
  a1.push(CatalogValue::text("queued"));
  std::size_t p_exec = a1.len();
  a1.push(CatalogValue::integer(kMaxAttempts));
  std::size_t p_limit = a1.len();
  std::string filter1 = job_filter(job_id, a1);
  std::string s1 = fmt::format(
      "UPDATE jobs SET status = $1, claimed_by = NULL, lease_expires_at = NULL, "
      "acceleration_report = ${}, updated_at = $2 WHERE status = ${} AND execution = ${} AND {} "
      "AND attempts - releases < ${}{} RETURNING {}",
      3, p_running, p_exec, free1, p_limit, filter1, kJobColumns);

  // 2. Fail expired claims without attempts left.
  CatalogArgs a2;
  a2.push(CatalogValue::text("failed"));
  a2.push(CatalogValue::text("job lease expired after exhausting max attempts"));
  a2.push(CatalogValue::text(now));
  a2.push(CatalogValue::text(std::string(kPending)));
  a2.push(CatalogValue::text(
      R"({"state":"undetermined","reason":"lease_expired_attempts_exhausted"})"));
  std::string free2 = lease_free_predicate("lease_expires_at", d, a2);
  a2.push(CatalogValue::text("running"));
  p_running = a2.len();
  a2.push(CatalogValue::text("queued"));
  p_exec = a2.len();
  a2.push(CatalogValue::integer(kMaxAttempts));
  p_limit = a2.len();
  std::string filter2 = job_filter(job_id, a2);
  std::string s2 = fmt::format(
      "UPDATE jobs SET status = $1, error = $2, lease_expires_at = NULL, {}, updated_at = ${} "
      "WHERE status = ${} AND execution = ${} AND {} AND attempts - releases >= ${}{} RETURNING {}",
      cas_clause(4, 5), 3, p_running, p_exec, free2, p_limit, filter2, kJobColumns);

  // 3. Fail inline jobs whose executing process is gone.
  CatalogArgs a3;
  a3.push(CatalogValue::text("failed"));
  a3.push(CatalogValue::text("inline executor died"));
  a3.push(CatalogValue::text(now));
  a3.push(CatalogValue::text(std::string(kPending)));
  a3.push(CatalogValue::text(R"({"state":"undetermined","reason":"inline_executor_died"})"));
  std::string older = older_than_predicate(AgeColumn::LastSeenAt, "i", d, double_span(lease), a3);
  a3.push(CatalogValue::text("running"));
  p_running = a3.len();
  a3.push(CatalogValue::text("inline"));
  p_exec = a3.len();
  std::string filter3 = job_filter(job_id, a3);
  std::string s3 = fmt::format(
      "UPDATE jobs SET status = $1, error = $2, lease_expires_at = NULL, {}, updated_at = ${} "
      "WHERE status = ${} AND execution = ${}{} AND NOT EXISTS ( SELECT 1 FROM instances i WHERE "
      "i.instance_id = jobs.claimed_by AND NOT ({}) ) RETURNING {}",
      cas_clause(4, 5), 3, p_running, p_exec, filter3, older, kJobColumns);

  return to_tavro(
      catalog_.transaction(false, CatalogIsolation::ReadCommitted,
                           [&](CatalogConn& c) -> BResult<std::vector<SettledJob>> {
                             std::vector<SettledJob> out;
                             for (auto* st : {&s1, &s2, &s3}) {
                               const CatalogArgs& a = st == &s1 ? a1 : st == &s2 ? a2 : a3;
                               auto rows = c.fetch_all<SettledJob>(*st, a);
                               if (!rows) return bfail(std::move(rows.error()));
                               for (auto& r : *rows) out.push_back(std::move(r));
                             }
                             return out;
                           }));
}

Result<std::vector<SettledJob>> JobsRepo::reclaim_expired_jobs(Duration lease) const {
  return settle(std::nullopt, lease);
}

Result<std::vector<SettledJob>> JobsRepo::fail_inline_jobs_of_other_instances(
    std::string_view own_instance_id) const {
  CatalogArgs a;
  a.push(CatalogValue::text("failed"));
  a.push(CatalogValue::text("inline executor died"));
  a.push(CatalogValue::text(now_stamp()));
  a.push(CatalogValue::text(std::string(kPending)));
  a.push(CatalogValue::text(R"({"state":"undetermined","reason":"inline_executor_died"})"));
  a.push(CatalogValue::text("running"));
  a.push(CatalogValue::text("inline"));
  a.push(CatalogValue::text(std::string(own_instance_id)));
  const std::string sql = fmt::format(
      "UPDATE jobs SET status = $1, error = $2, lease_expires_at = NULL, {}, updated_at = $3 "
      "WHERE status = $6 AND execution = $7 AND (claimed_by IS NULL OR claimed_by <> $8) "
      "RETURNING {}",
      cas_clause(4, 5), kJobColumns);
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted,
                                       [&](CatalogConn& c) -> BResult<std::vector<SettledJob>> {
                                         return c.fetch_all<SettledJob>(sql, a);
                                       }));
}

Result<std::vector<SettledJob>> JobsRepo::settle_job(std::string_view job_id,
                                                     Duration lease) const {
  return settle(job_id, lease);
}

Result<bool> JobsRepo::renew_job_lease(const JobLease& lease, Duration duration) const {
  CatalogArgs a;
  std::string expiry = lease_expiry_value(catalog_.dialect(), duration, a);
  a.push(CatalogValue::text(now_stamp()));
  a.push(CatalogValue::text(lease.job_id));
  a.push(CatalogValue::text("running"));
  a.push(CatalogValue::text(lease.claimed_by));
  a.push(CatalogValue::integer(lease.attempts));
  std::string sql = fmt::format(
      "UPDATE jobs SET lease_expires_at = {}, updated_at = $2 WHERE job_id = $3 AND status = $4 "
      "AND claimed_by = $5 AND attempts = $6 AND lease_expires_at IS NOT NULL",
      expiry);
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted,
                                       [&](CatalogConn& c) -> BResult<bool> {
                                         auto n = c.execute(sql, a);
                                         if (!n) return bfail(std::move(n.error()));
                                         return *n == 1;
                                       }));
}

Result<bool> JobsRepo::release_job_lease(std::string_view job_id, std::string_view claimed_by,
                                         std::int64_t attempts) const {
  CatalogArgs a;
  a.push(CatalogValue::text(now_stamp()));
  a.push(CatalogValue::text(std::string(job_id)));
  a.push(CatalogValue::text("running"));
  a.push(CatalogValue::text("queued"));
  a.push(CatalogValue::text(std::string(claimed_by)));
  a.push(CatalogValue::integer(attempts));
  return to_tavro(catalog_.transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) -> BResult<bool> {
        auto n = c.execute(
            "UPDATE jobs SET lease_expires_at = NULL, releases = releases + 1, updated_at = $1 "
            "WHERE job_id = $2 AND status = $3 AND execution = $4 AND claimed_by = $5 AND "
            "attempts = $6 AND lease_expires_at IS NOT NULL",
            a);
        if (!n) return bfail(std::move(n.error()));
        return *n == 1;
      }));
}

BResult<std::uint64_t> release_instance_leases_in(CatalogConn& c, const std::string& now,
                                                  std::string_view claimed_by) {
  CatalogArgs a;
  a.push(CatalogValue::text(now));
  a.push(CatalogValue::text(std::string(claimed_by)));
  a.push(CatalogValue::text("running"));
  a.push(CatalogValue::text("queued"));
  return c.execute(
      "UPDATE jobs SET lease_expires_at = NULL, releases = releases + 1, updated_at = $1 WHERE "
      "claimed_by = $2 AND status = $3 AND execution = $4 AND lease_expires_at IS NOT NULL",
      a);
}

Result<std::uint64_t> JobsRepo::release_instance_job_leases(std::string_view claimed_by) const {
  const std::string now = now_stamp();
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) {
    return release_instance_leases_in(c, now, claimed_by);
  }));
}

Result<std::uint64_t> JobsRepo::prune_jobs(
    Duration retention, std::optional<std::optional<TenantId>> tenant_scope) const {
  CatalogArgs a;
  std::string older =
      older_than_predicate(AgeColumn::UpdatedAt, std::nullopt, catalog_.dialect(), retention, a);
  std::string sql;
  if (!tenant_scope) {
    sql = fmt::format("DELETE FROM jobs WHERE status IN ({}) AND {}", terminal_sql_list(), older);
  } else {
    a.push(*tenant_scope ? CatalogValue::text((*tenant_scope)->to_string())
                         : CatalogValue::null(CatalogNullKind::Text));
    sql = fmt::format(
        "DELETE FROM jobs WHERE status IN ({}) AND {} AND (tenant_id = ${} OR (tenant_id IS NULL "
        "AND ${} IS NULL))",
        terminal_sql_list(), older, 2, 2);
  }
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted,
                                       [&](CatalogConn& c) { return c.execute(sql, a); }));
}

Result<void> JobsRepo::register_instance(const InstanceFields& fields) const {
  auto st = register_statement(catalog_.dialect(), fields);
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted,
                                       [&](CatalogConn& c) -> BResult<void> {
                                         auto n = c.execute(st.sql, st.args);
                                         if (!n) return bfail(std::move(n.error()));
                                         return {};
                                       }));
}

Result<bool> JobsRepo::heartbeat_instance(std::string_view instance_id) const {
  CatalogArgs a;
  std::string now = liveness_now(catalog_.dialect(), a);
  a.push(CatalogValue::text(std::string(instance_id)));
  std::string sql =
      fmt::format("UPDATE instances SET last_seen_at = {} WHERE instance_id = ${}", now, a.len());
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted,
                                       [&](CatalogConn& c) -> BResult<bool> {
                                         auto n = c.execute(sql, a);
                                         if (!n) return bfail(std::move(n.error()));
                                         return *n == 1;
                                       }));
}

Result<void> JobsRepo::reregister_instance(
    const InstanceFields& fields, const std::optional<WorkerRegistrationValue>& worker) const {
  auto st = register_statement(catalog_.dialect(), fields);
  std::optional<CatalogArgs> wa;
  if (worker) wa = worker_args(fields.instance_id, worker->kinds, worker->state, worker->devices);
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted,
                                       [&](CatalogConn& c) -> BResult<void> {
                                         auto n = c.execute(st.sql, st.args);
                                         if (!n) return bfail(std::move(n.error()));
                                         if (wa) {
                                           auto m = c.execute(kUpsertWorker, *wa);
                                           if (!m) return bfail(std::move(m.error()));
                                         }
                                         return {};
                                       }));
}

Result<std::uint64_t> JobsRepo::prune_stale_instances(Duration lease) const {
  CatalogArgs a;
  std::string older = older_than_predicate(AgeColumn::LastSeenAt, std::nullopt, catalog_.dialect(),
                                           triple_span(lease), a);
  std::string sql = fmt::format("DELETE FROM instances WHERE {}", older);
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted,
                                       [&](CatalogConn& c) { return c.execute(sql, a); }));
}

Result<void> JobsRepo::upsert_worker(std::string_view instance_id, std::string_view kinds,
                                     WorkerState state,
                                     const std::vector<WorkerDevice>& devices) const {
  CatalogArgs a = worker_args(instance_id, kinds, state, devices);
  return to_tavro(catalog_.transaction(false, CatalogIsolation::ReadCommitted,
                                       [&](CatalogConn& c) -> BResult<void> {
                                         auto n = c.execute(kUpsertWorker, a);
                                         if (!n) return bfail(std::move(n.error()));
                                         return {};
                                       }));
}

Result<void> JobsRepo::delete_worker(std::string_view instance_id) const {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(instance_id)));
  return to_tavro(catalog_.transaction(
      false, CatalogIsolation::ReadCommitted, [&](CatalogConn& c) -> BResult<void> {
        auto n = c.execute("DELETE FROM workers WHERE instance_id = $1", a);
        if (!n) return bfail(std::move(n.error()));
        return {};
      }));
}

BResult<std::uint64_t> release_linked_building_leases(CatalogConn& conn, std::string_view claimant,
                                                      std::string_view writer) {
  CatalogArgs a;
  a.push(CatalogValue::text(std::string(claimant)));
  a.push(CatalogValue::text(std::string(writer)));
  a.push(CatalogValue::text("building"));
  a.push(CatalogValue::text("queued"));
  a.push(CatalogValue::text("running"));
  return conn.execute(
      "UPDATE result_tables SET lease_expires_at = NULL WHERE writer_id = $2 AND status = $3 AND "
      "lease_expires_at IS NOT NULL AND table_name IN ( SELECT partial_result FROM jobs WHERE "
      "claimed_by = $1 AND execution = $4 AND status = $5 AND partial_result IS NOT NULL)",
      a);
}

}  // namespace tavro::catalog
