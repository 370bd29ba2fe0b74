// The job road on both backends: submission with idempotency keys, claims,
// the guarded writes of an attempt, completion, failure, cancellation, the
// reads under tenant visibility, pruning, the fleet reads and the
// training-set bookkeeping.

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "db/catalog/lease/lease_time.h"
#include "db/catalog/testing/jobs_test_support.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::JobsTest;
using testing::new_job_id;
using testing::stamp_ago;
using testing::submission;
using testing::tenant_a;
using testing::tenant_b;

class JobRoadTest : public JobsTest {
 protected:
  JobRow row(const std::string& id) const {
    auto r = db::run_unscoped([&] { return jobs().get_job(id); });
    if (!r || !*r) {
      ADD_FAILURE() << "no row " << id;
      return {};
    }
    return **r;
  }
  std::int64_t count_jobs() const {
    return testing::scalar_int(c(), "SELECT COUNT(*) AS n FROM jobs");
  }
};
INSTANTIATE_TEST_SUITE_P(Both, JobRoadTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

TEST_P(JobRoadTest, IdempotentSubmissionReturnsTheHolderAndKeepsItsBody) {
  const std::string first = new_job_id();
  auto s = submission(first, "embedding", JobExecution::Queued, "key-1", 3);
  EXPECT_EQ(submit(s), first);
  // The same key again: the first job's id, nothing stored.
  auto again = submission(new_job_id(), "embedding", JobExecution::Queued, "key-1", 3);
  EXPECT_EQ(submit(again), first);
  // The same key asking for another job: refused, naming the holder; its
  // body is kept and nothing is added.
  auto other = submission(new_job_id(), "fine_tune", JobExecution::Inline, "key-1", 9);
  other.spec = R"({"kind":"fine_tune"})";
  auto refused = jobs().submit_job(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TavroError::Kind::DefinitionDrift);
  EXPECT_NE(refused.error().display().find(first), std::string::npos) << refused.error().display();
  EXPECT_EQ(count_jobs(), 1);
  JobRow r = row(first);
  EXPECT_EQ(r.kind, "embedding");
  EXPECT_EQ(r.spec, R"({"kind":"embedding"})");
  EXPECT_EQ(r.priority, 3);
  EXPECT_EQ(r.status, "queued");
  EXPECT_EQ(r.execution, "queued");

  // Keys are per tenant; the jobs without a tenant share one key space.
  struct Case {
    std::optional<TenantId> first, second;
    bool deduped;
  };
  int n = 0;
  for (const auto& k : std::vector<Case>{{tenant_a(), tenant_a(), true},
                                         {tenant_a(), tenant_b(), false},
                                         {std::nullopt, std::nullopt, true},
                                         {std::nullopt, tenant_a(), false}}) {
    const std::string key = fmt::format("k{}", n++);
    const std::string id1 = new_job_id(), id2 = new_job_id();
    std::string got1, got2;
    {
      db::TenantScope scope(k.first);
      got1 = submit(submission(id1, "embedding", JobExecution::Queued, key));
    }
    {
      db::TenantScope scope(k.second);
      got2 = submit(submission(id2, "embedding", JobExecution::Queued, key));
    }
    EXPECT_EQ(got1, id1);
    EXPECT_EQ(got2, k.deduped ? id1 : id2) << key;
  }
}

TEST_P(JobRoadTest, OneKeyUnderThreeTenanciesNamesThreeJobsEachReplayingItsOwn) {
  const std::vector<std::optional<TenantId>> who = {tenant_a(), tenant_b(), std::nullopt};
  std::vector<std::string> ids;
  for (const auto& t : who) {
    db::TenantScope scope(t);
    const std::string id = new_job_id();
    EXPECT_EQ(submit(submission(id, "embedding", JobExecution::Queued, "shared-key")), id);
    ids.push_back(id);
  }
  EXPECT_EQ(count_jobs(), 3);
  // Each replay finds its own tenancy's job, never another's or a shared one.
  for (std::size_t i = 0; i < who.size(); ++i) {
    db::TenantScope scope(who[i]);
    EXPECT_EQ(submit(submission(new_job_id(), "embedding", JobExecution::Queued, "shared-key")),
              ids[i])
        << i;
  }
  EXPECT_EQ(count_jobs(), 3);
}

TEST_P(JobRoadTest, SubmissionKeysAndRowsAsWritten) {
  // Empty key: no key, never de-duplicated.
  const std::string e1 = new_job_id(), e2 = new_job_id();
  EXPECT_EQ(submit(submission(e1, "embedding", JobExecution::Queued, "")), e1);
  EXPECT_EQ(submit(submission(e2, "embedding", JobExecution::Queued, "")), e2);
  EXPECT_FALSE(col(e1, "idempotency_key"));

  const std::string refused =
      "Configuration error: idempotency_key exceeds the maximum length "
      "(MAX_IDEMPOTENCY_KEY_BYTES = 256 bytes)";
  std::string three_bytes;
  for (int i = 0; i < 100; ++i) three_bytes += "\xe2\x82\xac";  // 300 bytes
  for (const auto& [key, ok] : std::vector<std::pair<std::string, bool>>{
           {std::string(256, 'k'), true}, {std::string(257, 'k'), false}, {three_bytes, false}}) {
    auto r = jobs().submit_job(submission(new_job_id(), "embedding", JobExecution::Queued, key));
    EXPECT_EQ(r.has_value(), ok) << key.size();
    if (!ok && !r) {
      EXPECT_EQ(r.error().display(), refused);
    }
  }

  // An existing job id without a key is a driver error and changes nothing.
  auto dup = jobs().submit_job(submission(e1, "fine_tune"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<TavroError::BackendDriver>());
  EXPECT_EQ(row(e1).kind, "embedding");

  // A repository made from the bare catalog still writes the scope's tenant.
  {
    db::TenantScope scope(tenant_a());
    auto scoped = JobsRepo(c()).submit_job(submission(new_job_id()));
    ASSERT_TRUE(scoped);
    EXPECT_EQ(col(*scoped, "tenant_id"), tenant_a().to_string());
  }

  const std::string inl = submit(submission(new_job_id(), "embedding", JobExecution::Inline));
  JobRow r = row(inl);
  EXPECT_EQ(r.status, "queued");
  EXPECT_EQ(r.execution, "inline");
  EXPECT_EQ(r.acceleration_report, R"({"state":"pending"})");
  EXPECT_EQ(r.created_at, r.updated_at);
  EXPECT_EQ(r.attempts, 0);
}

TEST_P(JobRoadTest, ClaimsTakeTheMostUrgentEligibleJob) {
  auto none = jobs().claim_next("w", {}, Duration::seconds(30));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const std::string low = queued("embedding", 0);
  const std::string high = queued("embedding", 5);
  const std::string old_equal = queued("graph", 1);
  const std::string new_equal = queued("graph", 1);
  set(old_equal, fmt::format("created_at = '{}'", stamp_ago(60)));
  const std::string held = queued("held");
  set(held, "claimable = FALSE");
  const std::string later = queued("later");
  set(later,
      fmt::format("next_assembly_after = '{}'",
                  format_catalog_timestamp(utc_now().checked_add(Duration::seconds(600)).value())));
  const std::string past = queued("past");
  set(past, fmt::format("next_assembly_after = '{}'", stamp_ago(5)));
  submit(submission(new_job_id(), "inl", JobExecution::Inline));

  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    auto r = jobs().claim_next("w1", {"embedding", "graph"}, Duration::seconds(30));
    ASSERT_TRUE(r && *r);
    order.push_back((*r)->job_id);
    EXPECT_EQ((*r)->status, "running");
    EXPECT_EQ((*r)->claimed_by, "w1");
    EXPECT_EQ((*r)->attempts, 1);
    EXPECT_FALSE((*r)->ranks);
    auto left = lease_remaining((*r)->lease_expires_at, utc_now());
    ASSERT_EQ(left.kind, LeaseRemaining::Kind::Remaining);
    EXPECT_GT(left.remaining.secs, 20u);
    EXPECT_LE(left.remaining.secs, 30u);
  }
  EXPECT_EQ(order, (std::vector<std::string>{high, old_equal, new_equal, low}));
  for (const char* kind : {"held", "later", "inl"}) {
    auto r = jobs().claim_next("w1", {kind}, Duration::seconds(30));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << kind;
  }
  auto p = jobs().claim_next("w1", {"past"}, Duration::seconds(30));
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->job_id, past);
}

