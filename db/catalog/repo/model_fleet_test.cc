// Model, artifact, fleet and job rows, and the job utilities: decoding real
// rows of both backends, the owner guard of model registration, and the
// predicates the statements embed.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/artifact_rows.h"
#include "db/catalog/repo/fleet_rows.h"
#include "db/catalog/repo/job_utilities.h"
#include "db/catalog/repo/model_rows.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/tenancy/tenant_scope.h"
#include "tests/support/assert_ok.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::kStamp;
using testing::RepoTest;
using testing::tenant_a;
using testing::tenant_b;

class ModelFleetTest : public RepoTest {};
INSTANTIATE_TEST_SUITE_P(Both, ModelFleetTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

constexpr const char* kModelColumns =
    "model_id, name, model_type, task, backend, version, status, metadata, created_at, "
    "artifact_prefix, external_location";

TEST_P(ModelFleetTest, ModelRowsDecodeAndRefuseWhatNoReaderCouldUse) {
  run(
      fmt::format("INSERT INTO model_artifacts (prefix, state, created_at) VALUES "
                  "('file:///artifacts/m1', 'published', '{}')",
                  kStamp));
  run(
      fmt::format("INSERT INTO models (model_id, name, model_type, task, backend, version, status, "
                  "metadata, artifact_prefix, created_at, updated_at) VALUES ('m::1', 'm', "
                  "'fine-tuned', 'ner', 'candle', 0, 'registered', '{}', "
                  "'file:///artifacts/m1', '{}', '{}')",
                  model_metadata_json("base", "{\"r\":8}"), kStamp, kStamp));
  auto rows = fetch<ModelRow>(fmt::format("SELECT {} FROM models", kModelColumns));
  ASSERT_OK(rows);
  const ModelRow& m = rows->front();
  EXPECT_EQ(m.task, config::ModelTask::Ner);
  EXPECT_EQ(m.backend, ModelBackend::Local);
  EXPECT_EQ(m.version, 0);
  EXPECT_EQ(m.base_model_id, "base");
  EXPECT_EQ(m.config_json, "{\"r\":8}");
  ASSERT_TRUE(m.location);
  EXPECT_EQ(m.location->from_stored().value().text(), "file:///artifacts/m1");

  struct Case {
    const char* set;
    const char* column;  // empty: decodes
  };
  for (const auto& k : std::vector<Case>{{"task = 'NER'", "task"},
                                         {"backend = 'Remote'", "backend"},
                                         {"backend = 'remote'", ""},
                                         {"external_location = '/models/x'", "artifact_prefix"},
                                         {"metadata = 'not json'", ""},
                                         {"metadata = '[1]'", ""},
                                         {"metadata = NULL", ""}}) {
    run(
        fmt::format("UPDATE models SET task = 'ner', backend = 'candle', external_location = NULL, "
                    "metadata = '{{}}'"));
    run(fmt::format("UPDATE models SET {}", k.set));
    auto r = fetch<ModelRow>(fmt::format("SELECT {} FROM models", kModelColumns));
    if (std::string(k.column).empty()) {
      ASSERT_OK(r) << k.set;
      EXPECT_FALSE(r->front().base_model_id) << k.set;
      continue;
    }
    ASSERT_FALSE(r) << k.set;
    const auto* t = r.error().as<BackendError::TypeConversion>();
    ASSERT_NE(t, nullptr) << k.set << ": " << r.error().display();
    EXPECT_EQ(t->column, k.column) << k.set;
  }
}

// A registration never takes over another owner's row: names that could
// spell another tenant's id are refused, and an id that still collides
// updates nothing.
TEST_P(ModelFleetTest, ModelRegistrationKeepsToItsOwner) {
  TrainedModelSpec foo{"foo", "fine-tuned", config::ModelTask::TextEmbedding};
  auto a_row = trained_model_row(tenant_a(), foo, "registered");
  ASSERT_TRUE(a_row);
  EXPECT_EQ(a_row->model_id, tenant_a().to_string() + "::foo::1");
  auto step = [&](const TrainedModelRow& row) {
    return c().transaction(false, CatalogIsolation::ReadCommitted, [&](CatalogConn& conn) {
      return upsert_trained_model(conn, row, kStamp);
    });
  };
  ASSERT_TRUE(step(*a_row));

  TrainedModelSpec spoof{tenant_a().to_string() + "::foo", "fine-tuned", config::ModelTask::Ner};
  auto refused = trained_model_row(std::nullopt, spoof, "registered");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<TavroError::Model>());
  EXPECT_FALSE(trained_model_row(std::nullopt, TrainedModelSpec{""}, "registered"));

  // The id collides anyway (a row written before names were checked): the
  // global registration changes nothing.
  TrainedModelRow collide = *a_row;
  collide.tenant = std::nullopt;
  collide.task = "ner";
  auto clash = step(collide);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is<BackendError::Constraint>()) << clash.error().display();
  TrainedModelRow other = *a_row;
  other.tenant = tenant_b();
  EXPECT_FALSE(step(other));
  EXPECT_EQ(column("SELECT task FROM models"), std::vector<std::string>{"text_embedding"});

  // The owner itself re-registers.
  TrainedModelRow again = *a_row;
  again.status = "refreshed";
  ASSERT_TRUE(step(again));
  EXPECT_EQ(column("SELECT status FROM models"), std::vector<std::string>{"refreshed"});
  EXPECT_EQ(model_cache_key(std::nullopt, "mini", 3), "mini::3");
  EXPECT_EQ(model_cache_key(std::nullopt, "mini", -2), "mini::-2");
  EXPECT_EQ(model_metadata_json(std::nullopt, std::nullopt),
            R"({"base_model_id":null,"config_json":null})");
}

