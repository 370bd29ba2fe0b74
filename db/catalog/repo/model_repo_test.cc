// The model repository on both backends: reads by name with the caller's own
// row first, the delete that counts what still refers to a model, and the
// load bookkeeping keyed by tenant that never writes over a training output
// or another owner's row.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "db/catalog/repo/model_repo.h"
#include "db/catalog/testing/jobs_test_support.h"

namespace tavro::catalog {
namespace {

using testing::Backend;
using testing::JobsTest;
using testing::loaded;
using testing::tenant_a;
using testing::tenant_b;

class ModelRepoTest : public JobsTest {
 protected:
  ModelRepo models() const { return ModelRepo(tc()); }
  void insert_model(const std::string& id, const std::string& name, std::int64_t version,
                    const std::optional<TenantId>& tenant, const std::string& type = "fine-tuned",
                    std::optional<std::string> prefix = std::nullopt) const {
    CatalogArgs a;
    a.push(CatalogValue::text(id));
    a.push(CatalogValue::text(name));
    a.push(CatalogValue::integer(version));
    a.push(tenant_value(tenant));
    a.push(CatalogValue::text(type));
    a.push(CatalogValue::opt_text(prefix));
    a.push(CatalogValue::text(testing::kStamp));
    run("INSERT INTO models (model_id, name, model_type, task, backend, version, status, "
        "metadata, tenant_id, artifact_prefix, created_at, updated_at) VALUES ($1, $2, $5, "
        "'text_embedding', 'candle', $3, 'registered', '{}', $4, $6, $7, $7)",
        a);
  }
};
INSTANTIATE_TEST_SUITE_P(Both, ModelRepoTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         testing::backend_name);

TEST_P(ModelRepoTest, ReadsPreferTheCallersOwnRow) {
  insert_model("g5", "m", 5, std::nullopt);
  insert_model("a1", "m", 1, tenant_a());
  insert_model("b3", "only-b", 3, tenant_b());
  {
    db::TenantScope s(tenant_a());
    EXPECT_EQ((*models().get_model("m"))->model_id, "a1");
    EXPECT_EQ((*models().lookup_model("m", 5))->model_id, "g5");
    EXPECT_FALSE(*models().lookup_model("only-b", 3));
    EXPECT_EQ(models().list_models()->size(), 2u);
  }
  {
    db::TenantScope s(std::nullopt);
    EXPECT_EQ((*models().get_model("m"))->model_id, "g5");
    EXPECT_EQ(models().list_models()->size(), 1u);
  }
  db::run_unscoped([&] { EXPECT_EQ(models().list_models()->size(), 3u); });
}

TEST_P(ModelRepoTest, LoadBookkeepingIsKeyedByTenantAndGuarded) {
  LoadedModelRecord hub = loaded("org/model", "huggingface");
  hub.external_location = "hf://org/model";
  ASSERT_TRUE(register_loaded(models(), std::nullopt, hub));
  auto row = *models().get_model("org/model");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->model_id, "org/model::1");
  EXPECT_EQ(row->backend, ModelBackend::Local);
  EXPECT_EQ(row->status, "registered");
  EXPECT_EQ(column("SELECT backend FROM models"), (std::vector<std::string>{"candle"}));
  EXPECT_EQ(column("SELECT metadata FROM models"),
            (std::vector<std::string>{R"({"base_model_id":null,"config_json":null})"}));
  const std::string created = row->created_at;

  // Again, remote and without a location: updated in place, location kept.
  LoadedModelRecord again = hub;
  again.remote = true;
  again.model_type = "remote";
  again.external_location.reset();
  ASSERT_TRUE(register_loaded(models(), std::nullopt, again));
  EXPECT_EQ(column("SELECT backend || ' ' || model_type || ' ' || external_location || ' ' || "
                   "created_at FROM models"),
            (std::vector<std::string>{"remote remote hf://org/model " + created}));

  // Under a tenant: its own row and id.
  {
    db::TenantScope s(tenant_a());
    ASSERT_TRUE(register_loaded(models(), tenant_a(), hub));
  }
  EXPECT_EQ(column("SELECT model_id FROM models WHERE tenant_id IS NOT NULL"),
            (std::vector<std::string>{tenant_a().to_string() + "::org/model::1"}));