TEST_P(JobRoadTest, InlineClaimTakesExactlyItsOwnJobOnce) {
  const std::string id = submit(submission(new_job_id(), "embedding", JobExecution::Inline));
  auto first = jobs().claim_inline_job(id, "inst", Duration::seconds(30));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->attempts, 1);
  auto second = jobs().claim_inline_job(id, "inst", Duration::seconds(30));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // A worker job is not an inline claim's.
  auto worker_job = jobs().claim_inline_job(queued(), "inst", Duration::seconds(30));
  ASSERT_TRUE(worker_job);
  EXPECT_FALSE(*worker_job);
  const std::string cancelled = submit(submission(new_job_id(), "embedding", JobExecution::Inline));
  set(cancelled, "status = 'cancelled'");
  auto none = jobs().claim_inline_job(cancelled, "inst", Duration::seconds(30));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_P(JobRoadTest, TerminalWritesHonourTheAttemptGuardAndTheReport) {
  const std::string id = queued("finish");
  JobLease lease = claim("finish", "w1");
  struct Miss {
    const char* what;
    JobLease lease;
  };
  for (const auto& m : std::vector<Miss>{{"older attempt", {id, "w1", lease.attempts - 1}},
                                         {"other claimer", {id, "w2", lease.attempts}},
                                         {"unknown job", {"nope", "w1", lease.attempts}}}) {
    auto f = jobs().finish_job(m.lease, R"({"kind":"table"})");
    ASSERT_TRUE(f) << m.what;
    EXPECT_FALSE(*f) << m.what;
    auto e = jobs().record_failure(m.lease, JobStatus::Failed, "boom");
    ASSERT_TRUE(e) << m.what;
    EXPECT_FALSE(*e) << m.what;
  }
  EXPECT_EQ(row(id).status, "running");
  auto ok = jobs().finish_job(lease, R"({"kind":"table"})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  JobRow r = row(id);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.result, R"({"kind":"table"})");
  EXPECT_FALSE(r.lease_expires_at);
  EXPECT_EQ(r.claimed_by, "w1");
  EXPECT_EQ(r.acceleration_report,
            R"({"state":"undetermined","reason":"finalized_without_determination"})");
  // Finished: no second outcome.
  EXPECT_FALSE(*jobs().finish_job(lease, "{}"));
  EXPECT_FALSE(*jobs().record_failure(lease, JobStatus::Failed, "late"));

  // Failure keeps a determined report; cancelled works like failed.
  for (JobStatus st : {JobStatus::Failed, JobStatus::Cancelled}) {
    const std::string f = queued("fail");
    JobLease l = claim("fail", "w3");
    ASSERT_TRUE(*jobs().record_acceleration_report(l, R"({"state":"determined","x":1})"));
    auto done = jobs().record_failure(l, st, "it broke");
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    JobRow fr = row(f);
    EXPECT_EQ(fr.status, job_status_text(st));
    EXPECT_EQ(fr.error, "it broke");
    EXPECT_EQ(fr.acceleration_report, R"({"state":"determined","x":1})");
    EXPECT_EQ(fr.attempts, l.attempts);
    EXPECT_FALSE(fr.lease_expires_at);
  }
  const std::string pending = queued("fail");
  JobLease pl = claim("fail", "w3");
  ASSERT_TRUE(*jobs().record_failure(pl, JobStatus::Failed, "x"));
  EXPECT_EQ(row(pending).acceleration_report,
            R"({"state":"undetermined","reason":"failed_before_probe"})");
  // Failure recording never writes a success.
  EXPECT_FALSE(jobs().record_failure(pl, JobStatus::Completed, "x"));
}

TEST_P(JobRoadTest, CancellationByStateAndTenant) {
  const std::string q = queued("c");
  ASSERT_TRUE(*jobs().cancel_job(q));
  JobRow r = row(q);
  EXPECT_EQ(r.status, "cancelled");
  EXPECT_TRUE(r.cancel_requested);
  EXPECT_EQ(r.error, fmt::format("job `{}`: cancelled at the executor's request checkpoint", q));
  EXPECT_EQ(r.acceleration_report, R"({"state":"undetermined","reason":"failed_before_probe"})");
  // A cancelled job is never claimed.
  EXPECT_FALSE(*jobs().claim_next("w", {"c"}, Duration::seconds(30)));

  const std::string running = queued("r");
  claim("r", "w");
  ASSERT_TRUE(*jobs().cancel_job(running));
  EXPECT_EQ(row(running).status, "running");
  EXPECT_TRUE(row(running).cancel_requested);

  const std::string inl = submit(submission(new_job_id(), "i", JobExecution::Inline));
  ASSERT_TRUE(*jobs().cancel_job(inl));
  EXPECT_EQ(row(inl).status, "queued");
  EXPECT_TRUE(row(inl).cancel_requested);

  set(running, "status = 'completed'");
  EXPECT_FALSE(*jobs().cancel_job(running));
  EXPECT_FALSE(*jobs().cancel_job("no-such-job"));

  // Exact tenant: another tenant's job and a global job are out of a
  // tenant's reach; unscoped work reaches every job.
  std::string of_a;
  {
    db::TenantScope scope(tenant_a());
    of_a = queued("t");
  }
  const std::string global = queued("t");
  {
    db::TenantScope scope(tenant_b());
    EXPECT_FALSE(*jobs().cancel_job(of_a));
    EXPECT_FALSE(*jobs().cancel_job(global));
  }
  {
    db::TenantScope scope(std::nullopt);
    EXPECT_FALSE(*jobs().cancel_job(of_a));
  }
  {
    db::TenantScope scope(tenant_a());
    EXPECT_TRUE(*jobs().cancel_job(of_a));
  }
  db::run_unscoped([&] { EXPECT_TRUE(*jobs().cancel_job(global)); });
}

TEST_P(JobRoadTest, ReadsFollowTenantVisibility) {
  std::string of_a, of_b;
  {
    db::TenantScope scope(tenant_a());
    of_a = queued();
  }
  {
    db::TenantScope scope(tenant_b());
    of_b = queued();
  }
  const std::string global = queued();
  set(of_a, fmt::format("created_at = '{}'", stamp_ago(30)));
  set(global, fmt::format("created_at = '{}'", stamp_ago(20)));
  struct Case {
    const char* who;
    std::function<std::vector<std::string>()> list;
  };
  auto ids = [&] {
    auto l = jobs().list_jobs();
    std::vector<std::string> out;
    if (!l) {
      ADD_FAILURE() << l.error().display();
      return out;
    }
    for (const auto& j : *l) out.push_back(j.job_id);
    return out;
  };
  auto in_scope = [&](std::optional<TenantId> t) {
    return [&, t] {
      db::TenantScope s(t);
      return ids();
    };
  };
  for (const auto& k : std::vector<Case>{{"A", in_scope(tenant_a())},
                                         {"B", in_scope(tenant_b())},
                                         {"none", in_scope(std::nullopt)},
                                         {"unscoped", [&] { return db::run_unscoped(ids); }}}) {
    auto got = k.list();
    std::vector<std::string> want;
    const std::string who = k.who;
    // Newest first: of_b (now), global (-20s), of_a (-30s).
    if (who == "B" || who == "unscoped") want.push_back(of_b);
    want.push_back(global);
    if (who == "A" || who == "unscoped") want.push_back(of_a);
    EXPECT_EQ(got, want) << who;
  }
  {
    db::TenantScope s(tenant_b());
    EXPECT_FALSE(*jobs().get_job(of_a));
    EXPECT_TRUE(*jobs().get_job(global));
    EXPECT_FALSE(*jobs().get_job("missing"));
  }
  // A row whose tenant does not read fails the read, not silently skipped.
  set(global, "tenant_id = 'not-a-tenant'");
  db::run_unscoped([&] {
    auto bad = jobs().get_job(global);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<TavroError::BackendDriver>());
    EXPECT_FALSE(jobs().list_jobs());
  });
}

