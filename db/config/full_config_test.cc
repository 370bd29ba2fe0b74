#include <gtest/gtest.h>

#include "db/config/testing/config_test_support.h"

namespace tavro::config {
namespace {

using testing::Env;
using testing::error_text;
using testing::load_text;
using testing::TempDir;

// A production-shaped configuration with every section set.
std::string full_toml(const TempDir& dir) {
  return R"(artifact_dir = "/var/lib/tavro"

[engine]
execution_threads = 6
memory_limit = "2GB"
batch_size = 4096

[gpu]
device = 0
devices = [0, 1]
memory_limit = "80%"
require_gpu = true
compute_precision = "bf16"

[inference]
batch_size = 64
batch_tokens = 32768
max_loaded_models = 4
max_described_models = 512
partitions = 2

[embedding]
checkpoint_interval = 500
index_segment_rows = 8192

[embedding.ann]
connectivity = 16
build_expansion = 200
search_expansion = 64
storage_precision = "int8"
oversample = 8

[fine_tuning]
default_lora_rank = 16
default_learning_rate = 0.0001
default_epochs = 5
default_batch_size = 32
checkpoint_fraction = 0.25

[lease]
duration_secs = 60
heartbeat_secs = 20

[worker]
enabled = true
kinds = ["embedding", "fine_tune"]
idle_poll_secs = 2
metrics_sample_secs = 10
local_ranks = 2
collective = "nccl"
rank_timeout_secs = 300

[distributed]
max_world_size = 8

[jobs]
retention_days = 90
max_neighbor_k = 64
max_exact_rows = 10000
max_dimensions = 4096

[cache]
ann_cache_enabled = false
ann_cache_max_entries = 5000
embedding_cache_enabled = true
embedding_cache_size = "4GB"
lexical_index_bytes = 268435456

[server]
health_listen = "0.0.0.0:9080"
flight_listen = "0.0.0.0:9081"
preload_models = ["bge-small", { id = "ner-base", task = "ner" }]
services = "event,eval"
peer_bind = "0.0.0.0:9082"
peer_advertise = "node-1.internal:9082"
peer_token = "peers-only"
peer_local_load_bytes = 1073741824
placement = "rendezvous"
flight_endpoints = 6

[server.limits]
max_message_bytes = 33554432
max_in_flight = 512
max_in_flight_per_connection = 32
request_timeout_secs = 30
wait_timeout_secs = 600
max_subscriptions = 128
max_job_waits = 2048
drain_timeout_secs = 45

[logging]
level = "info,tavro=debug"
format = "json"

[observability]
otlp_endpoint = "https://otel.internal:4318"
service_name = "tavro-prod"
sample_ratio = 0.25

[observability.otlp_headers]
authorization = { file = "/run/secrets/otlp" }
x-team = "search"

[catalog.postgres]
url = { file = ")" +
         (dir.path() / "pg-url").string() + R"(" }
pool_size = 16
max_lifetime_secs = 1800

[broker.postgres]
idle_poll_secs = 10

[signing_key.file]
path = "/run/secrets/audit-key"

[storage]
result_root = "s3://results/tavro"
reconcile_interval_secs = 120
reconcile_grace_secs = 7200

[storage.cloud.s3]
region = "eu-west-1"
endpoint = "https://s3.eu-west-1.amazonaws.com"
access_key_id = "AKIAEXAMPLE"
secret_access_key = { file = ")" +
         (dir.path() / "s3-secret").string() + R"(" }
session_token = "token-inline"
allow_http = false

[models]
hub_endpoint = "https://hub.internal"
hub_cache_dir = "/var/cache/tavro-hub"
hub_token = { file = "/run/secrets/hub" }
offline = false
hub_idle_timeout_secs = 120
local_model_root = "/srv/models"

[models.remote.e5]
protocol = "openai_embeddings"
url = "https://embed.internal/v1/embeddings"
model = "e5-large"
dimensions = 1024
revision = "2024-01"
headers = { authorization = { file = "/run/secrets/embed" } }
timeout_secs = 30
max_in_flight = 8
max_retries = 3
)";
}

// The same settings given only through TAVRO_ variables.
Env full_env(const TempDir& dir) {
  return {
      {"TAVRO_ARTIFACT_DIR", "/var/lib/tavro"},
      {"TAVRO_ENGINE__EXECUTION_THREADS", "6"},
      {"TAVRO_ENGINE__MEMORY_LIMIT", "2GB"},
      {"TAVRO_ENGINE__BATCH_SIZE", "4096"},
      {"TAVRO_GPU__DEVICE", "0"},
      {"TAVRO_GPU__DEVICES", "[0, 1]"},
      {"TAVRO_GPU__MEMORY_LIMIT", "80%"},
      {"TAVRO_GPU__REQUIRE_GPU", "true"},
      {"TAVRO_GPU__COMPUTE_PRECISION", "bf16"},
      {"TAVRO_INFERENCE__BATCH_SIZE", "64"},
      {"TAVRO_INFERENCE__BATCH_TOKENS", "32768"},
      {"TAVRO_INFERENCE__MAX_LOADED_MODELS", "4"},
      {"TAVRO_INFERENCE__MAX_DESCRIBED_MODELS", "512"},
      {"TAVRO_INFERENCE__PARTITIONS", "2"},
      {"TAVRO_EMBEDDING__CHECKPOINT_INTERVAL", "500"},
      {"TAVRO_EMBEDDING__INDEX_SEGMENT_ROWS", "8192"},
      {"TAVRO_EMBEDDING__ANN__CONNECTIVITY", "16"},
      {"TAVRO_EMBEDDING__ANN__BUILD_EXPANSION", "200"},
      {"TAVRO_EMBEDDING__ANN__SEARCH_EXPANSION", "64"},
      {"TAVRO_EMBEDDING__ANN__STORAGE_PRECISION", "int8"},
      {"TAVRO_EMBEDDING__ANN__OVERSAMPLE", "8"},
      {"TAVRO_FINE_TUNING__DEFAULT_LORA_RANK", "16"},
      {"TAVRO_FINE_TUNING__DEFAULT_LEARNING_RATE", "0.0001"},
      {"TAVRO_FINE_TUNING__DEFAULT_EPOCHS", "5"},
      {"TAVRO_FINE_TUNING__DEFAULT_BATCH_SIZE", "32"},
      {"TAVRO_FINE_TUNING__CHECKPOINT_FRACTION", "0.25"},
      {"TAVRO_LEASE__DURATION_SECS", "60"},
      {"TAVRO_LEASE__HEARTBEAT_SECS", "20"},
      {"TAVRO_WORKER__ENABLED", "1"},
      {"TAVRO_WORKER__KINDS", "embedding, fine_tune"},
      {"TAVRO_WORKER__IDLE_POLL_SECS", "2"},
      {"TAVRO_WORKER__METRICS_SAMPLE_SECS", "10"},
      {"TAVRO_WORKER__LOCAL_RANKS", "2"},
      {"TAVRO_WORKER__COLLECTIVE", "nccl"},
      {"TAVRO_WORKER__RANK_TIMEOUT_SECS", "300"},
      {"TAVRO_DISTRIBUTED__MAX_WORLD_SIZE", "8"},
      {"TAVRO_JOBS__RETENTION_DAYS", "90"},
      {"TAVRO_JOBS__MAX_NEIGHBOR_K", "64"},
      {"TAVRO_JOBS__MAX_EXACT_ROWS", "10000"},
      {"TAVRO_JOBS__MAX_DIMENSIONS", "4096"},
      {"TAVRO_CACHE__ANN_CACHE_ENABLED", "false"},
      {"TAVRO_CACHE__ANN_CACHE_MAX_ENTRIES", "5000"},
      {"TAVRO_CACHE__EMBEDDING_CACHE_ENABLED", "true"},
      {"TAVRO_CACHE__EMBEDDING_CACHE_SIZE", "4GB"},
      {"TAVRO_CACHE__LEXICAL_INDEX_BYTES", "268435456"},
      {"TAVRO_SERVER__HEALTH_LISTEN", "0.0.0.0:9080"},
      {"TAVRO_SERVER__FLIGHT_LISTEN", "0.0.0.0:9081"},
      {"TAVRO_SERVER__PRELOAD_MODELS", "[\"bge-small\", { id = \"ner-base\", task = \"ner\" }]"},
      {"TAVRO_SERVER__SERVICES", "event,eval"},
      {"TAVRO_SERVER__PEER_BIND", "0.0.0.0:9082"},
      {"TAVRO_SERVER__PEER_ADVERTISE", "node-1.internal:9082"},
      {"TAVRO_SERVER__PEER_TOKEN", "peers-only"},
      {"TAVRO_SERVER__PEER_LOCAL_LOAD_BYTES", "1073741824"},
      {"TAVRO_SERVER__PLACEMENT", "rendezvous"},
      {"TAVRO_SERVER__FLIGHT_ENDPOINTS", "6"},
      {"TAVRO_SERVER__LIMITS__MAX_MESSAGE_BYTES", "33554432"},
      {"TAVRO_SERVER__LIMITS__MAX_IN_FLIGHT", "512"},
      {"TAVRO_SERVER__LIMITS__MAX_IN_FLIGHT_PER_CONNECTION", "32"},
      {"TAVRO_SERVER__LIMITS__REQUEST_TIMEOUT_SECS", "30"},
      {"TAVRO_SERVER__LIMITS__WAIT_TIMEOUT_SECS", "600"},
      {"TAVRO_SERVER__LIMITS__MAX_SUBSCRIPTIONS", "128"},
      {"TAVRO_SERVER__LIMITS__MAX_JOB_WAITS", "2048"},
      {"TAVRO_SERVER__LIMITS__DRAIN_TIMEOUT_SECS", "45"},
      {"TAVRO_LOGGING__LEVEL", "info,tavro=debug"},
      {"TAVRO_LOGGING__FORMAT", "json"},
      {"TAVRO_OBSERVABILITY__OTLP_ENDPOINT", "https://otel.internal:4318"},
      {"TAVRO_OBSERVABILITY__SERVICE_NAME", "tavro-prod"},
      {"TAVRO_OBSERVABILITY__SAMPLE_RATIO", "0.25"},
      {"TAVRO_OBSERVABILITY__OTLP_HEADERS",
       "{ authorization = { file = \"/run/secrets/otlp\" }, \"x-team\" = \"search\" }"},
      {"TAVRO_CATALOG__POSTGRES__URL__FILE", (dir.path() / "pg-url").string()},
      {"TAVRO_CATALOG__POSTGRES__POOL_SIZE", "16"},
      {"TAVRO_CATALOG__POSTGRES__MAX_LIFETIME_SECS", "1800"},
      {"TAVRO_BROKER__POSTGRES__IDLE_POLL_SECS", "10"},
      {"TAVRO_SIGNING_KEY__FILE__PATH", "/run/secrets/audit-key"},
      {"TAVRO_STORAGE__RESULT_ROOT", "s3://results/tavro"},
      {"TAVRO_STORAGE__RECONCILE_INTERVAL_SECS", "120"},
      {"TAVRO_STORAGE__RECONCILE_GRACE_SECS", "7200"},
      {"TAVRO_STORAGE__CLOUD__S3__REGION", "eu-west-1"},
      {"TAVRO_STORAGE__CLOUD__S3__ENDPOINT", "https://s3.eu-west-1.amazonaws.com"},
      {"TAVRO_STORAGE__CLOUD__S3__ACCESS_KEY_ID", "AKIAEXAMPLE"},
      {"TAVRO_STORAGE__CLOUD__S3__SECRET_ACCESS_KEY__FILE", (dir.path() / "s3-secret").string()},
      {"TAVRO_STORAGE__CLOUD__S3__SESSION_TOKEN", "token-inline"},
      {"TAVRO_STORAGE__CLOUD__S3__ALLOW_HTTP", "false"},
      {"TAVRO_MODELS__HUB_ENDPOINT", "https://hub.internal"},
      {"TAVRO_MODELS__HUB_CACHE_DIR", "/var/cache/tavro-hub"},
      {"TAVRO_MODELS__HUB_TOKEN__FILE", "/run/secrets/hub"},
      {"TAVRO_MODELS__OFFLINE", "0"},
      {"TAVRO_MODELS__HUB_IDLE_TIMEOUT_SECS", "120"},
      {"TAVRO_MODELS__LOCAL_MODEL_ROOT", "/srv/models"},
      {"TAVRO_MODELS__REMOTE__E5__PROTOCOL", "openai_embeddings"},
      {"TAVRO_MODELS__REMOTE__E5__URL", "https://embed.internal/v1/embeddings"},
      {"TAVRO_MODELS__REMOTE__E5__MODEL", "e5-large"},
      {"TAVRO_MODELS__REMOTE__E5__DIMENSIONS", "1024"},
      {"TAVRO_MODELS__REMOTE__E5__REVISION", "2024-01"},
      {"TAVRO_MODELS__REMOTE__E5__HEADERS__AUTHORIZATION__FILE", "/run/secrets/embed"},
      {"TAVRO_MODELS__REMOTE__E5__TIMEOUT_SECS", "30"},
      {"TAVRO_MODELS__REMOTE__E5__MAX_IN_FLIGHT", "8"},
      {"TAVRO_MODELS__REMOTE__E5__MAX_RETRIES", "3"},
  };
}

class FullConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("pg-url", "postgres://tavro:s3cret@db.internal:5432/tavro\n");
    dir_.write("s3-secret", "wJalrXUtnFEMI/K7MDENG\n");
  }
  TempDir dir_;
};