  // A catalog-managed row of another kind is left alone (and succeeds); an
  // "embedding" row counts as generic.
  insert_model("tuned::1", "tuned", 1, std::nullopt, "fine-tuned");
  ASSERT_TRUE(register_loaded(models(), std::nullopt, loaded("tuned", "local")));
  EXPECT_EQ(column("SELECT model_type FROM models WHERE model_id = 'tuned::1'"),
            (std::vector<std::string>{"fine-tuned"}));
  insert_model("emb::1", "emb", 1, std::nullopt, "embedding");
  ASSERT_TRUE(register_loaded(models(), std::nullopt, loaded("emb", "local")));
  EXPECT_EQ(column("SELECT model_type FROM models WHERE model_id = 'emb::1'"),
            (std::vector<std::string>{"local"}));

  // A training output under the derived id is refused and unchanged.
  run("INSERT INTO model_artifacts (prefix, state, created_at) VALUES ('s3://b/x', 'published', "
      "'2024-01-01T00:00:00.000000Z')");
  insert_model("out::1", "out", 1, std::nullopt, "local", "s3://b/x");
  auto refused = models().register_loaded_model(std::nullopt, loaded("out", "local"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Model error: out: is the output of a training job; its catalog row is written by the "
            "job that produced it and cannot be re-registered");
  EXPECT_EQ(column("SELECT model_type FROM models WHERE model_id = 'out::1'"),
            (std::vector<std::string>{"local"}));

  // The model-id guard: a name spelling another owner's id is refused, and
  // an id held by another owner is never taken over.
  const std::string spoof = tenant_a().to_string() + "::org/model";
  EXPECT_FALSE(models().register_loaded_model(std::nullopt, loaded(spoof, "local")));
  insert_model("own::1", "own", 1, tenant_b(), "local");
  auto taken = models().register_loaded_model(std::nullopt, loaded("own", "local"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(column("SELECT tenant_id FROM models WHERE model_id = 'own::1'"),
            (std::vector<std::string>{tenant_b().to_string()}));
}

TEST_P(ModelRepoTest, DeleteCountsWhatStillRefersToTheModel) {
  insert_model("m::1", "m", 1, std::nullopt);
  CatalogArgs t;
  t.push(CatalogValue::text(testing::kStamp));
  run("INSERT INTO result_tables (table_name, source_id, parquet_path, status, model_id, "
      "created_at) VALUES ('t', 's', 'p', 'ready', 'm', $1)",
      t);
  const std::string live = queued();
  set(live, "model_ref = 'm::1'");
  auto outcome = models().delete_model("m", "m::1", 30);
  ASSERT_TRUE(outcome) << outcome.error().display();
  const auto* ref = std::get_if<ModelDeleteOutcome::Referenced>(&outcome->value);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->referrers, (std::vector<std::string>{"result_tables", "jobs.model_ref"}));

  run("DELETE FROM result_tables");
  // Terminal and older than retention: not a reference any more; within
  // retention: still one.
  set(live, fmt::format("status = 'completed', updated_at = '{}'", testing::stamp_ago(31 * 86400)));
  set(queued(), fmt::format("status = 'completed', output_model_id = 'm', updated_at = '{}'",
                            testing::stamp_ago(86400)));
  ref = nullptr;
  outcome = models().delete_model("m", "m::1", 30);
  ref = std::get_if<ModelDeleteOutcome::Referenced>(&outcome->value);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->referrers, (std::vector<std::string>{"jobs.output_model_id"}));
  outcome = models().delete_model("m", "m::1", 0);
  ASSERT_TRUE(std::holds_alternative<ModelDeleteOutcome::Deleted>(outcome->value));
  EXPECT_EQ(std::get<ModelDeleteOutcome::Deleted>(outcome->value).rows, 1u);

  // A tenant cannot delete the global row it can see.
  insert_model("g::1", "g", 1, std::nullopt);
  db::TenantScope s(tenant_a());
  outcome = models().delete_model("g", "g::1", 30);
  EXPECT_EQ(std::get<ModelDeleteOutcome::Deleted>(outcome->value).rows, 0u);
}

}  // namespace
}  // namespace tavro::catalog