TEST_P(ModelFleetTest, ArtifactRowsAndTheLivenessOfTheirStagingJob) {
  CatalogArgs a;
  a.push(CatalogValue::text(kStamp));
  a.push(tenant_value(tenant_a()));
  run("INSERT INTO jobs (job_id, kind, status, execution, spec, attempts, created_at, updated_at) "
      "VALUES ('run3', 'fine_tune', 'running', 'queued', '{}', 3, $1, $1), "
      "('q', 'fine_tune', 'queued', 'queued', '{}', 0, $1, $1), "
      "('done', 'fine_tune', 'completed', 'queued', '{}', 1, $1, $1)",
      a);
  run("INSERT INTO model_artifacts (prefix, tenant_id, state, staging_job_id, staging_attempt, "
      "created_at) VALUES ('file:///a/old', $2, 'staged', 'run3', 2, $1), "
      "('file:///a/now', $2, 'staged', 'run3', 3, $1), ('file:///a/q', NULL, 'staged', 'q', NULL, "
      "$1), "
      "('file:///a/done', NULL, 'published', 'done', NULL, $1), "
      "('file:///a/none', NULL, 'published', NULL, 7, $1)",
      a);
  EXPECT_EQ(column("SELECT prefix FROM model_artifacts WHERE " + staging_job_live_predicate() +
                   " ORDER BY prefix"),
            (std::vector<std::string>{"file:///a/now", "file:///a/q"}));
  CatalogArgs t;
  t.push(CatalogValue::text("x"));
  const std::string pred = artifact_tenant_predicate(tenant_a(), t);
  EXPECT_EQ(pred, "(tenant_id = $2 OR (tenant_id IS NULL AND $2 IS NULL))");
  EXPECT_EQ(column("SELECT prefix FROM model_artifacts WHERE prefix <> $1 AND " + pred, t).size(),
            2u);
  db::run_unscoped([&] {
    CatalogArgs u;
    EXPECT_EQ(artifact_tenant_predicate(tenant_a(), u), "1 = 1");
    EXPECT_EQ(u.len(), 0u);
  });

  auto rows = fetch<ArtifactRow>("SELECT * FROM model_artifacts ORDER BY prefix");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 5u);
  // done, none, now, old, q
  EXPECT_EQ((*rows)[0].state, ArtifactState::Published);
  EXPECT_FALSE((*rows)[1].staging);  // attempt 7 without a job is ignored
  EXPECT_EQ((*rows)[2].tenant, tenant_a());
  EXPECT_EQ((*rows)[2].staging->attempt, 3u);
  EXPECT_EQ((*rows)[4].state, ArtifactState::Staged);
  EXPECT_FALSE((*rows)[4].staging->attempt);

  for (const auto& [set, col] : std::vector<std::pair<std::string, std::string>>{
           {"state = 'Published'", "state"},
           {"staging_attempt = -1", "staging_attempt"},
           {"staging_attempt = 4294967296", "staging_attempt"},
           {"tenant_id = '00000000-0000-0000-0000-000000000000'", "tenant_id"}}) {
    run("UPDATE model_artifacts SET state = 'staged', staging_attempt = 0, tenant_id = NULL WHERE "
        "prefix = 'file:///a/q'");
    run("UPDATE model_artifacts SET " + set + " WHERE prefix = 'file:///a/q'");
    auto r = fetch<ArtifactRow>("SELECT * FROM model_artifacts");
    ASSERT_FALSE(r) << set;
    const auto* tc = r.error().as<BackendError::TypeConversion>();
    ASSERT_NE(tc, nullptr) << set << ": " << r.error().display();
    EXPECT_EQ(tc->column, col) << set;
  }
}