TEST_P(JobRoadTest, PruningKeepsWhatRetentionSays) {
  const Duration thirty_days = Duration::seconds(30 * 86400);
  struct Case {
    const char* status;
    std::uint64_t age_days;
    std::optional<TenantId> tenant;
    bool pruned_by_a;
  };
  const std::vector<Case> cases = {
      {"completed", 31, tenant_a(), true},  {"failed", 31, tenant_a(), true},
      {"cancelled", 31, tenant_a(), true},  {"completed", 29, tenant_a(), false},
      {"running", 300, tenant_a(), false},  {"queued", 300, tenant_a(), false},
      {"completed", 31, tenant_b(), false}, {"completed", 31, std::nullopt, false}};
  std::vector<std::string> ids;
  for (const auto& k : cases) {
    db::TenantScope scope(k.tenant);
    ids.push_back(queued());
    set(ids.back(),
        fmt::format("status = '{}', updated_at = '{}'", k.status, stamp_ago(k.age_days * 86400)));
  }
  auto pruned = jobs().prune_jobs(thirty_days, std::optional<std::optional<TenantId>>(tenant_a()));
  ASSERT_TRUE(pruned) << pruned.error().display();
  EXPECT_EQ(*pruned, 3u);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(col(ids[i], "job_id").has_value(), !cases[i].pruned_by_a) << i;
  // Nothing left for A: 0. Unscoped reaches B's and the global old job.
  EXPECT_EQ(*jobs().prune_jobs(thirty_days, std::optional<std::optional<TenantId>>(tenant_a())),
            0u);
  EXPECT_EQ(*jobs().prune_jobs(thirty_days, std::nullopt), 2u);
  // Retention 0: every terminal job last changed before now (the 29-day
  // one and a fresh one); live jobs stay.
  const std::string done = queued();
  set(done, fmt::format("status = 'completed', updated_at = '{}'", stamp_ago(1)));
  EXPECT_EQ(*jobs().prune_jobs(Duration::seconds(0), std::nullopt), 2u);
  EXPECT_TRUE(col(ids[4], "job_id"));
  EXPECT_TRUE(col(ids[5], "job_id"));
}

