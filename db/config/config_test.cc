#include <gtest/gtest.h>

#include <functional>

#include "db/config/load.h"
#include "db/config/testing/config_test_support.h"

namespace tavro::config {
namespace {

using testing::Env;
using testing::error_text;
using testing::load_text;
using testing::TempDir;

// ---------------------------------------------------------------------------
// Reading: (file text, environment) -> fields

struct ReadCase {
  std::string name;
  std::string toml;
  Env env;
  std::function<void(TavroConfig& expected)> change;  // applied to the defaults
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, LoadsTheExpectedRecord) {
  const auto& c = GetParam();
  TempDir dir;
  auto r = load_text(dir, c.toml, c.env);
  ASSERT_TRUE(r) << error_text(r);
  TavroConfig expected = TavroConfig::defaults(c.env);
  c.change(expected);
  EXPECT_TRUE(*r == expected);
}

const Env kNoEnv;

INSTANTIATE_TEST_SUITE_P(
    Config, ReadTest,
    ::testing::Values(
        ReadCase{"empty_file_is_defaults", "", kNoEnv, [](TavroConfig&) {}},
        ReadCase{"empty_sections_are_defaults",
                 "broker = "
                 "\"in_memory\"\n[engine]\n[gpu]\n[lease]\n[worker]\n[server]\n[server.limits]\n"
                 "[catalog.sqlite]\n[embedding]\nann = []\n",
                 kNoEnv, [](TavroConfig&) {}},
        ReadCase{"section_keeps_other_defaults", "[lease]\nduration_secs = 60\n", kNoEnv,
                 [](TavroConfig& c) { c.lease.duration_secs = 60; }},
        ReadCase{"array_form_by_position",
                 "lease = [45]\njobs = [7]\nembedding = [1, 2, [16, 128]]\n", kNoEnv,
                 [](TavroConfig& c) {
                   c.lease.duration_secs = 45;
                   c.jobs.retention_days = 7;
                   c.embedding.checkpoint_interval = 1;
                   c.embedding.index_segment_rows = 2;
                   c.embedding.ann.connectivity = 16;
                   c.embedding.ann.build_expansion = 128;
                 }},
        ReadCase{
            "selections_in_every_written_form",
            "[gpu]\ncompute_precision = { f16 = {} }\n[worker]\ncollective = \" nccl \"\n"
            "[embedding.ann]\nstorage_precision = { binary = {} }\n[logging]\nformat = \"json\"\n",
            kNoEnv,
            [](TavroConfig& c) {
              c.gpu.compute_precision = ComputePrecision::F16;
              c.worker.collective = CollectiveSelection::Nccl;
              c.embedding.ann.storage_precision = StoragePrecision::Binary;
              c.logging.format = LogFormat::Json;
            }},
        ReadCase{"name_lists",
                 "[worker]\nkinds = \" all \"\n[server]\nservices = \"event, ,eval,\"\n", kNoEnv,
                 [](TavroConfig& c) {
                   c.server.services = std::vector<std::string>{"event", "eval"};
                 }},
        ReadCase{"name_list_words", "[worker]\nkinds = \"All\"\n[server]\nservices = []\n", kNoEnv,
                 [](TavroConfig& c) {
                   c.worker.kinds = std::vector<std::string>{"All"};
                   c.server.services = std::vector<std::string>{};
                 }},
        ReadCase{"conversions",
                 "[fine_tuning]\ndefault_learning_rate = 1\n[cache]\nembedding_cache_size = "
                 "1979-05-27\n",
                 kNoEnv,
                 [](TavroConfig& c) {
                   c.fine_tuning.default_learning_rate = 1.0;
                   c.cache.embedding_cache_size = "1979-05-27";
                 }},
        ReadCase{"optional_keys_present_with_zero",
                 "[embedding.ann]\noversample = 0\n[catalog.postgres]\nurl = "
                 "\"postgres://h/db\"\nmax_lifetime_secs = 0\n",
                 kNoEnv,
                 [](TavroConfig& c) {
                   c.embedding.ann.oversample = 0;
                   c.catalog.value = CatalogConfig::Postgres{SecretString("postgres://h/db"), 8, 0};
                 }},
        ReadCase{"section_as_array_with_selection",
                 "storage = [\"s3://b/root\", { s3 = { region = \"eu\" } }]\n", kNoEnv,
                 [](TavroConfig& c) {
                   c.storage.result_root = "s3://b/root";
                   c.storage.cloud = CloudSection{S3Section{.region = "eu"}};
                 }},
        ReadCase{"broker_postgres_by_name", "broker = \"postgres\"\nsigning_key = \"env\"\n",
                 kNoEnv, [](TavroConfig& c) { c.broker.value = BrokerConfig::Postgres{}; }},
        ReadCase{"preload_entries",
                 "[server]\npreload_models = [\" m1 \", { id = \"m2\", task = \"ner\" }]\n", kNoEnv,
                 [](TavroConfig& c) {
                   c.server.preload_models = {PreloadModel{" m1 ", std::nullopt},
                                              PreloadModel{"m2", ModelTask::Ner}};
                 }},
        ReadCase{
            "cloud_by_name_and_kept_secrets",
            "[storage]\ncloud = \"gcs\"\n[models]\nhub_token = { file = \"/nowhere/token\" }\n",
            kNoEnv,
            [](TavroConfig& c) {
              c.storage.cloud = CloudSection{GcsSection{}};
              c.models.hub_token = SecretValue::file("/nowhere/token");
            }},
        ReadCase{"sources_roots_and_sealing_key",
                 "[sources]\nroots = [\"/srv/a\", \"/srv/b\"]\nsealing_key = { file = \"/k\" }\n"
                 "allow_local_hosts = true\n",
                 kNoEnv,
                 [](TavroConfig& c) {
                   c.sources.roots = {"/srv/a", "/srv/b"};
                   c.sources.sealing_key = SecretValue::file("/k");
                   c.sources.allow_local_hosts = true;
                 }},
        // Environment over file.
        ReadCase{"env_text_verbatim_wins", "[server]\nflight_listen = \"0.0.0.0:1\"\n",
                 Env{{"TAVRO_SERVER__FLIGHT_LISTEN", " 127.0.0.1:9 "}},
                 [](TavroConfig& c) { c.server.flight_listen = " 127.0.0.1:9 "; }},
        ReadCase{"env_mixed_case_sets_key", "",
                 Env{{"TAVRO_Server__Flight_Listen", "1.2.3.4:5"},
                     {"tavro_server__health_listen", "x"},
                     {"TAVRO_CONFIG", "/nonexistent/file"},
                     {"TAVRO_ARTIFACT_DIR", "/data/tavro"}},
                 [](TavroConfig& c) {
                   c.server.flight_listen = "1.2.3.4:5";
                   c.artifact_dir = "/data/tavro";
                 }},
        ReadCase{"env_scalars_trimmed", "",
                 Env{{"TAVRO_WORKER__ENABLED", " FALSE "},
                     {"TAVRO_LEASE__DURATION_SECS", " +42 "},
                     {"TAVRO_GPU__DEVICE", "-1"},
                     {"TAVRO_WORKER__LOCAL_RANKS", "4"},
                     {"TAVRO_FINE_TUNING__DEFAULT_LEARNING_RATE", "1e-4"},
                     {"TAVRO_GPU__MEMORY_LIMIT", "80%"},
                     {"TAVRO_ENGINE__EXECUTION_THREADS", "+8"}},
                 [](TavroConfig& c) {
                   c.worker.enabled = false;
                   c.lease.duration_secs = 42;
                   c.gpu.device = -1;
                   c.worker.local_ranks = 4;
                   c.fine_tuning.default_learning_rate = 1e-4;
                   c.gpu.memory_limit = MemoryLimit::percent(80);
                   c.engine.execution_threads = 8;
                 }},
        ReadCase{"env_lists_and_maps_as_toml", "[gpu]\ndevices = [5]\n",
                 Env{{"TAVRO_GPU__DEVICES", "[0, 1]"},
                     {"TAVRO_WORKER__LOCAL_RANKS", "2"},
                     {"TAVRO_OBSERVABILITY__OTLP_HEADERS", "{ b = \"2\", a = { file = \"/h\" } }"},
                     {"TAVRO_SERVER__SERVICES", "[event,eval]"}},
                 [](TavroConfig& c) {
                   c.gpu.devices = std::vector<std::int32_t>{0, 1};
                   c.worker.local_ranks = 2;
                   c.observability.otlp_headers = {{"a", SecretValue::file("/h")},
                                                   {"b", SecretValue::inline_text("2")}};
                   c.server.services = std::vector<std::string>{"[event", "eval]"};
                 }},
        ReadCase{
            "env_segments_lower_cased_beyond_ascii", "",
            Env{{"TAVRO_OBSERVABILITY__OTLP_HEADERS__X_\u00C4\u00C9", "v"}},
            [](TavroConfig& c) {
              c.observability.otlp_headers = {{"x_\u00e4\u00e9", SecretValue::inline_text("v")}};
            }},
        ReadCase{"env_sets_one_key_of_array_section", "lease = [60]\n",
                 Env{{"TAVRO_LEASE__HEARTBEAT_SECS", "5"}},
                 [](TavroConfig& c) { c.lease.heartbeat_secs = 5; }},
        ReadCase{
            "env_chooses_variant_with_keys", "[catalog.sqlite]\npath = \"/x.db\"\n",
            Env{{"TAVRO_CATALOG__POSTGRES__URL", "postgres://h/db"}},
            [](TavroConfig& c) {
              c.catalog.value = CatalogConfig::Postgres{SecretString("postgres://h/db"), 8, {}};
            }},
        ReadCase{"env_names_variant_over_file_table",
                 "[catalog.postgres]\nurl = \"postgres://h/db\"\n",
                 Env{{"TAVRO_CATALOG", " sqlite "}}, [](TavroConfig&) {}},
        ReadCase{
            "env_fills_variant_file_names", "catalog = \"postgres\"\n",
            Env{{"TAVRO_CATALOG__POSTGRES__URL", "postgres://e/db"},
                {"TAVRO_CATALOG__POSTGRES__POOL_SIZE", "3"}},
            [](TavroConfig& c) {
              c.catalog.value = CatalogConfig::Postgres{SecretString("postgres://e/db"), 3, {}};
            }},
        ReadCase{"env_provider_over_file_provider", "[storage.cloud.s3]\nregion = \"eu\"\n",
                 Env{{"TAVRO_STORAGE__CLOUD__R2__ACCOUNT_ID", "acct"}},
                 [](TavroConfig& c) {
                   c.storage.cloud = CloudSection{R2Section{.account_id = "acct"}};
                 }},
        ReadCase{
            "env_whole_map_of_remote_models", "",
            Env{{"TAVRO_MODELS__REMOTE",
                 "{ e5 = { protocol = \"openai_embeddings\", url = \"http://h/v1\", model = \"m\", "
                 "dimensions = 4, revision = \"r\" } }"}},
            [](TavroConfig& c) {
              RemoteModelConfig m;
              m.url = "http://h/v1";
              m.model = "m";
              m.dimensions = 4;
              m.revision = "r";
              c.models.remote = {{"e5", m}};
            }}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Refusals: (file text, environment) -> exact text

struct RefusalCase {
  std::string name;
  std::string toml;
  Env env;
  std::string text;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, RefusesWithTheExactText) {
  const auto& c = GetParam();
  TempDir dir;
  EXPECT_EQ(error_text(load_text(dir, c.toml, c.env)), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RefusalTest,
    ::testing::Values(
        RefusalCase{"unknown_top_level_key", "fine-tuning = 1\n", kNoEnv,
                    "fine-tuning: unknown field `fine-tuning`, expected one of `artifact_dir`, "
                    "`engine`, `gpu`, "
                    "`inference`, `embedding`, `fine_tuning`, `lease`, `worker`, `distributed`, "
                    "`jobs`, `cache`, "
                    "`server`, `logging`, `observability`, `catalog`, `broker`, `signing_key`, "
                    "`storage`, `models`, `sources`"},
        RefusalCase{
            "unknown_key_sorting_first_wins", "[lease]\nduration_secs = -1\nbeat = 1\n", kNoEnv,
            "lease.beat: unknown field `beat`, expected `duration_secs` or `heartbeat_secs`"},
        RefusalCase{
            "one_key_record_list", "[distributed]\nworld_size = 2\n", kNoEnv,
            "distributed.world_size: unknown field `world_size`, expected `max_world_size`"},
        RefusalCase{"section_of_wrong_kind", "engine = 4\n", kNoEnv,
                    "engine: expected a map (TOML inline table)"},
        RefusalCase{"array_section_too_long", "lease = [60, 20, 5]\n", kNoEnv,
                    "lease: invalid length 3, expected fewer elements in array"},
        RefusalCase{"array_section_element_kind", "lease = [60, \"x\"]\n", kNoEnv,
                    "lease[1]: expected a map (TOML inline table)"},
        RefusalCase{"negative_u64", "[lease]\nduration_secs = -1\n", kNoEnv,
                    "lease.duration_secs: invalid value: integer `-1`, expected u64"},
        RefusalCase{"float_for_integer", "[lease]\nduration_secs = 30.0\n", kNoEnv,
                    "lease.duration_secs: expected a `u64` value"},
        RefusalCase{"negative_count", "[inference]\nbatch_size = -1\n", kNoEnv,
                    "inference.batch_size: invalid value: integer `-1`, expected usize"},
        RefusalCase{"u32_range", "[worker]\nlocal_ranks = 4294967296\n", kNoEnv,
                    "worker.local_ranks: invalid value: integer `4294967296`, expected u32"},
        RefusalCase{"i32_range", "[gpu]\ndevice = 2147483648\n", kNoEnv,
                    "gpu.device: invalid value: integer `2147483648`, expected i32"},
        RefusalCase{
            "nonzero_count", "[engine]\nexecution_threads = 0\n", kNoEnv,
            "engine.execution_threads: invalid value: integer `0`, expected a nonzero usize"},
        RefusalCase{
            "lexical_budget", "[cache]\nlexical_index_bytes = 0\n", kNoEnv,
            "cache.lexical_index_bytes: invalid value: integer `0`, expected a nonzero u64"},
        RefusalCase{"boolean_kind", "[gpu]\nrequire_gpu = 1\n", kNoEnv,
                    "gpu.require_gpu: expected a boolean value"},
        RefusalCase{"text_kind", "[server]\nhealth_listen = 12\n", kNoEnv,
                    "server.health_listen: expected a string"},
        RefusalCase{"table_for_text", "[server.health_listen]\n", kNoEnv,
                    "server.health_listen: expected a string, found a table"},
        RefusalCase{
            "table_for_number", "[lease.duration_secs]\n", kNoEnv,
            "lease.duration_secs: expected a scalar value for `deserialize_u64`, found a table"},
        RefusalCase{"memory_limit_integer", "[engine]\nmemory_limit = 4294967296\n", kNoEnv,
                    "engine.memory_limit: expected a string"},
        RefusalCase{"memory_limit_text", "[engine]\nmemory_limit = \" 2 GB\"\n", kNoEnv,
                    "engine.memory_limit: \" 2 GB\" is not a memory limit: use \"<n>%\" (1-100), "
                    "\"<n>GB\"/\"<n>MB\"/\"<n>KB\", or \"<n>\" (bytes), with n > 0"},
        // Inside a whole file value a bare name cannot choose a variant with options.
        RefusalCase{"file_form_selection_needs_options", "storage = [\"s3://b\", \"s3\"]\n", kNoEnv,
                    "storage[1]: expected a map (TOML inline table)"},
        RefusalCase{"file_form_selection_unknown", "storage = [\"s3://b\", { gs = {} }]\n", kNoEnv,
                    "storage[1]: unknown variant `gs`, expected one of `s3`, `r2`, `gcs`, `azure`"},
        RefusalCase{"list_element_kind", "[gpu]\ndevices = [0, \"1\"]\n", kNoEnv,
                    "gpu.devices[1]: expected a sequence (TOML array)"},
        RefusalCase{"list_of_wrong_kind", "[gpu]\ndevices = 0\n", kNoEnv,
                    "gpu.devices: expected a sequence (TOML array)"},
        RefusalCase{"map_of_wrong_kind", "[models]\nremote = 1\n", kNoEnv,
                    "models.remote: expected a map (TOML inline table)"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Selections, RefusalTest,
    ::testing::Values(
        RefusalCase{
            "unknown_name", "[gpu]\ncompute_precision = \"BF16\"\n", kNoEnv,
            "gpu.compute_precision: unknown variant `BF16`, expected one of `f32`, `f16`, `bf16`"},
        RefusalCase{
            "unknown_name_two_variants", "[server]\nplacement = \"Rendezvous\"\n", kNoEnv,
            "server.placement: unknown variant `Rendezvous`, expected `local` or `rendezvous`"},
        RefusalCase{
            "unknown_name_one_variant",
            "[models.remote.e5]\nprotocol = \"grpc\"\nurl = \"http://h\"\nmodel = "
            "\"m\"\ndimensions = 1\n"
            "revision = \"r\"\n",
            kNoEnv,
            "models.remote.e5.protocol: unknown variant `grpc`, expected `openai_embeddings`"},
        RefusalCase{"other_kind", "[logging]\nformat = 3\n", kNoEnv,
                    "logging.format: expected a string or table (one of [\"text\", \"json\"])"},
        RefusalCase{"unit_variant_with_options", "[logging]\nformat = { text = 1 }\n", kNoEnv,
                    "logging.format.text: this variant takes no options (from the config file)"},
        // The layered reading takes only an empty table as a unit variant's content.
        RefusalCase{
            "unit_variant_with_empty_array", "[gpu]\ncompute_precision = { f16 = [] }\n", kNoEnv,
            "gpu.compute_precision.f16: this variant takes no options (from the config file)"},
        RefusalCase{"unit_variant_with_keys", "[broker.in_memory]\nx = 1\n", kNoEnv,
                    "broker.in_memory: this variant takes no options; unexpected key(s) [\"x\"] "
                    "(env vars: [])"},
        RefusalCase{
            "two_variants", "[catalog.sqlite]\n[catalog.postgres]\nurl = \"x\"\n", kNoEnv,
            "catalog: CatalogConfig: exactly one of [\"sqlite\", \"postgres\"] must be set (found "
            "[\"postgres\", \"sqlite\"]; env vars: [])"},
        RefusalCase{"no_variant", "[catalog]\n", kNoEnv,
                    "catalog: CatalogConfig: exactly one of [\"sqlite\", \"postgres\"] must be set "
                    "(found []; env vars: [])"},
        RefusalCase{"table_key_not_a_variant", "[catalog.mysql]\n", kNoEnv,
                    "catalog: CatalogConfig: unknown variant `mysql` (from the config file); "
                    "expected one of "
                    "[\"sqlite\", \"postgres\"]"},
        RefusalCase{
            "env_name_not_a_variant", "", Env{{"TAVRO_CATALOG", "mysql"}},
            "catalog: CatalogConfig: TAVRO_CATALOG does not name a known variant; expected one of "
            "[\"sqlite\", \"postgres\"] (env: TAVRO_CATALOG)"},
        RefusalCase{
            "env_name_is_compared_raw", "", Env{{"TAVRO_WORKER__COLLECTIVE", "\"nccl\""}},
            "worker.collective: CollectiveSelection: TAVRO_WORKER__COLLECTIVE does not name a "
            "known variant; "
            "expected one of [\"auto\", \"nccl\", \"cpu\"] (env: TAVRO_WORKER__COLLECTIVE)"},
        RefusalCase{
            "two_variants_from_env", "",
            Env{{"TAVRO_CATALOG__SQLITE__PATH", "/a"},
                {"TAVRO_CATALOG__POSTGRES__URL", "postgres://h"}},
            "catalog: CatalogConfig: exactly one of [\"sqlite\", \"postgres\"] must be set (found "
            "[\"postgres\", \"sqlite\"]; env vars: [\"TAVRO_CATALOG__POSTGRES__URL\", "
            "\"TAVRO_CATALOG__SQLITE__PATH\"]) (env: TAVRO_CATALOG__POSTGRES__URL, "
            "TAVRO_CATALOG__SQLITE__PATH)"},
        RefusalCase{"required_key_of_named_variant", "catalog = \"postgres\"\n", kNoEnv,
                    "catalog.postgres: missing field `url`"},
        RefusalCase{"bad_key_before_missing_key", "[catalog.postgres]\npool_size = -1\n", kNoEnv,
                    "catalog.postgres.pool_size: invalid value: integer `-1`, expected u32"},
        RefusalCase{"variant_record_array_too_short", "signing_key = { file = [] }\n", kNoEnv,
                    "signing_key.file: invalid length 0, expected struct variant "
                    "SigningKeyConfig::File with 1 element"},
        RefusalCase{"variant_record_missing_path", "[signing_key.file]\n", kNoEnv,
                    "signing_key.file: missing field `path`"},
        RefusalCase{"variant_record_unknown_key", "[broker.postgres]\npool_size = 1\n", kNoEnv,
                    "broker.postgres.pool_size: unknown field `pool_size`, expected `url` or "
                    "`idle_poll_secs`"},
        RefusalCase{"variant_content_from_env_whole", "", Env{{"TAVRO_STORAGE__CLOUD__S3", "{}"}},
                    "storage.cloud.s3: TAVRO_STORAGE__CLOUD__S3: this is a struct, set "
                    "field-by-field from env (e.g. "
                    "`TAVRO_STORAGE__CLOUD__S3__FIELD=...`), not as a whole value (env: "
                    "TAVRO_STORAGE__CLOUD__S3)"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Values, RefusalTest,
    ::testing::Values(
        RefusalCase{"preload_not_a_list", "[server]\npreload_models = \"m\"\n", kNoEnv,
                    "server.preload_models: expected a sequence (TOML array)"},
        RefusalCase{"preload_blank_id", "[server]\npreload_models = [\"  \"]\n", kNoEnv,
                    "server.preload_models[0]: preload_models: a model id must not be empty"},
        RefusalCase{"preload_missing_id", "[server]\npreload_models = [{ task = \"ner\" }]\n",
                    kNoEnv, "server.preload_models[0]: missing field `id`"},
        RefusalCase{"preload_unknown_task",
                    "[server]\npreload_models = [{ id = \"m\", task = \"NER\" }]\n", kNoEnv,
                    "server.preload_models[0].task: preload_models: unknown task `NER`: unknown "
                    "model task 'NER'; "
                    "expected one of: text_embedding, image_embedding, audio_embedding, "
                    "classification, ner, regression"},
        RefusalCase{"preload_unknown_key_first",
                    "[server]\npreload_models = [{ a = 1, task = \"x\" }]\n", kNoEnv,
                    "server.preload_models[0].a: unknown field `a`, expected `id` or `task`"},
        RefusalCase{"name_list_kind", "[server]\nservices = 3\n", kNoEnv,
                    "server.services: expected a value valid for this field"},
        RefusalCase{"name_list_table", "[server.services]\n", kNoEnv,
                    "server.services: invalid type: map, expected \"all\", a comma-separated tier "
                    "list (e.g. "
                    "\"event,eval\"), or an array of tier tokens"},
        RefusalCase{"secret_kind", "[models]\nhub_token = 5\n", kNoEnv,
                    "models.hub_token: expected a value valid for this field"},
        RefusalCase{"secret_empty_table", "[models]\nhub_token = {}\n", kNoEnv,
                    "models.hub_token: empty secret table; expected a string (the secret inline) "
                    "or a table with "
                    "exactly the key `file` naming a file to read"},
        RefusalCase{"secret_extra_keys",
                    "[models]\nhub_token = { zeta = 1, file = \"/a\", alpha = 2 }\n", kNoEnv,
                    "models.hub_token: unexpected key(s) `alpha`, `zeta` in a secret table; "
                    "expected a string (the "
                    "secret inline) or a table with exactly the key `file` naming a file to read"},
        RefusalCase{
            "secret_quoted_file_table", "[models]\nhub_token = \"{ file = 1 }\"\n", kNoEnv,
            "models.hub_token: a secret given as the string `{ file = \"\u2026\" }` is not "
            "accepted: write "
            "`{ file = \"\u2026\" }` as a TOML table (unquoted) or use the `__FILE` env spelling "
            "(`TAVRO_<SECTION>__<KEY>__FILE=/path`)"},
        RefusalCase{"secret_file_path_kind", "[models]\nhub_token = { file = 5 }\n", kNoEnv,
                    "models.hub_token.file: expected a string"},
        RefusalCase{"missing_secret_file_fails_load",
                    "[storage.cloud.s3]\naccess_key_id = \"k\"\nsecret_access_key = { file = "
                    "\"/nonexistent/s\" }\n",
                    kNoEnv,
                    "storage.cloud.s3.secret_access_key: secret file `/nonexistent/s` could not be "
                    "read: No such "
                    "file or directory"},
        RefusalCase{"missing_secret_file_from_env", "",
                    Env{{"TAVRO_CATALOG__POSTGRES__URL__FILE", "/nonexistent/url"}},
                    "catalog.postgres.url: secret file `/nonexistent/url` could not be read: No "
                    "such file or "
                    "directory (env: TAVRO_CATALOG__POSTGRES__URL__FILE)"},
        RefusalCase{"remote_missing_first_required",
                    "[models.remote.e5]\nmodel = \"m\"\ndimensions = 1\n", kNoEnv,
                    "models.remote.e5: missing field `protocol`"},
        RefusalCase{
            "remote_zero_timeout",
            "[models.remote.e5]\nprotocol = \"openai_embeddings\"\ntimeout_secs = 0\n", kNoEnv,
            "models.remote.e5.timeout_secs: invalid value: integer `0`, expected a nonzero u64"},
        RefusalCase{"remote_short_array",
                    "[models.remote]\ne5 = [\"openai_embeddings\", \"http://h\"]\n", kNoEnv,
                    "models.remote.e5: invalid length 2, expected struct RemoteModelConfig with 9 "
                    "elements"},
        RefusalCase{"remote_entry_whole_from_env", "", Env{{"TAVRO_MODELS__REMOTE__E5", "{}"}},
                    "models.remote.e5: TAVRO_MODELS__REMOTE__E5: this is a struct, set "
                    "field-by-field from env (e.g. "
                    "`TAVRO_MODELS__REMOTE__E5__FIELD=...`), not as a whole value (env: "
                    "TAVRO_MODELS__REMOTE__E5)"},
        RefusalCase{"header_value_kind", "[observability]\notlp_headers = { a = 1 }\n", kNoEnv,
                    "observability.otlp_headers.a: expected a value valid for this field"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Environment, RefusalTest,
    ::testing::Values(
        RefusalCase{"unknown_section", "", Env{{"TAVRO_NOPE__X", "1"}},
                    "TAVRO_NOPE__X: unknown top-level config section `nope`; expected one of "
                    "[\"artifact_dir\", "
                    "\"engine\", \"gpu\", \"inference\", \"embedding\", \"fine_tuning\", "
                    "\"lease\", \"worker\", "
                    "\"distributed\", \"jobs\", \"cache\", \"server\", \"logging\", "
                    "\"observability\", \"catalog\", "
                    "\"broker\", \"signing_key\", \"storage\", \"models\", \"sources\"]"},
        RefusalCase{"value_then_nested", "",
                    Env{{"TAVRO_CATALOG__POSTGRES__URL", "u"},
                        {"TAVRO_CATALOG__POSTGRES__URL__FILE", "/p"}},
                    "TAVRO_CATALOG__POSTGRES__URL__FILE nests under a path "
                    "TAVRO_CATALOG__POSTGRES__URL already sets "
                    "as a value"},
        RefusalCase{
            "same_path_twice", "",
            Env{{"TAVRO_SERVER__FLIGHT_LISTEN", "a"}, {"TAVRO_SERVER__flight_listen", "b"}},
            "TAVRO_SERVER__flight_listen and TAVRO_SERVER__FLIGHT_LISTEN set the same path"},
        RefusalCase{
            "value_over_nested", "",
            Env{{"TAVRO_SERVER__LIMITS__MAX_IN_FLIGHT", "1"}, {"TAVRO_SERVER__limits", "x"}},
            "TAVRO_SERVER__limits sets a value at a path that "
            "[\"TAVRO_SERVER__LIMITS__MAX_IN_FLIGHT\"] also "
            "nests under"},
        RefusalCase{"section_whole_from_env", "[engine]\nbatch_size = 1\n",
                    Env{{"TAVRO_ENGINE", "x"}},
                    "engine: TAVRO_ENGINE: this is a struct, set field-by-field from env (e.g. "
                    "`TAVRO_ENGINE__FIELD=...`), not as a whole value (env: TAVRO_ENGINE)"},
        RefusalCase{
            "nested_record_whole_from_env", "",
            Env{{"TAVRO_SERVER__LIMITS", "{ max_in_flight = 1 }"}},
            "server.limits: TAVRO_SERVER__LIMITS: this is a struct, set field-by-field from env "
            "(e.g. "
            "`TAVRO_SERVER__LIMITS__FIELD=...`), not as a whole value (env: TAVRO_SERVER__LIMITS)"},
        RefusalCase{"trailing_separator_is_unknown_key", "", Env{{"TAVRO_LEASE__", "1"}},
                    "lease.: unknown field ``, expected `duration_secs` or `heartbeat_secs` (env: "
                    "TAVRO_LEASE__)"},
        RefusalCase{"bad_boolean", "", Env{{"TAVRO_WORKER__ENABLED", "yes"}},
                    "worker.enabled: TAVRO_WORKER__ENABLED: invalid boolean value; expected one of "
                    "true, false, 1, 0 "
                    "(env: TAVRO_WORKER__ENABLED)"},
        RefusalCase{
            "integer_minus_zero", "", Env{{"TAVRO_LEASE__DURATION_SECS", "-0"}},
            "lease.duration_secs: TAVRO_LEASE__DURATION_SECS: invalid digit found in string (env: "
            "TAVRO_LEASE__DURATION_SECS)"},
        RefusalCase{"integer_empty", "", Env{{"TAVRO_LEASE__DURATION_SECS", ""}},
                    "lease.duration_secs: TAVRO_LEASE__DURATION_SECS: cannot parse integer from "
                    "empty string (env: "
                    "TAVRO_LEASE__DURATION_SECS)"},
        RefusalCase{"integer_too_large", "", Env{{"TAVRO_WORKER__LOCAL_RANKS", "4294967296"}},
                    "worker.local_ranks: TAVRO_WORKER__LOCAL_RANKS: number too large to fit in "
                    "target type (env: "
                    "TAVRO_WORKER__LOCAL_RANKS)"},
        RefusalCase{
            "nonzero_from_env", "", Env{{"TAVRO_ENGINE__EXECUTION_THREADS", "00"}},
            "engine.execution_threads: invalid value: integer `0`, expected a nonzero usize (env: "
            "TAVRO_ENGINE__EXECUTION_THREADS)"},
        RefusalCase{"float_from_env", "", Env{{"TAVRO_OBSERVABILITY__SAMPLE_RATIO", "half"}},
                    "observability.sample_ratio: TAVRO_OBSERVABILITY__SAMPLE_RATIO: invalid float "
                    "literal (env: "
                    "TAVRO_OBSERVABILITY__SAMPLE_RATIO)"},
        RefusalCase{"list_bare_integer", "", Env{{"TAVRO_GPU__DEVICES", "0"}},
                    "gpu.devices: expected a sequence (TOML array) (env: TAVRO_GPU__DEVICES)"},
        RefusalCase{"nested_env_keys_for_list", "", Env{{"TAVRO_GPU__DEVICES__A", "0"}},
                    "gpu.devices: expected a sequence, found a table (env: TAVRO_GPU__DEVICES__A)"},
        RefusalCase{
            "secret_env_text_is_file_table", "",
            Env{{"TAVRO_MODELS__HUB_TOKEN", " { file = \"/x\" } "}},
            "models.hub_token: a secret given as the string `{ file = \"\u2026\" }` is not "
            "accepted: write "
            "`{ file = \"\u2026\" }` as a TOML table (unquoted) or use the `__FILE` env spelling "
            "(`TAVRO_<SECTION>__<KEY>__FILE=/path`) (env: TAVRO_MODELS__HUB_TOKEN)"},
        // The hint matches by byte prefix in either direction.
        RefusalCase{"hint_by_prefix", "[server.limits]\nmax_in_flight = \"x\"\n",
                    Env{{"TAVRO_SERVER__LIMITS__MAX_IN_FLIGHT_PER_CONNECTION", "5"}},
                    "server.limits.max_in_flight: expected a `u64` value (env: "
                    "TAVRO_SERVER__LIMITS__MAX_IN_FLIGHT_PER_CONNECTION)"},
        RefusalCase{"no_hint_without_related_variable", "[server.limits]\nmax_in_flight = \"x\"\n",
                    Env{{"TAVRO_SERVER__HEALTH_LISTEN", "a"}},
                    "server.limits.max_in_flight: expected a `u64` value"},
        RefusalCase{"no_hint_for_mixed_case_variable", "", Env{{"TAVRO_Worker__Enabled", "maybe"}},
                    "worker.enabled: TAVRO_Worker__Enabled: invalid boolean value; expected one of "
                    "true, false, 1, 0"}),
    [](const auto& info) { return info.param.name; });

// The TOML reader's own wording is not ours to fix: only its frame and its
// position inside "v = ".
TEST(Config, EnvListThatIsNotTomlNamesLineAndColumn) {
  TempDir dir;
  auto text = error_text(load_text(dir, "", Env{{"TAVRO_GPU__DEVICES", "zero"}}));
  EXPECT_TRUE(text.starts_with("gpu.devices: env value is not valid TOML: ")) << text;
  EXPECT_NE(text.find("(line 1, column 5)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("(env: TAVRO_GPU__DEVICES)")) << text;
}

// ---------------------------------------------------------------------------
// Load-time checks and their order

INSTANTIATE_TEST_SUITE_P(
    Checks, RefusalTest,
    ::testing::Values(
        RefusalCase{"heartbeat_zero_first", "[lease]\nheartbeat_secs = 0\nduration_secs = 0\n",
                    kNoEnv, "lease.heartbeat_secs must be > 0"},
        RefusalCase{"duration_zero", "[lease]\nduration_secs = 0\n", kNoEnv,
                    "lease.duration_secs must be > 0"},
        RefusalCase{"heartbeat_half", "[lease]\nduration_secs = 30\nheartbeat_secs = 15\n", kNoEnv,
                    "lease.heartbeat_secs (15) must be strictly under half of lease.duration_secs "
                    "(30): the heartbeat "
                    "must leave a real margin under the lease so a live holder renews strictly "
                    "before the lease "
                    "expires, or its claim is spuriously reclaimed mid-flight"},
        RefusalCase{"lease_before_worker",
                    "[lease]\nduration_secs = 20\n[worker]\nidle_poll_secs = 0\n", kNoEnv,
                    "lease.heartbeat_secs (10) must be strictly under half of lease.duration_secs "
                    "(20): the heartbeat "
                    "must leave a real margin under the lease so a live holder renews strictly "
                    "before the lease "
                    "expires, or its claim is spuriously reclaimed mid-flight"},
        RefusalCase{"idle_poll_zero", "[worker]\nidle_poll_secs = 0\nenabled = false\n", kNoEnv,
                    "worker.idle_poll_secs must be > 0 (a zero poll is a busy-loop)"},
        RefusalCase{"metrics_zero", "[worker]\nmetrics_sample_secs = 0\n", kNoEnv,
                    "worker.metrics_sample_secs must be >= 1 (a zero interval is a busy-loop)"},
        RefusalCase{"devices_empty", "[gpu]\ndevices = []\n", kNoEnv,
                    "[gpu] devices must not be empty (omit the key for the single-device default)"},
        RefusalCase{"devices_disagree", "[gpu]\ndevices = [0, 1]\ndevice = 1\n", kNoEnv,
                    "[gpu] devices = [0, 1] disagrees with device = 1: the first entry is rank 0's "
                    "device and must "
                    "equal `device` (set `device = 0` or list it first)"},
        RefusalCase{"device_below_cpu", "[gpu]\ndevice = -2\n", kNoEnv,
                    "[gpu] device = -2 is not a device ordinal (-1 is the CPU and the smallest "
                    "accepted value)"},
        RefusalCase{"devices_entry_below_cpu", "[gpu]\ndevices = [0, -2]\n", kNoEnv,
                    "[gpu] devices[1] = -2 is not a device ordinal (-1 is the CPU and the smallest "
                    "accepted value)"},
        RefusalCase{"devices_repeat", "[gpu]\ndevices = [1, 0, 1]\n", kNoEnv,
                    "[gpu] devices = [1, 0, 1] repeats device 1: one rank per device"},
        RefusalCase{"devices_mix_cpu", "[gpu]\ndevices = [0, -1]\n", kNoEnv,
                    "[gpu] devices = [0, -1] mixes the CPU (-1) with device ordinals: a gang runs "
                    "on one kind of device"},
        RefusalCase{"ranks_zero", "[worker]\nlocal_ranks = 0\n", kNoEnv,
                    "[worker] local_ranks must be >= 1 (1 is the single-rank deployment; 0 has no "
                    "rank to run on)"},
        RefusalCase{"ranks_exceed_devices", "[worker]\nlocal_ranks = 2\n", kNoEnv,
                    "[worker] local_ranks = 2 exceeds the 1 configured device(s) [0]: one rank per "
                    "accelerator, so "
                    "list more in `[gpu] devices`, lower `local_ranks`, or run the ranks on the "
                    "CPU (`[gpu] device = -1`)"},
        RefusalCase{"rank_timeout_zero", "[worker]\nrank_timeout_secs = 0\n", kNoEnv,
                    "[worker] rank_timeout_secs must be > 0 (a zero deadline expires before any "
                    "peer can answer)"},
        RefusalCase{"world_size_zero", "[distributed]\nmax_world_size = 0\n", kNoEnv,
                    "[distributed] max_world_size must be >= 1 (1 is the single-rank deployment; 0 "
                    "admits no gang at all)"},
        RefusalCase{"retention_cap", "[jobs]\nretention_days = 3651\n", kNoEnv,
                    "[jobs] retention_days = 3651 exceeds the 3650-day cap"},
        RefusalCase{"job_bound_zero", "[jobs]\nmax_exact_rows = 0\n", kNoEnv,
                    "[jobs] max_exact_rows must be >= 1 (0 is refused, never silently treated as "
                    "1)"},
        RefusalCase{"message_bytes_zero",
                    "[server.limits]\nmax_message_bytes = 0\nmax_in_flight = 1\n", kNoEnv,
                    "server.limits.max_message_bytes must be > 0"},
        RefusalCase{"per_connection_above_total",
                    "[server.limits]\nmax_in_flight = 100\nmax_in_flight_per_connection = 500\n",
                    kNoEnv,
                    "server.limits.max_in_flight_per_connection (500) must be <= "
                    "server.limits.max_in_flight (100) "
                    "when both are bounded"},
        RefusalCase{"request_timeout_zero", "[server.limits]\nrequest_timeout_secs = 0\n", kNoEnv,
                    "server.limits.request_timeout_secs must be > 0 when set"},
        RefusalCase{"wait_timeout_zero", "[server.limits]\nwait_timeout_secs = 0\n", kNoEnv,
                    "server.limits.wait_timeout_secs must be > 0 when set"},
        RefusalCase{"drain_timeout_zero", "[server.limits]\ndrain_timeout_secs = 0\n", kNoEnv,
                    "server.limits.drain_timeout_secs must be > 0"},
        RefusalCase{"connections_zero", "[server.limits]\nmax_connections = 0\n", kNoEnv,
                    "server.limits.max_connections must be > 0"},
        RefusalCase{"statement_bytes_zero", "[server.limits]\nmax_statement_bytes = 0\n", kNoEnv,
                    "server.limits.max_statement_bytes must be > 0"},
        RefusalCase{"reconcile_grace_below_lease",
                    "[lease]\nduration_secs = 60\n[storage]\nreconcile_grace_secs = 59\n", kNoEnv,
                    "storage.reconcile_grace_secs (59) must be >= lease.duration_secs (60): a "
                    "shorter grace could reclaim a live writer's still-in-progress bytes"},
        RefusalCase{"sample_ratio_range", "[observability]\nsample_ratio = 1.5\n", kNoEnv,
                    "observability.sample_ratio = 1.5 must be within [0.0, 1.0]"},
        RefusalCase{"sample_ratio_nan", "[observability]\nsample_ratio = nan\n", kNoEnv,
                    "observability.sample_ratio = NaN must be within [0.0, 1.0]"},
        RefusalCase{"otlp_scheme", "[observability]\notlp_endpoint = \"localhost:4317\"\n", kNoEnv,
                    "observability.otlp_endpoint 'localhost:4317' must use the http or https "
                    "scheme, got 'localhost'"},
        RefusalCase{"otlp_not_a_url", "[observability]\notlp_endpoint = \"/v1/traces\"\n", kNoEnv,
                    "observability.otlp_endpoint '/v1/traces' is not a valid URL: relative URL "
                    "without a base"},
        // A key in the query string or a password in the user info is never shown.
        RefusalCase{
            "otlp_key_in_query",
            "[observability]\notlp_endpoint = \"ftp://collector:4318/v1?api_key=sk-123&debug\"\n",
            kNoEnv,
            "observability.otlp_endpoint 'ftp://collector:4318/v1?api_key=***&***' must use the "
            "http or "
            "https scheme, got 'ftp'"},
        RefusalCase{"otlp_user_info",
                    "[observability]\notlp_endpoint = \"https://svc:hunter2@[::1/v1?token=abc\"\n",
                    kNoEnv,
                    "observability.otlp_endpoint 'https://***@[::1/v1?token=***' is not a valid "
                    "URL: invalid IPv6 "
                    "address"},
        RefusalCase{"memory_floor", "[engine]\nmemory_limit = \"60MB\"\n", kNoEnv,
                    "[engine] memory_limit = \"60MB\" resolves to 62914560 byte(s), below the 64 "
                    "MiB floor (a smaller "
                    "pool would refuse the query engine's own long-lived reservations before it "
                    "ever bounds a query)"},
        RefusalCase{"rendezvous_without_peers", "[server]\nplacement = \"rendezvous\"\n", kNoEnv,
                    "server.placement = \"rendezvous\" requires server.peer_advertise (and "
                    "server.peer_bind) to be set too"},
        RefusalCase{"advertise_without_bind", "[server]\npeer_advertise = \"h:1\"\n", kNoEnv,
                    "server.peer_advertise requires server.peer_bind to be set too"},
        RefusalCase{
            "advertise_unbracketed_ipv6",
            "[server]\npeer_bind = \"0.0.0.0:7000\"\npeer_advertise = \"fe80::1:7000\"\n", kNoEnv,
            "peer address 'fe80::1:7000' has an unbracketed IPv6 host; wrap it in brackets, e.g. "
            "'[fe80::1]:7000'"},
        RefusalCase{"advertise_port_zero",
                    "[server]\npeer_bind = \"0.0.0.0:7000\"\npeer_advertise = \"h:0\"\n", kNoEnv,
                    "peer address 'h:0' must have a non-zero port"},
        RefusalCase{
            "inference_batch_zero", "[inference]\nbatch_tokens = 0\n", kNoEnv,
            "[inference] batch_tokens must be >= 1 (0 is refused, never silently treated as 1)"},
        RefusalCase{"inference_partitions_cap", "[inference]\npartitions = 1025\n", kNoEnv,
                    "[inference] partitions = 1025 exceeds the maximum 1024 \u2014 partitions is a "
                    "count of RESIDENT "
                    "runners held open by one query, not a compute knob"},
        RefusalCase{"hub_idle_timeout_zero", "[models]\nhub_idle_timeout_secs = 0\n", kNoEnv,
                    "[models] hub_idle_timeout_secs must be positive: a zero idle timeout fails "
                    "every Hub transfer"},
        RefusalCase{
            "remote_model_name",
            "[models.remote.\"e 5\"]\nprotocol = \"openai_embeddings\"\nurl = \"http://h\"\n"
            "model = \"m\"\ndimensions = 1\nrevision = \"r\"\n",
            kNoEnv, "models.remote: \"e 5\" is not a model name (non-empty, no whitespace)"},
        RefusalCase{"remote_model_blank",
                    "[models.remote.e5]\nprotocol = \"openai_embeddings\"\nurl = \"http://h\"\n"
                    "model = \"   \"\ndimensions = 1\nrevision = \"r\"\n",
                    kNoEnv, "models.remote.e5.model must not be empty"},
        RefusalCase{
            "remote_header_name",
            "[models.remote.e5]\nprotocol = \"openai_embeddings\"\nurl = \"http://h\"\n"
            "model = \"m\"\ndimensions = 1\nrevision = \"r\"\nheaders = { \"x y\" = \"v\" }\n",
            kNoEnv, "models.remote.e5.headers: \"x y\" is not an HTTP header name"}),
    [](const auto& info) { return info.param.name; });

TEST(Config, CloudCredentialRulesComeFirstAsStorageErrors) {
  struct Case {
    std::string toml;
    std::string reason;
  };
  const Case cases[] = {
      {"[storage.cloud.s3]\nsecret_access_key = \"s\"\nsession_token = \"t\"\n",
       "driver init failed for S3: secret_access_key is set but access_key_id is missing"},
      {"[storage.cloud.s3]\nsession_token = \"t\"\n",
       "driver init failed for S3: session_token requires access_key_id and secret_access_key"},
      {"[storage.cloud.s3]\naccess_key_id = \"k\"\n",
       "driver init failed for S3: access_key_id is set but secret_access_key is missing"},
      {"[storage.cloud.r2]\naccess_key_id = \"k\"\nsecret_access_key = \"s\"\n",
       "driver init failed for R2: R2 requires either account_id or an explicit endpoint"},
      {"[storage.cloud.azure]\naccount_key = \"k\"\nsas_token = \"t\"\n",
       "driver init failed for Azure: account_name is required when any other Azure credential "
       "field is set"},
      {"[storage.cloud.azure]\naccount_name = \"a\"\naccount_key = \"k\"\nsas_token = \"t\"\n",
       "driver init failed for Azure: account_key and sas_token are mutually exclusive"},
      {"[storage.cloud.azure]\naccount_name = \"a\"\ntenant_id = \"t\"\nclient_id = \"c\"\n",
       "driver init failed for Azure: tenant_id, client_id, and client_secret must all be set "
       "together"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The lease is broken too: the cloud check runs before it.
    auto r = load_text(dir, c.toml + "[lease]\nheartbeat_secs = 0\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TavroError::Kind::Storage);
    EXPECT_EQ(r.error().display(), "Storage error: " + c.reason);
    // The refusal quotes no credential.
    EXPECT_EQ(r.error().display().find("\"s\""), std::string::npos);
  }
  for (const char* ok : {"[storage.cloud.s3]\nregion = \"eu\"\n",
                         "[storage.cloud.s3]\naccess_key_id = \"k\"\nsecret_access_key = "
                         "\"s\"\nsession_token = \"t\"\n",
                         "[storage.cloud.r2]\nendpoint = \"https://e\"\n",
                         "[storage.cloud.azure]\naccount_name = \"a\"\n"}) {
    TempDir dir;
    auto r = load_text(dir, ok);
    EXPECT_TRUE(r) << ok << error_text(r);
  }
}

// What a refusal shows of a URL: user info and query values hidden, the
// rest as written so the operator still sees which URL it was.
TEST(Config, RedactedUrlHidesUserInfoAndQueryValues) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://collector:4318/v1/traces", "https://collector:4318/v1/traces"},
      {"https://u:p@h/x?key=s3cret&flag#frag", "https://***@h/x?key=***&***#frag"},
      {"http://h/?a=1&&b=", "http://h/?a=***&&b=***"},
      {"http://h?", "http://h?"},
      {"user:pw@host", "***@host"},
      {"https://h/p@x?q=1", "https://h/p@x?q=***"},
      {"https://a@b@h:1/", "https://***@h:1/"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_url(c.url), c.shown) << c.url;
}

TEST(Config, ValidRangesAreAccepted) {
  const char* cases[] = {
      "[lease]\nduration_secs = 21\n",
      "[lease]\nduration_secs = 30\nheartbeat_secs = 14\n",
      "[gpu]\ndevice = -1\n[worker]\nlocal_ranks = 4\n",
      "[gpu]\ndevices = [0, 1, 2]\n[worker]\nlocal_ranks = 2\n",
      "[jobs]\nretention_days = 0\n",
      "[inference]\npartitions = 1024\n",
      "[server.limits]\nmax_in_flight = 0\nmax_in_flight_per_connection = 1000\n",
      "[observability]\nsample_ratio = 0\notlp_endpoint = \"https://collector:4318/v1\"\n",
      "[engine]\nmemory_limit = \"64MB\"\n",
      "[engine]\nmemory_limit = \"100%\"\n",
      "[server]\npeer_bind = \"0.0.0.0:7000\"\npeer_advertise = \"node-1:+7000\"\nplacement = "
      "\"rendezvous\"\n",
      "[server]\npeer_bind = \"0.0.0.0:7000\"\n",
      "[server]\npeer_bind = \"127.0.0.1:0\"\nplacement = \"rendezvous\"\n",
      "[server]\npeer_local_load_bytes = 0\nhealth_listen = \"not an address\"\n",
  };
  for (const char* c : cases) {
    TempDir dir;
    auto r = load_text(dir, c);
    EXPECT_TRUE(r) << c << " -> " << error_text(r);
  }
}

TEST(Config, ListenersAreCheckedWhenTheServerStarts) {
  struct Case {
    std::string health, flight;
    std::optional<std::string> peer;
    std::optional<std::uint64_t> load_bytes;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"0.0.0.0:8080", "0.0.0.0:8081", std::nullopt, std::nullopt, ""},
      {"localhost:8080", "0.0.0.0:8081", std::nullopt, std::nullopt,
       "Invalid health_listen address 'localhost:8080': invalid socket address syntax"},
      {"0.0.0.0:8080", "[::1]", std::nullopt, std::nullopt,
       "Invalid flight_listen address '[::1]': invalid socket address syntax"},
      {"0.0.0.0:8080", "127.0.0.1:8080", std::nullopt, std::nullopt,
       "health_listen and flight_listen must be different addresses"},
      {"127.0.0.1:8080", "127.0.0.2:8080", std::nullopt, std::nullopt, ""},
      {"0.0.0.0:0", "0.0.0.0:0", std::nullopt, std::nullopt, ""},
      {"[::]:8080", "10.0.0.1:8081", std::string("10.0.0.1:8080"), std::nullopt,
       "peer_bind and health_listen must be different addresses"},
      {"0.0.0.0:8080", "[::1]:8081", std::string("[::]:8081"), std::nullopt,
       "peer_bind and flight_listen must be different addresses"},
      {"0.0.0.0:8080", "0.0.0.0:8081", std::string("nope"), std::nullopt,
       "Invalid peer_bind address 'nope': invalid socket address syntax"},
      {"0.0.0.0:8080", "0.0.0.0:8081", std::nullopt, 0,
       "server.peer_local_load_bytes must be > 0 when set (unset = unbounded)"},
  };
  for (const auto& c : cases) {
    ServerConfig server;
    server.health_listen = c.health;
    server.flight_listen = c.flight;
    server.peer_bind = c.peer;
    server.peer_local_load_bytes = c.load_bytes;
    auto s = server.validate_listeners();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.health << " " << c.flight;
    } else {
      ASSERT_FALSE(s) << c.error;
      EXPECT_EQ(s.error().as<TavroError::Config>()->text, c.error);
    }
  }
  ServerConfig limits_checked;
  limits_checked.limits.max_message_bytes = 0;
  EXPECT_FALSE(limits_checked.validate_listeners());
}

TEST(Config, DerivedValues) {
  AnnIndexConfig ann;
  EXPECT_EQ(ann.effective_oversample(StoragePrecision::Binary), 32u);
  EXPECT_EQ(ann.effective_oversample(StoragePrecision::F16), 4u);
  EXPECT_EQ(ann.oversample_with(std::nullopt, std::nullopt), 4u);
  EXPECT_EQ(ann.oversample_with(std::nullopt, 7), 7u);
  EXPECT_EQ(ann.oversample_with(0, 7), 1u);
  ann.oversample = 0;
  EXPECT_EQ(ann.effective_oversample(StoragePrecision::Binary), 1u);
  EXPECT_EQ(ann.oversample_with(std::nullopt, std::nullopt), 1u);

  GpuConfig gpu;
  EXPECT_EQ(gpu.device_list(), (std::vector<std::int32_t>{0}));
  gpu.device = 1;
  EXPECT_EQ(gpu.device_list(), (std::vector<std::int32_t>{1}));
  gpu.device.reset();
  gpu.devices = std::vector<std::int32_t>{2, 3};
  EXPECT_EQ(gpu.primary_device(), 2);

  WorkerConfig worker;
  worker.local_ranks = 4;
  GpuConfig cpu;
  cpu.device = -1;
  auto plan = worker.validate_ranks(cpu);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->devices, (std::vector<std::int32_t>(4, -1)));
  auto timing = worker.validate_polls(*LeaseConfig{}.validate());
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->idle_poll.count(), 1);
  EXPECT_EQ(timing->lease_duration.count(), 30);

  EXPECT_EQ(*parse_storage_precision("int8"), StoragePrecision::Int8);
  EXPECT_EQ(parse_storage_precision("F16").error(),
            "unknown variant `F16`, expected one of `f32`, `f16`, `int8`, `binary`");
  EXPECT_EQ(parse_service_tier("All").error(),
            "unknown service tier 'All'; expected one of: core, event, eval");
}

// ---------------------------------------------------------------------------
// Discovery, reading and expansion

TEST(Config, DiscoveryOrder) {
  TempDir dir;
  auto cwd = dir.path() / "cwd";
  auto etc = dir.path() / "etc";
  auto user = dir.path() / "user";
  auto options = testing::options_in(dir);
  options.search_dirs = std::vector<std::filesystem::path>{cwd, etc, user};

  auto load = [&](std::optional<std::filesystem::path> path, const Env& env) {
    return TavroConfig::load_with_env(path, env, options);
  };
  // No file anywhere equals an empty file.
  auto none = load(std::nullopt, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none == TavroConfig::defaults({}));

  dir.write("user/config.toml", "[jobs]\nretention_days = 3\n");
  EXPECT_EQ(load(std::nullopt, {})->jobs.retention_days, 3u);
  dir.write("etc/tavro.toml", "[jobs]\nretention_days = 2\n");
  EXPECT_EQ(load(std::nullopt, {})->jobs.retention_days, 2u);
  dir.write("cwd/tavro.toml", "[jobs]\nretention_days = 1\n");
  // A --config naming a missing file falls back silently.
  EXPECT_EQ(load(dir.path() / "missing.toml", {})->jobs.retention_days, 1u);
  auto env_file = dir.write("env.toml", "[jobs]\nretention_days = 4\n");
  EXPECT_EQ(load(std::nullopt, {{"TAVRO_CONFIG", env_file.string()}})->jobs.retention_days, 4u);
  auto explicit_file = dir.write("explicit.toml", "[jobs]\nretention_days = 5\n");
  EXPECT_EQ(load(explicit_file, {{"TAVRO_CONFIG", env_file.string()}})->jobs.retention_days, 5u);

  // A directory exists and fails when read, with an Io error naming no path.
  auto r = load(std::nullopt, {{"TAVRO_CONFIG", dir.path().string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TavroError::Kind::Io);
  EXPECT_EQ(r.error().display().find(dir.path().string()), std::string::npos);
}

TEST(Config, ExpansionOfEnvironmentReferences) {
  const Env env{{"HOME", "/home/t"}, {"EMPTY", ""}, {"QUOTE", "a\"b"}};
  EXPECT_EQ(*expand_env_refs("a$$b $HOME ${HOME} [${EMPTY}] $", env), "a$b $HOME /home/t [] $");
  EXPECT_EQ(*expand_env_refs("${QUOTE}$${HOME}", env), "a\"b${HOME}");

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"# ${UNSET_X}\n", "Env var `UNSET_X` referenced by config is not set"},
      {"x = \"${}\"",
       "Invalid env-var name `${}` at offset 5: names must match [A-Za-z_][A-Za-z0-9_]*"},
      {"x = \"${ HOME}\"",
       "Invalid env-var name `${ HOME}` at offset 5: names must match [A-Za-z_][A-Za-z0-9_]*"},
      {"x = \"${9A}\"",
       "Invalid env-var name `${9A}` at offset 5: names must match [A-Za-z_][A-Za-z0-9_]*"},
      {"x = 1\n ${HOME", "Unterminated env-var reference `${` at offset 7"},
      {"x = ${", "Unterminated env-var reference `${` at offset 4"},
  };
  for (const auto& c : cases) {
    auto r = expand_env_refs(c.text, env);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().as<TavroError::Config>()->text, c.error);
  }

  // Through loading: an expanded value is TOML source, positions counted in
  // the expanded text.
  TempDir dir;
  auto r = load_text(dir, "[server]\nhealth_listen = \"${QUOTE}\"\n", env);
  auto text = error_text(r);
  EXPECT_TRUE(text.starts_with("invalid TOML: ")) << text;
  EXPECT_NE(text.find("(line 2, column 20)"), std::string::npos) << text;
  auto ok = load_text(dir, "artifact_dir = \"${HOME}/a$$b\"\n", env);
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(ok->artifact_dir, "/home/t/a$b");
}

TEST(Config, SecretsFromFilesAndEnvironment) {
  TempDir dir;
  auto url_file = dir.write("url", "postgres://u:p@h/db\r\n");
  auto key_file = dir.write("key", "sk\n\n");
  std::string toml = "[storage.cloud.s3]\naccess_key_id = \"k\"\nsecret_access_key = { file = \"" +
                     key_file.string() + "\" }\n[models]\nhub_token = \" tok \"\n";
  auto r = load_text(dir, toml, Env{{"TAVRO_CATALOG__POSTGRES__URL__FILE", url_file.string()}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->catalog.postgres()->url.expose(), "postgres://u:p@h/db");
  const auto& s3 = std::get<S3Section>(r->storage.cloud->value);
  EXPECT_EQ(s3.secret_access_key->expose(), "sk\n");
  EXPECT_EQ(*r->models.hub_token, SecretValue::inline_text(" tok "));
  // A text shaped like a table but not a file table is an inline secret.
  auto json = load_text(dir, "[models]\nhub_token = '{\"file\": 1, \"x\": 2}'\n");
  ASSERT_TRUE(json) << error_text(json);
  EXPECT_EQ(json->models.hub_token->resolve()->expose(), "{\"file\": 1, \"x\": 2}");
}

TEST(Config, SecretsStayOutOfRenderingsAndErrors) {
  SecretValue inline_secret = SecretValue::inline_text("hunter2");
  EXPECT_EQ(inline_secret.debug().find("hunter2"), std::string::npos);
  EXPECT_EQ(SecretString("hunter2").debug().find("hunter2"), std::string::npos);
  // A refused value next to a secret never carries the secret.
  TempDir dir;
  auto r = load_text(
      dir, "[catalog.postgres]\nurl = \"postgres://u:hunter2@h/db\"\npool_size = \"x\"\n");
  EXPECT_EQ(error_text(r), "catalog.postgres.pool_size: expected a `u32` value");
}

TEST(Config, LoadingSeesOnlyTheSnapshot) {
  TempDir dir;
  auto path = dir.write("tavro.toml", "[jobs]\nretention_days = 9\n");
  auto first = TavroConfig::load_with_env(path, {}, testing::options_in(dir));
  ASSERT_TRUE(first);
  // Changing the file afterwards changes nothing already loaded.
  dir.write("tavro.toml", "[jobs]\nretention_days = 10\n");
  EXPECT_EQ(first->jobs.retention_days, 9u);
}

}  // namespace
}  // namespace tavro::config