TEST(ArtifactLocationTest, NamesLieDirectlyInsideTheirPrefix) {
  auto loc = artifact_prefix_url(storage::StorageUrl::parse("s3://bucket/models/m1").value());
  ASSERT_OK(loc);
  EXPECT_EQ(loc->path, "models/m1");
  for (const auto& [candidate, ok] :
       std::vector<std::pair<std::string, bool>>{{"models/m1/manifest.json", true},
                                                 {"models/m1//manifest.json", true},
                                                 {"models/m1", false},
                                                 {"models/m1/a/b", false},
                                                 {"models/m10/manifest.json", false},
                                                 {"other/manifest.json", false}})
    EXPECT_EQ(is_valid_artifact_name(*loc, candidate), ok) << candidate;
}

TEST_P(ModelFleetTest, WorkersAndLivePeers) {
  const std::string now = now_stamp();
  CatalogArgs a;
  a.push(CatalogValue::text(now));
  a.push(CatalogValue::text("2000-01-01T00:00:00.000000Z"));
  run("INSERT INTO instances (instance_id, label, host, started_at, last_seen_at, peer_addr, "
      "result_root_identity) VALUES ('me', 'l', 'h', $1, $1, 'me:1', 'root'), "
      "('peer', NULL, NULL, $1, $1, 'peer:1', 'root'), ('stale', NULL, NULL, $2, $2, 's:1', "
      "'root'), ('elsewhere', NULL, NULL, $1, $1, 'e:1', 'other'), ('mute', NULL, NULL, $1, $1, "
      "NULL, 'root')",
      a);
  run("INSERT INTO workers (instance_id, kinds, state, devices) VALUES ('me', 'embedding', "
      "'claiming', '[{\"kind\":\"cuda\",\"ordinal\":0},{\"kind\":\"cuda\",\"ordinal\":1}]'), "
      "('peer', 'all', 'warming', '[{\"kind\":\"cuda\",\"ordinal\":-1}]')");
  auto workers = fetch<WorkerRow>(
      "SELECT w.instance_id AS instance_id, i.label AS label, i.host AS host, w.kinds AS kinds, "
      "w.state AS state, i.started_at AS started_at, i.last_seen_at AS last_seen_at, w.devices AS "
      "devices FROM workers w JOIN instances i ON w.instance_id = i.instance_id ORDER BY "
      "w.instance_id");
  ASSERT_OK(workers);
  ASSERT_EQ(workers->size(), 2u);
  EXPECT_EQ((*workers)[0].devices.size(), 2u);
  EXPECT_EQ((*workers)[0].label, "l");
  EXPECT_TRUE((*workers)[1].devices.empty());  // malformed: listed without devices
  EXPECT_FALSE((*workers)[1].host);

  CatalogArgs p;
  p.push(CatalogValue::text("me"));
  const std::string live =
      live_peer_predicate("i", dialect(), Duration::seconds(60),
                          "SELECT result_root_identity FROM instances WHERE instance_id = $1", p);
  auto peers = fetch<PeerRow>(
      "SELECT instance_id AS instance_id, peer_addr AS peer_addr FROM instances i WHERE "
      "i.instance_id <> $1 AND " +
          live,
      p);
  ASSERT_OK(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ(peers->front().instance_id, "peer");
  EXPECT_EQ(peers->front().peer_addr, "peer:1");
}

TEST(DevicesTest, MalformedDevicesReadAsNone) {
  EXPECT_TRUE(decode_devices("[]", "w").empty());
  EXPECT_EQ(decode_devices(R"([{"kind":"cuda","ordinal":4294967295,"x":1}])", "w").size(), 1u);
  for (const char* bad : {R"([{"kind":"cuda"}])", R"({"kind":"cuda","ordinal":0})",
                          R"([{"kind":"cuda","ordinal":-1}])", R"([{"kind":"cuda","ordinal":1.5}])",
                          R"([{"kind":"cuda","ordinal":4294967296}])", "[] x"})
    EXPECT_TRUE(decode_devices(bad, "w").empty()) << bad;
}

TEST(JobUtilitiesTest, OutcomesWorldSizesBackoffAndTheReportSwap) {
  JobRow job;
  job.job_id = "j1";
  struct Outcome {
    const char* status;
    std::optional<std::string> error;
    std::optional<std::string> display;
  };
  for (const auto& k : std::vector<Outcome>{
           {"failed", std::nullopt, "Fine-tune error: job failed"},
           {"failed", "boom", "Fine-tune error: boom"},
           {"cancelled", std::nullopt, "job `j1`: cancelled at the executor's request checkpoint"},
           {"completed", std::nullopt, std::nullopt},
           {"running", "x", std::nullopt},
           {"Failed", "x", std::nullopt}}) {
    job.status = k.status;
    job.error = k.error;
    auto e = job_outcome_error(job);
    EXPECT_EQ(e ? std::optional<std::string>(e->display()) : std::nullopt, k.display) << k.status;
  }
  for (const auto& [spec, want] : std::vector<std::pair<std::string, std::optional<std::uint32_t>>>{
           {R"({"world_size":4})", 4},
           {R"({"common":{"world_size":2}})", 2},
           {R"({"world_size":4,"common":{"world_size":2}})", 4},
           {"{}", 1},
           {"[]", 1},
           {R"({"world_size":-1})", std::nullopt},
           {R"({"world_size":"4"})", std::nullopt},
           {R"({"world_size":4294967296})", std::nullopt},
           {R"({"world_size":2.5})", std::nullopt},
           {"not json", std::nullopt}})
    EXPECT_EQ(spec_world_size(spec), want) << spec;
  for (const auto& [n, secs] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{
           {0, 2}, {1, 4}, {7, 256}, {8, 300}, {1000, 300}})
    EXPECT_EQ(assembly_backoff_secs(n), secs) << n;
  EXPECT_EQ(acceleration_report_cas_clause(7, 8),
            "acceleration_report = CASE WHEN acceleration_report = $7 THEN $8 ELSE "
            "acceleration_report END");
}

}  // namespace
}  // namespace tavro::catalog