TEST_P(JobRoadTest, WorkerListingAndGangReads) {
  EXPECT_TRUE(jobs().list_workers()->empty());
  auto reg = [&](const std::string& id, std::optional<std::string> peer, std::string identity) {
    InstanceFields f;
    f.instance_id = id;
    f.label = "l-" + id;
    f.peer_addr = std::move(peer);
    f.result_root_identity = std::move(identity);
    ASSERT_TRUE(jobs().register_instance(f));
  };
  reg("b", "127.0.0.1:7001", "root1");
  reg("a", "127.0.0.1:7002", "root1");
  reg("ab", "127.0.0.1:7003", "root1");
  reg("me", "127.0.0.1:7004", "root1");
  reg("other-root", "127.0.0.1:7005", "root2");
  reg("no-peer", std::nullopt, "root1");
  reg("draining", "127.0.0.1:7006", "root1");
  reg("bad", "not an address", "root1");
  run(fmt::format("UPDATE instances SET started_at = '{}' WHERE instance_id = 'a'",
                  stamp_ago(100)));
  for (const auto& [id, kinds, state] :
       std::vector<std::tuple<std::string, std::string, WorkerState>>{
           {"a", "embedding, fine_tune", WorkerState::Claiming},
           {"b", "fine_tune", WorkerState::Claiming},
           {"ab", "fine_tune", WorkerState::Claiming},
           {"me", "fine_tune", WorkerState::Claiming},
           {"other-root", "fine_tune", WorkerState::Claiming},
           {"no-peer", "fine_tune", WorkerState::Claiming},
           {"draining", "fine_tune", WorkerState::Draining},
           {"bad", "fine_tune_x", WorkerState::Claiming}})
    ASSERT_TRUE(jobs().upsert_worker(id, kinds, state, {{"cuda", 0}}));
  run("UPDATE workers SET devices = 'not json' WHERE instance_id = 'b'");
  auto listed = jobs().list_workers();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 8u);
  EXPECT_EQ((*listed)[0].instance_id, "a");
  for (const auto& w : *listed)
    EXPECT_EQ(w.devices.size(), w.instance_id == "b" ? 0u : 1u) << w.instance_id;

  auto cands = jobs().list_gang_candidates("root1", "me", "fine_tune", Duration::seconds(30));
  ASSERT_TRUE(cands) << cands.error().display();
  std::vector<std::string> ids;
  for (const auto& g : *cands) ids.push_back(g.instance_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b"}));
  // A kept candidate with a corrupt address fails the listing.
  run("UPDATE workers SET kinds = 'fine_tune' WHERE instance_id = 'bad'");
  auto corrupt = jobs().list_gang_candidates("root1", "me", "fine_tune", Duration::seconds(30));
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().display().find("instance 'bad' has a corrupted peer_addr row"),
            std::string::npos);

  EXPECT_EQ(*jobs().live_peer_addr("other-root", Duration::seconds(30)), "127.0.0.1:7005");
  EXPECT_FALSE(*jobs().live_peer_addr("no-peer", Duration::seconds(30)));
  run(fmt::format("UPDATE instances SET last_seen_at = '{}' WHERE instance_id = 'a'",
                  stamp_ago(61)));
  EXPECT_FALSE(*jobs().live_peer_addr("a", Duration::seconds(30)));
  EXPECT_FALSE(*jobs().instance_last_seen("a", Duration::seconds(30)));
  EXPECT_TRUE(*jobs().instance_last_seen("b", Duration::seconds(30)));
  EXPECT_FALSE(*jobs().instance_last_seen("nobody", Duration::seconds(30)));
  EXPECT_TRUE(*jobs().instance_last_seen("b", Duration::max()));

  // A worker whose instance row is gone is not listed.
  run("DELETE FROM instances WHERE instance_id = 'bad'");
  EXPECT_EQ(jobs().list_workers()->size(), 7u);
}