TEST_F(FullConfig, FileLoadsEverySection) {
  auto r = load_text(dir_, full_toml(dir_));
  ASSERT_TRUE(r) << error_text(r);
  const TavroConfig& c = *r;
  EXPECT_EQ(c.artifact_dir, "/var/lib/tavro");
  EXPECT_EQ(c.engine.memory_limit, MemoryLimit::bytes(2ull << 30));
  EXPECT_EQ(c.gpu.devices, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(c.embedding.ann.storage_precision, StoragePrecision::Int8);
  EXPECT_EQ(c.worker.kinds, (std::vector<std::string>{"embedding", "fine_tune"}));
  EXPECT_EQ(c.jobs.max_neighbor_k, 64u);
  EXPECT_EQ(c.jobs.max_exact_rows, 10000u);
  EXPECT_EQ(c.jobs.max_dimensions, 4096u);
  EXPECT_EQ(c.server.limits.wait_timeout_secs, 600u);
  EXPECT_EQ(c.server.limits.drain_timeout_secs, 45u);
  EXPECT_EQ(c.server.flight_endpoints, 6u);
  EXPECT_EQ(c.storage.reconcile_interval_secs, 120u);
  EXPECT_EQ(c.storage.reconcile_grace_secs, 7200u);
  EXPECT_EQ(c.cache.lexical_index_bytes, 268435456u);
  EXPECT_EQ(c.server.preload_models.at(1).task, ModelTask::Ner);
  EXPECT_EQ(c.observability.otlp_headers.at("authorization"),
            SecretValue::file("/run/secrets/otlp"));
  ASSERT_NE(c.catalog.postgres(), nullptr);
  EXPECT_EQ(c.catalog.postgres()->url.expose(), "postgres://tavro:s3cret@db.internal:5432/tavro");
  EXPECT_EQ(c.catalog.postgres()->pool_size, 16u);
  ASSERT_NE(c.broker.postgres(), nullptr);
  EXPECT_FALSE(c.broker.postgres()->url);
  EXPECT_EQ(c.signing_key.file()->path, "/run/secrets/audit-key");
  EXPECT_EQ(std::get<S3Section>(c.storage.cloud->value).secret_access_key->expose(),
            "wJalrXUtnFEMI/K7MDENG");
  EXPECT_EQ(c.models.remote.at("e5").headers.at("authorization"),
            SecretValue::file("/run/secrets/embed"));
  EXPECT_EQ(c.models.local_model_root, std::filesystem::path("/srv/models"));
  EXPECT_EQ(*c.server.peer_settings(), std::optional<std::string>("node-1.internal:9082"));
  ASSERT_TRUE(c.server.peer_token);
  EXPECT_EQ(c.server.peer_token->expose(), "peers-only");
  auto plan = c.worker.validate_ranks(c.gpu);
  ASSERT_TRUE(plan);
  EXPECT_EQ(local_rank_devices(*plan), (std::vector<std::int32_t>{0, 1}));
}

TEST_F(FullConfig, EnvironmentAloneGivesAnEqualRecord) {
  auto from_file = load_text(dir_, full_toml(dir_));
  ASSERT_TRUE(from_file) << error_text(from_file);
  auto from_env = load_text(dir_, std::nullopt, full_env(dir_));
  ASSERT_TRUE(from_env) << error_text(from_env);
  EXPECT_TRUE(*from_file == *from_env);
  // Both layers at once, agreeing, give the same record again.
  auto both = load_text(dir_, full_toml(dir_), full_env(dir_));
  ASSERT_TRUE(both) << error_text(both);
  EXPECT_TRUE(*both == *from_file);
  // And the records really differ from the defaults.
  EXPECT_FALSE(*from_env == TavroConfig::defaults(full_env(dir_)));
}

}  // namespace
}  // namespace tavro::config