TEST_P(JobRoadTest, ClaimStateForGangAdmission) {
  const std::string id = queued("g");
  EXPECT_FALSE(*jobs().get_claim_state("none"));
  struct Case {
    std::string spec;
    std::optional<std::uint32_t> world;
  };
  for (const auto& k : std::vector<Case>{{"{}", 1},
                                         {R"({"common":{"world_size":4}})", 4},
                                         {R"({"world_size":2,"common":{"world_size":4}})", 2},
                                         {R"({"world_size":-1})", std::nullopt},
                                         {R"({"world_size":4294967296})", std::nullopt},
                                         {R"({"world_size":2.5})", std::nullopt},
                                         {R"({"world_size":"4"})", std::nullopt},
                                         {"not json", std::nullopt}}) {
    CatalogArgs a;
    a.push(CatalogValue::text(k.spec));
    a.push(CatalogValue::text(id));
    run("UPDATE jobs SET spec = $1 WHERE job_id = $2", a);
    auto s = jobs().get_claim_state(id);
    ASSERT_TRUE(s && *s) << k.spec;
    EXPECT_EQ((*s)->world_size, k.world) << k.spec;
  }
  for (const std::string& stamp : {std::string("NULL"), "'" + stamp_ago(5) + "'"}) {
    set(id, "lease_expires_at = " + stamp);
    EXPECT_FALSE((*jobs().get_claim_state(id))->lease_remaining) << stamp;
  }
  JobLease l = claim("g", "w", Duration::seconds(60));
  auto s = *jobs().get_claim_state(id);
  ASSERT_TRUE(s->lease_remaining);
  EXPECT_GT(s->lease_remaining->secs, 50u);
  EXPECT_EQ(s->status, "running");
  EXPECT_EQ(s->claimed_by, l.claimed_by);
  EXPECT_EQ(s->attempts, 1);
}

TEST_P(JobRoadTest, RunningAttemptColumns) {
  const std::string id = queued("a");
  JobLease l = claim("a", "w");
  ASSERT_TRUE(*jobs().record_attempt_ranks(l, {"me", "me", "me"}));
  EXPECT_EQ(col(id, "ranks"), R"(["me","me","me"])");
  ASSERT_TRUE(*jobs().record_attempt_ranks(l, {}));
  EXPECT_EQ(col(id, "ranks"), "[]");
  set(id, "partial_result = 'tbl'");
  EXPECT_FALSE(*jobs().clear_partial_result(l, "other"));
  EXPECT_TRUE(*jobs().clear_partial_result(l, "tbl"));
  EXPECT_FALSE(*jobs().clear_partial_result(l, "tbl"));
  // An expired but not yet reclaimed lease still writes.
  set(id, fmt::format("lease_expires_at = '{}'", stamp_ago(5)));
  EXPECT_TRUE(*jobs().record_acceleration_report(l, R"({"state":"x"})"));
  JobLease stale = l;
  stale.attempts -= 1;
  EXPECT_FALSE(*jobs().record_attempt_ranks(stale, {"x"}));
}

TEST_P(JobRoadTest, TrainingSetIdentityAndAssemblyBackOff) {
  const std::string id = queued("ft");
  JobLease l = claim("ft", "w");
  TrainingSetIdentityPair pair{"ts_table", "s3://b/ts"};
  EXPECT_EQ(*jobs().record_training_set_identity(l, pair), TrainingSetBinding::Recorded);
  EXPECT_EQ(*jobs().record_training_set_identity(l, pair), TrainingSetBinding::AlreadyRecorded);
  EXPECT_EQ(*jobs().record_training_set_identity(l, {"other", "s3://b/o"}),
            TrainingSetBinding::NotRecorded);
  EXPECT_EQ(col(id, "training_set_ref"), "ts_table");
  EXPECT_EQ(*jobs().record_training_set_identity({"missing", "w", 1}, pair),
            TrainingSetBinding::NotRecorded);

  auto ahead = [&] {
    auto t = parse_catalog_timestamp(col(id, "next_assembly_after").value_or(""));
    if (!t) return std::int64_t{-1};
    return t->secs - utc_now().secs;
  };
  const auto attempt = static_cast<std::uint32_t>(l.attempts);
  struct Step {
    AssemblyOutcome outcome;
    std::int64_t count;
    std::int64_t secs;  // -1: NULL
  };
  for (const auto& s : std::vector<Step>{{AssemblyOutcome::Refuted, 1, 4},
                                         {AssemblyOutcome::AllRootDivergent, 2, 8},
                                         {AssemblyOutcome::Unavailable, 2, 8},
                                         {AssemblyOutcome::Drain, 2, -1},
                                         {AssemblyOutcome::Success, 0, -1}}) {
    ASSERT_TRUE(*jobs().record_assembly_outcome(id, attempt, s.outcome))
        << assembly_outcome_name(s.outcome);
    EXPECT_EQ(col(id, "assembly_failures"), std::to_string(s.count));
    if (s.secs < 0)
      EXPECT_FALSE(col(id, "next_assembly_after"));
    else
      EXPECT_NEAR(ahead(), s.secs, 1) << assembly_outcome_name(s.outcome);
  }
  set(id, "assembly_failures = 7");
  ASSERT_TRUE(*jobs().record_assembly_outcome(id, attempt, AssemblyOutcome::Refuted));
  EXPECT_NEAR(ahead(), 300, 1);
  set(id, "assembly_failures = 2147483647");
  ASSERT_TRUE(*jobs().record_assembly_outcome(id, attempt, AssemblyOutcome::Refuted));
  EXPECT_EQ(col(id, "assembly_failures"), "2147483647");
  EXPECT_FALSE(*jobs().record_assembly_outcome(id, attempt + 1, AssemblyOutcome::Refuted));
  EXPECT_FALSE(*jobs().record_assembly_outcome("missing", 1, AssemblyOutcome::Refuted));
}

TEST_P(JobRoadTest, QueueCountsByKindAndStatus) {
  EXPECT_TRUE(jobs().count_jobs_by_kind_status()->empty());
  queued("fine_tune");
  queued("fine_tune");
  queued("fine_tune");
  queued("embedding");
  claim("fine_tune", "w");
  set(queued("fine_tune"), "status = 'completed'");
  submit(submission(new_job_id(), "fine_tune", JobExecution::Inline));
  auto n = jobs().count_jobs_by_kind_status();
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, (std::vector<JobKindStatusCount>{{"embedding", "queued", 1},
                                                 {"fine_tune", "queued", 2},
                                                 {"fine_tune", "running", 1}}));
}

TEST_P(JobRoadTest, AnExpiredLeaseHandsTheJobOver) {
  const std::string id = queued("over");
  JobLease first = claim("over", "w1");
  // Live lease: the reclaim leaves it and nobody else claims it.
  EXPECT_TRUE(jobs().reclaim_expired_jobs(Duration::seconds(60))->empty());
  EXPECT_FALSE(*jobs().claim_next("w2", {"over"}, Duration::seconds(60)));

  set(id, fmt::format("lease_expires_at = '{}'", stamp_ago(1)));
  auto settled = jobs().reclaim_expired_jobs(Duration::seconds(60));
  ASSERT_TRUE(settled) << settled.error().display();
  ASSERT_EQ(settled->size(), 1u);
  EXPECT_EQ((*settled)[0].status, "queued");
  JobLease second = claim("over", "w2");
  EXPECT_EQ(second.job_id, id);
  EXPECT_EQ(second.attempts, first.attempts + 1);

  // The old holder's writes all miss; the new holder finishes.
  EXPECT_FALSE(*jobs().finish_job(first, "{}"));
  EXPECT_FALSE(*jobs().record_failure(first, JobStatus::Failed, "late"));
  EXPECT_FALSE(*jobs().record_attempt_ranks(first, {"w1"}));
  EXPECT_FALSE(*jobs().renew_job_lease(first, Duration::seconds(60)));
  // The first holder claims the job back after the second one's lease ran
  // out: its old attempt still misses, its new one finishes.
  set(id, fmt::format("lease_expires_at = '{}'", stamp_ago(1)));
  ASSERT_EQ(jobs().reclaim_expired_jobs(Duration::seconds(60))->size(), 1u);
  JobLease third = claim("over", "w1");
  EXPECT_EQ(third.attempts, second.attempts + 1);
  EXPECT_FALSE(*jobs().finish_job(second, "{}"));
  EXPECT_FALSE(*jobs().finish_job(first, "{}"));
  EXPECT_FALSE(*jobs().record_failure(first, JobStatus::Failed, "late"));
  EXPECT_TRUE(*jobs().finish_job(third, R"({"kind":"table"})"));
  EXPECT_EQ(row(id).attempts, third.attempts);
}

}  // namespace
}  // namespace tavro::catalog
