// The catalog schema as named migration texts, one per step, in the order
// they are applied; most have one text for both backends.

#include "db/catalog/migration/migration_list.h"

#include <fmt/format.h>

namespace tavro::catalog {
namespace {

#define TS_DEFAULT "DEFAULT (CAST(CURRENT_TIMESTAMP AS TEXT))"

constexpr const char* kCanonicalGlob =
    "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-"
    "9][0-9][0-9]Z";
constexpr const char* kNineDigitGlob =
    "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-"
    "9][0-9][0-9][0-9][0-9][0-9]Z";
constexpr const char* kSpaceGlob =
    "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]";
constexpr const char* kCanonicalRegex = R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z$)";
constexpr const char* kNineDigitRegex = R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{9}Z$)";

struct StampColumn {
  const char* table;
  const char* column;
};

// The stamp domain, in the order 039 puts it in place.
constexpr StampColumn kStampColumns[] = {
    {"jobs", "lease_expires_at"},
    {"jobs", "next_assembly_after"},
    {"jobs", "updated_at"},
    {"jobs", "created_at"},
    {"instances", "last_seen_at"},
    {"instances", "started_at"},
    {"result_tables", "lease_expires_at"},
    {"result_tables", "created_at"},
    {"result_table_versions", "lease_expires_at"},
    {"compute_executors", "heartbeat_at"},
    {"models", "created_at"},
    {"models", "updated_at"},
    {"applied_migrations", "applied_at"},
};

std::string sqlite_stamp_triggers(const char* table, const char* column, bool if_not_exists) {
  const char* ine = if_not_exists ? "IF NOT EXISTS " : "";
  return fmt::format(
      "CREATE TRIGGER {0}trg_{1}_{2}_canonical_ins BEFORE INSERT ON {1} "
      "WHEN NEW.{2} IS NOT NULL AND NOT (NEW.{2} GLOB '{3}') "
      "BEGIN SELECT RAISE(ABORT, '{1}.{2}: not a canonical stamp'); END;\n"
      "CREATE TRIGGER {0}trg_{1}_{2}_canonical_upd BEFORE UPDATE OF {2} ON {1} "
      "WHEN NEW.{2} IS NOT NULL AND NOT (NEW.{2} GLOB '{3}') "
      "BEGIN SELECT RAISE(ABORT, '{1}.{2}: not a canonical stamp'); END;\n",
      ine, table, column, kCanonicalGlob);
}

std::string pg_stamp_check(const char* table, const char* column) {
  return fmt::format(
      "ALTER TABLE {0} ADD CONSTRAINT sdchk__{0}__{1} CHECK ({1} IS NULL OR (CASE WHEN {1} ~ '{2}' "
      "THEN {1}::timestamptz IS NOT NULL ELSE false END));\n",
      table, column, kCanonicalRegex);
}

std::string m039_sqlite() {
  std::string out = "-- every stamp column accepts only canonical stamps from here on\n";
  for (const auto& c : kStampColumns) out += sqlite_stamp_triggers(c.table, c.column, true);
  for (const auto& c : kStampColumns) {
    out += fmt::format(
        "UPDATE {0} SET {1} = CASE "
        "WHEN {1} GLOB '{2}' THEN substr({1}, 1, 19) || substr({1}, 20, 7) || 'Z' "
        "WHEN {1} GLOB '{3}' THEN substr({1}, 1, 10) || 'T' || substr({1}, 12, 8) || '.000000Z' "
        "ELSE {1} END WHERE {1} IS NOT NULL AND {1} NOT GLOB '{4}';\n",
        c.table, c.column, kNineDigitGlob, kSpaceGlob, kCanonicalGlob);
  }
  return out;
}

std::string m039_postgres() {
  // Zone-less legacy values are UTC renderings; read them as such whatever
  // the server's TimeZone says.
  std::string out = "SET LOCAL TIME ZONE 'UTC';\n";
  for (const auto& c : kStampColumns) {
    out += fmt::format(
        "UPDATE {0} SET {1} = to_char((CASE WHEN {1} ~ '{2}' THEN left({1}, 26) || 'Z' ELSE {1} "
        "END)"
        "::timestamptz AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') "
        "WHERE {1} IS NOT NULL AND {1} !~ '{3}';\n",
        c.table, c.column, kNineDigitRegex, kCanonicalRegex);
  }
  for (const auto& c : kStampColumns) out += pg_stamp_check(c.table, c.column);
  return out;
}

const char* kModelArtifactsTable = R"sql(
CREATE TABLE model_artifacts (
  prefix TEXT PRIMARY KEY,
  tenant_id TEXT,
  state TEXT NOT NULL,
  definition_hash TEXT,
  input_anchors_json TEXT,
  staging_job_id TEXT,
  staging_attempt BIGINT,
  created_at TEXT NOT NULL
);
CREATE INDEX idx_model_artifacts_definition ON model_artifacts(definition_hash);
CREATE INDEX idx_model_artifacts_staging ON model_artifacts(staging_job_id, staging_attempt);
ALTER TABLE models ADD COLUMN artifact_prefix TEXT REFERENCES model_artifacts(prefix) ON DELETE RESTRICT;
CREATE INDEX idx_models_artifact_prefix ON models(artifact_prefix);
)sql";

const char* kIndexSegmentsFinal = R"sql(
CREATE TABLE {name} (
  table_name TEXT NOT NULL REFERENCES result_tables(table_name) ON DELETE CASCADE ON UPDATE CASCADE,
  segment_id INTEGER NOT NULL,
  index_path TEXT NOT NULL,
  row_count INTEGER NOT NULL DEFAULT 0,
  tenant_id TEXT,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(,
  version INTEGER,
  PRIMARY KEY (table_name, segment_id)
);
)sql";

const char* kVersionsFinal = R"sql(
CREATE TABLE {name} (
  table_name TEXT NOT NULL REFERENCES result_tables(table_name) ON DELETE CASCADE ON UPDATE CASCADE,
  version INTEGER NOT NULL,
  parent_version INTEGER,
  status TEXT NOT NULL DEFAULT 'building',
  manifest_path TEXT NOT NULL,
  identity TEXT,
  live_rows INTEGER,
  masked_rows INTEGER,
  writer_id TEXT,
  lease_expires_at TEXT,
  tenant_id TEXT,
  created_at TEXT NOT NULL,
  completed_at TEXT,
  PRIMARY KEY (table_name, version)
);
)sql";

constexpr const char* kSegmentColumns =
    "table_name, segment_id, index_path, row_count, tenant_id, created_at, version";
constexpr const char* kVersionColumns =
    "table_name, version, parent_version, status, manifest_path, identity, live_rows, masked_rows, "
    "writer_id, lease_expires_at, tenant_id, created_at, completed_at";
constexpr const char* kResultTableColumnsNoDerived =
    "table_name, source_id, model_id, task, parquet_path, dimensions, distance_metric, row_count, "
    "status, key_column, text_columns, checkpoint, created_at, completed_at, tenant_id, kind, "
    "definition_hash, input_anchors_json, storage_precision, oversample, writer_id, "
    "lease_expires_at, current_version, next_version, replaces";

std::string named(const char* tmpl, std::string_view name) {
  return fmt::format(fmt::runtime(tmpl), fmt::arg("name", name));
}

std::string m042_sqlite() {
  std::string out = "ALTER TABLE result_tables ADD COLUMN replaces TEXT;\n";
  out += named(kIndexSegmentsFinal, "index_segments_new");
  out += fmt::format("INSERT INTO index_segments_new ({0}) SELECT {0} FROM index_segments;\n",
                     kSegmentColumns);
  out += "DROP TABLE index_segments;\nALTER TABLE index_segments_new RENAME TO index_segments;\n";
  out += named(kVersionsFinal, "result_table_versions_new");
  out += fmt::format(
      "INSERT INTO result_table_versions_new ({0}) SELECT {0} FROM result_table_versions;\n",
      kVersionColumns);
  out +=
      "DROP TABLE result_table_versions;\n"
      "ALTER TABLE result_table_versions_new RENAME TO result_table_versions;\n"
      "CREATE INDEX IF NOT EXISTS idx_result_table_versions_lease ON result_table_versions(status, "
      "lease_expires_at);\n";
  out += sqlite_stamp_triggers("result_table_versions", "lease_expires_at", false);
  return out;
}

std::string m045_sqlite() {
  std::string out = R"sql(
-- SQLite cannot drop NOT NULL: rebuild result_tables, parking its children
-- first because dropping it would cascade to them.
CREATE TABLE result_tables_new (
  table_name TEXT PRIMARY KEY,
  source_id TEXT NOT NULL,
  model_id TEXT,
  task TEXT,
  parquet_path TEXT NOT NULL,
  dimensions INTEGER,
  distance_metric TEXT DEFAULT 'cosine',
  row_count INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'building',
  key_column TEXT,
  text_columns TEXT,
  checkpoint INTEGER,
  created_at TEXT NOT NULL,
  completed_at TEXT,
  tenant_id TEXT,
  kind TEXT NOT NULL DEFAULT 'model',
  derived_from TEXT REFERENCES result_tables_new(table_name),
  definition_hash TEXT,
  input_anchors_json TEXT,
  storage_precision TEXT,
  oversample INTEGER,
  writer_id TEXT,
  lease_expires_at TEXT,
  current_version INTEGER,
  next_version INTEGER NOT NULL DEFAULT 0,
  replaces TEXT
);
)sql";
  out += fmt::format("INSERT INTO result_tables_new ({0}) SELECT {0} FROM result_tables;\n",
                     kResultTableColumnsNoDerived);
  out +=
      "UPDATE result_tables_new SET derived_from = (SELECT o.derived_from FROM result_tables o "
      "WHERE o.table_name = result_tables_new.table_name);\n";
  out +=
      "CREATE TABLE index_segments_parked AS SELECT * FROM index_segments;\n"
      "CREATE TABLE result_table_versions_parked AS SELECT * FROM result_table_versions;\n"
      "DROP TABLE index_segments;\nDROP TABLE result_table_versions;\nDROP TABLE result_tables;\n"
      "ALTER TABLE result_tables_new RENAME TO result_tables;\n"
      "CREATE INDEX idx_result_tables_source ON result_tables(source_id);\n"
      "CREATE INDEX idx_result_tables_task ON result_tables(task);\n"
      "CREATE INDEX idx_result_tables_status ON result_tables(status);\n"
      "CREATE INDEX idx_result_tables_tenant ON result_tables(tenant_id);\n"
      "CREATE INDEX idx_result_tables_kind ON result_tables(kind);\n"
      "CREATE INDEX idx_result_tables_definition_hash ON result_tables(definition_hash);\n"
      "CREATE INDEX idx_result_tables_lease ON result_tables(status, lease_expires_at);\n";
  out += sqlite_stamp_triggers("result_tables", "lease_expires_at", false);
  out += sqlite_stamp_triggers("result_tables", "created_at", false);
  out += named(kIndexSegmentsFinal, "index_segments");
  out += fmt::format("INSERT INTO index_segments ({0}) SELECT {0} FROM index_segments_parked;\n",
                     kSegmentColumns);
  out += "DROP TABLE index_segments_parked;\n";
  out += named(kVersionsFinal, "result_table_versions");
  out += fmt::format(
      "INSERT INTO result_table_versions ({0}) SELECT {0} FROM result_table_versions_parked;\n",
      kVersionColumns);
  out +=
      "DROP TABLE result_table_versions_parked;\n"
      "CREATE INDEX idx_result_table_versions_lease ON result_table_versions(status, "
      "lease_expires_at);\n";
  out += sqlite_stamp_triggers("result_table_versions", "lease_expires_at", false);
  return out;
}

std::vector<MigrationEntry> build() {
  std::vector<MigrationEntry> m;
  auto shared = [&](const char* name, std::string text) {
    m.push_back({name, std::move(text), {}, {}});
  };
  auto per = [&](const char* name, std::string sqlite, std::string postgres) {
    m.push_back({name, {}, std::move(sqlite), std::move(postgres)});
  };

  shared("001_core_tables", R"sql(
CREATE TABLE IF NOT EXISTS sources (
  source_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  source_type TEXT NOT NULL,
  uri TEXT NOT NULL,
  schema_json TEXT,
  options TEXT,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(,
  updated_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(
);
CREATE TABLE IF NOT EXISTS embedding_sets (
  set_id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources(source_id),
  model_id TEXT NOT NULL,
  text_column TEXT NOT NULL,
  table_name TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  num_rows INTEGER,
  dimensions INTEGER,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(,
  updated_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(
);
CREATE INDEX IF NOT EXISTS idx_embedding_sets_source ON embedding_sets(source_id);
CREATE INDEX IF NOT EXISTS idx_embedding_sets_model ON embedding_sets(model_id);
CREATE INDEX IF NOT EXISTS idx_embedding_sets_status ON embedding_sets(status);
CREATE TABLE IF NOT EXISTS models (
  model_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  model_type TEXT NOT NULL,
  task TEXT NOT NULL,
  backend TEXT,
  version INTEGER NOT NULL DEFAULT 1,
  source TEXT,
  dimensions INTEGER,
  status TEXT NOT NULL DEFAULT 'available',
  metadata TEXT,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(,
  updated_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(
);
CREATE INDEX IF NOT EXISTS idx_models_type ON models(model_type);
CREATE INDEX IF NOT EXISTS idx_models_task ON models(task);
CREATE TABLE IF NOT EXISTS fine_tune_jobs (
  job_id TEXT PRIMARY KEY,
  base_model_id TEXT NOT NULL REFERENCES models(model_id),
  output_model_id TEXT,
  training_source TEXT NOT NULL,
  loss_type TEXT NOT NULL,
  hyperparams TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  metrics TEXT,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(,
  updated_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(
);
CREATE INDEX IF NOT EXISTS idx_fine_tune_jobs_status ON fine_tune_jobs(status);
CREATE TABLE IF NOT EXISTS eval_runs (
  run_id TEXT PRIMARY KEY,
  model_id TEXT NOT NULL REFERENCES models(model_id),
  eval_type TEXT NOT NULL,
  source_id TEXT,
  metrics TEXT NOT NULL,
  config TEXT,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(
);
CREATE INDEX IF NOT EXISTS idx_eval_runs_model ON eval_runs(model_id);
CREATE INDEX IF NOT EXISTS idx_eval_runs_type ON eval_runs(eval_type);
CREATE INDEX IF NOT EXISTS idx_eval_runs_created ON eval_runs(created_at);
CREATE TABLE IF NOT EXISTS evidence_channels (
  channel_name TEXT PRIMARY KEY,
  schema_json TEXT NOT NULL,
  priority INTEGER NOT NULL,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(
);
INSERT INTO evidence_channels (channel_name, schema_json, priority)
  VALUES ('vector', '{"similarity": "Float32"}', 1);
INSERT INTO evidence_channels (channel_name, schema_json, priority)
  VALUES ('inference', '{"inference_model": "Utf8", "inference_task": "Utf8", "inference_confidence": "Float32"}', 2);
)sql");

  shared("002_result_tables", R"sql(
CREATE TABLE IF NOT EXISTS result_tables (
  table_name TEXT PRIMARY KEY,
  source_id TEXT NOT NULL,
  model_id TEXT NOT NULL,
  task TEXT NOT NULL,
  parquet_path TEXT NOT NULL,
  index_path TEXT,
  dimensions INTEGER,
  distance_metric TEXT DEFAULT 'cosine',
  row_count INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'building',
  key_column TEXT,
  text_columns TEXT,
  checkpoint INTEGER,
  created_at TEXT NOT NULL,
  completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_result_tables_source ON result_tables(source_id);
CREATE INDEX IF NOT EXISTS idx_result_tables_task ON result_tables(task);
CREATE INDEX IF NOT EXISTS idx_result_tables_status ON result_tables(status);
)sql");

  shared("003_eval_columns", R"sql(
ALTER TABLE eval_runs ADD COLUMN golden_source TEXT;
ALTER TABLE eval_runs ADD COLUMN k INTEGER;
ALTER TABLE eval_runs ADD COLUMN status TEXT NOT NULL DEFAULT 'completed';
)sql");

  shared("004_drop_embedding_sets", "DROP TABLE IF EXISTS embedding_sets;");

  shared("005_tenant_scope", R"sql(
ALTER TABLE sources ADD COLUMN tenant_id TEXT;
ALTER TABLE models ADD COLUMN tenant_id TEXT;
ALTER TABLE fine_tune_jobs ADD COLUMN tenant_id TEXT;
ALTER TABLE eval_runs ADD COLUMN tenant_id TEXT;
ALTER TABLE result_tables ADD COLUMN tenant_id TEXT;
ALTER TABLE evidence_channels ADD COLUMN tenant_id TEXT;
CREATE INDEX IF NOT EXISTS idx_sources_tenant ON sources(tenant_id);
CREATE INDEX IF NOT EXISTS idx_models_tenant ON models(tenant_id);
CREATE INDEX IF NOT EXISTS idx_fine_tune_jobs_tenant ON fine_tune_jobs(tenant_id);
CREATE INDEX IF NOT EXISTS idx_eval_runs_tenant ON eval_runs(tenant_id);
CREATE INDEX IF NOT EXISTS idx_result_tables_tenant ON result_tables(tenant_id);
CREATE INDEX IF NOT EXISTS idx_evidence_channels_tenant ON evidence_channels(tenant_id);
)sql");

  shared("006_channel_columns", R"sql(
CREATE TABLE IF NOT EXISTS evidence_channel_columns (
  channel_name TEXT NOT NULL REFERENCES evidence_channels(channel_name),
  column_name TEXT NOT NULL,
  column_type TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  declared_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(,
  PRIMARY KEY (channel_name, column_name)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_channel_cols_ordinal ON evidence_channel_columns(channel_name, ordinal);
INSERT INTO evidence_channel_columns (channel_name, column_name, column_type, ordinal) VALUES
  ('vector', 'similarity', 'Float32', 0),
  ('inference', 'inference_model', 'Utf8', 0),
  ('inference', 'inference_task', 'Utf8', 1),
  ('inference', 'inference_confidence', 'Float32', 2);
ALTER TABLE evidence_channels DROP COLUMN schema_json;
)sql");

  shared("007_mutable_tables", R"sql(
CREATE TABLE IF NOT EXISTS mutable_tables (
  id TEXT PRIMARY KEY,
  schema_json TEXT NOT NULL,
  primary_key TEXT NOT NULL,
  tenant_id TEXT,
  user_metadata TEXT NOT NULL DEFAULT '{}',
  backend_kind TEXT NOT NULL,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(,
  updated_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(
);
CREATE INDEX IF NOT EXISTS idx_mutable_tables_tenant ON mutable_tables(tenant_id);
CREATE TABLE IF NOT EXISTS mutable_table_indexes (
  table_id TEXT NOT NULL REFERENCES mutable_tables(id) ON DELETE CASCADE,
  index_name TEXT NOT NULL,
  columns TEXT NOT NULL,
  is_unique BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (table_id, index_name)
);
)sql");

  shared("008_mutable_order_column", "ALTER TABLE mutable_tables ADD COLUMN order_column TEXT;");

  shared("009_topics", R"sql(
CREATE TABLE IF NOT EXISTS topics (
  topic_id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  schema_json TEXT NOT NULL,
  tenant_id TEXT,
  broker_metadata TEXT NOT NULL DEFAULT '{}',
  backing_table TEXT NOT NULL UNIQUE REFERENCES mutable_tables(id) ON DELETE RESTRICT,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(
);
CREATE INDEX IF NOT EXISTS idx_topics_tenant ON topics(tenant_id);
CREATE INDEX IF NOT EXISTS idx_topics_name ON topics(name);
)sql");

  shared("010_rename_source_type_local_to_file",
         R"sql(UPDATE sources SET source_type = '"file"' WHERE source_type = '"local"';)sql");

  shared("011_eval_per_query", R"sql(
CREATE TABLE IF NOT EXISTS _tavro_eval_per_query (
  eval_run_id TEXT NOT NULL,
  query_id TEXT NOT NULL,
  cohorts TEXT NOT NULL DEFAULT '{}',
  metrics TEXT NOT NULL,
  tenant_id TEXT,
  PRIMARY KEY (eval_run_id, query_id)
);
CREATE INDEX IF NOT EXISTS idx_eval_per_query_run ON _tavro_eval_per_query(eval_run_id);
CREATE INDEX IF NOT EXISTS idx_eval_per_query_tenant ON _tavro_eval_per_query(tenant_id);
)sql");

  shared("012_topics_tenant_unique", R"sql(
CREATE TABLE topics_new (
  topic_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  schema_json TEXT NOT NULL,
  tenant_id TEXT,
  broker_metadata TEXT NOT NULL DEFAULT '{}',
  backing_table TEXT NOT NULL UNIQUE REFERENCES mutable_tables(id) ON DELETE RESTRICT,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(,
  UNIQUE (name, tenant_id)
);
INSERT INTO topics_new (topic_id, name, schema_json, tenant_id, broker_metadata, backing_table, created_at)
  SELECT topic_id, name, schema_json, tenant_id, broker_metadata, backing_table, created_at FROM topics;
DROP TABLE topics;
ALTER TABLE topics_new RENAME TO topics;
CREATE INDEX IF NOT EXISTS idx_topics_tenant ON topics(tenant_id);
CREATE INDEX IF NOT EXISTS idx_topics_name ON topics(name);
)sql");

  shared("013_result_table_kind", R"sql(
ALTER TABLE result_tables ADD COLUMN kind TEXT NOT NULL DEFAULT 'model';
ALTER TABLE result_tables ADD COLUMN derived_from TEXT REFERENCES result_tables(table_name);
CREATE INDEX IF NOT EXISTS idx_result_tables_kind ON result_tables(kind);
)sql");

  shared("014_bm25_channel", R"sql(
INSERT INTO evidence_channels (channel_name, priority) VALUES ('bm25', 3);
INSERT INTO evidence_channel_columns (channel_name, column_name, column_type, ordinal) VALUES
  ('bm25', 'bm25_score', 'Float32', 0),
  ('bm25', 'bm25_rank', 'Int64', 1);
)sql");

  shared("015_fine_tune_job_queue", R"sql(
ALTER TABLE fine_tune_jobs ADD COLUMN kind TEXT NOT NULL DEFAULT 'fine_tune';
ALTER TABLE fine_tune_jobs ADD COLUMN claimed_by TEXT;
ALTER TABLE fine_tune_jobs ADD COLUMN lease_expires_at TEXT;
ALTER TABLE fine_tune_jobs ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE fine_tune_jobs ADD COLUMN training_spec TEXT;
CREATE INDEX IF NOT EXISTS idx_fine_tune_jobs_claim ON fine_tune_jobs(status, lease_expires_at);
)sql");

  shared("016_rename_training_jobs", R"sql(
ALTER TABLE fine_tune_jobs RENAME TO training_jobs;
DROP INDEX IF EXISTS idx_fine_tune_jobs_status;
DROP INDEX IF EXISTS idx_fine_tune_jobs_tenant;
DROP INDEX IF EXISTS idx_fine_tune_jobs_claim;
CREATE INDEX IF NOT EXISTS idx_training_jobs_status ON training_jobs(status);
CREATE INDEX IF NOT EXISTS idx_training_jobs_tenant ON training_jobs(tenant_id);
CREATE INDEX IF NOT EXISTS idx_training_jobs_claim ON training_jobs(status, lease_expires_at);
)sql");

  shared("017_model_artifact_path_column", "ALTER TABLE models ADD COLUMN artifact_path TEXT;");

  shared("018_eval_runs_model_id_nullable", R"sql(
CREATE TABLE eval_runs_new (
  run_id TEXT PRIMARY KEY,
  model_id TEXT REFERENCES models(model_id),
  eval_type TEXT NOT NULL,
  source_id TEXT,
  metrics TEXT NOT NULL,
  config TEXT,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(,
  golden_source TEXT,
  k INTEGER,
  status TEXT NOT NULL DEFAULT 'completed',
  tenant_id TEXT
);
INSERT INTO eval_runs_new (run_id, model_id, eval_type, source_id, metrics, config, created_at, golden_source, k, status, tenant_id)
  SELECT run_id, model_id, eval_type, source_id, metrics, config, created_at, golden_source, k, status, tenant_id FROM eval_runs;
DROP TABLE eval_runs;
ALTER TABLE eval_runs_new RENAME TO eval_runs;
CREATE INDEX IF NOT EXISTS idx_eval_runs_model ON eval_runs(model_id);
CREATE INDEX IF NOT EXISTS idx_eval_runs_type ON eval_runs(eval_type);
CREATE INDEX IF NOT EXISTS idx_eval_runs_created ON eval_runs(created_at);
CREATE INDEX IF NOT EXISTS idx_eval_runs_tenant ON eval_runs(tenant_id);
)sql");

  shared("019_normalize_model_status",
         "UPDATE models SET status = 'registered' WHERE status = 'available';");

  shared("020_channel_tenant_scope", R"sql(
CREATE TABLE evidence_channel_columns_old (
  channel_name TEXT NOT NULL,
  column_name TEXT NOT NULL,
  column_type TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  declared_at TEXT NOT NULL
);
INSERT INTO evidence_channel_columns_old (channel_name, column_name, column_type, ordinal, declared_at)
  SELECT channel_name, column_name, column_type, ordinal, declared_at FROM evidence_channel_columns;
DROP TABLE evidence_channel_columns;
CREATE TABLE evidence_channels_new (
  tenant_id TEXT,
  channel_name TEXT NOT NULL,
  priority INTEGER NOT NULL,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(,
  UNIQUE (tenant_id, channel_name)
);
INSERT INTO evidence_channels_new (tenant_id, channel_name, priority, created_at)
  SELECT tenant_id, channel_name, priority, created_at FROM evidence_channels;
DROP TABLE evidence_channels;
ALTER TABLE evidence_channels_new RENAME TO evidence_channels;
CREATE INDEX IF NOT EXISTS idx_evidence_channels_tenant ON evidence_channels(tenant_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_evidence_channels_global_name ON evidence_channels(channel_name) WHERE tenant_id IS NULL;
CREATE TABLE evidence_channel_columns (
  tenant_id TEXT,
  channel_name TEXT NOT NULL,
  column_name TEXT NOT NULL,
  column_type TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  declared_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(,
  UNIQUE (tenant_id, channel_name, column_name),
  FOREIGN KEY (tenant_id, channel_name) REFERENCES evidence_channels(tenant_id, channel_name)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_channel_cols_ordinal ON evidence_channel_columns(tenant_id, channel_name, ordinal);
INSERT INTO evidence_channel_columns (tenant_id, channel_name, column_name, column_type, ordinal, declared_at)
  SELECT CAST(NULL AS TEXT), channel_name, column_name, column_type, ordinal, declared_at FROM evidence_channel_columns_old;
DROP TABLE evidence_channel_columns_old;
)sql");

  shared("021_materialization_contract", R"sql(
ALTER TABLE result_tables ADD COLUMN definition_hash TEXT;
ALTER TABLE result_tables ADD COLUMN input_anchors_json TEXT;
)sql");

  shared("022_definition_hash_index",
         "CREATE INDEX IF NOT EXISTS idx_result_tables_definition_hash ON "
         "result_tables(definition_hash);");

  shared("023_storage_precision", R"sql(
ALTER TABLE result_tables ADD COLUMN storage_precision TEXT;
ALTER TABLE result_tables ADD COLUMN oversample INTEGER;
)sql");

  shared("024_claim_policy", R"sql(
ALTER TABLE training_jobs ADD COLUMN priority INTEGER NOT NULL DEFAULT 0;
ALTER TABLE training_jobs ADD COLUMN claimable BOOLEAN NOT NULL DEFAULT TRUE;
CREATE INDEX IF NOT EXISTS idx_training_jobs_claim_policy ON training_jobs(status, claimable, priority DESC, created_at);
)sql");

  shared("025_index_segments", R"sql(
CREATE TABLE IF NOT EXISTS index_segments (
  table_name TEXT NOT NULL REFERENCES result_tables(table_name) ON DELETE CASCADE,
  segment_id INTEGER NOT NULL,
  index_path TEXT NOT NULL,
  row_count INTEGER NOT NULL DEFAULT 0,
  tenant_id TEXT,
  created_at TEXT NOT NULL )sql" TS_DEFAULT R"sql(,
  PRIMARY KEY (table_name, segment_id)
);
ALTER TABLE result_tables DROP COLUMN index_path;
)sql");

  shared("026_acceleration_report",
         "ALTER TABLE training_jobs ADD COLUMN acceleration_report TEXT;");

  shared("027_result_table_lease", R"sql(
ALTER TABLE result_tables ADD COLUMN writer_id TEXT;
ALTER TABLE result_tables ADD COLUMN lease_expires_at TEXT;
CREATE INDEX IF NOT EXISTS idx_result_tables_lease ON result_tables(status, lease_expires_at);
)sql");

  shared("028_topics_next_offset", "ALTER TABLE topics ADD COLUMN next_offset BIGINT;");

  shared("029_jobs_instances_workers", R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  job_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  tenant_id TEXT,
  status TEXT NOT NULL DEFAULT 'queued',
  execution TEXT NOT NULL CHECK (execution IN ('queued', 'inline')),
  spec TEXT NOT NULL,
  partial_result TEXT,
  result TEXT,
  error TEXT,
  progress_rows_done BIGINT,
  progress_rows_total BIGINT,
  progress_phase TEXT,
  cancel_requested BOOLEAN NOT NULL DEFAULT FALSE,
  model_ref TEXT REFERENCES models(model_id) ON DELETE SET NULL,
  output_model_id TEXT,
  model_source TEXT,
  claimed_by TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  lease_expires_at TEXT,
  priority INTEGER NOT NULL DEFAULT 0,
  claimable BOOLEAN NOT NULL DEFAULT TRUE,
  acceleration_report TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_jobs_claim ON jobs(status, execution, claimable, priority DESC, created_at);
CREATE INDEX IF NOT EXISTS idx_jobs_lease ON jobs(status, lease_expires_at);
CREATE TABLE IF NOT EXISTS instances (
  instance_id TEXT PRIMARY KEY,
  label TEXT,
  host TEXT,
  started_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_instances_seen ON instances(last_seen_at);
CREATE TABLE IF NOT EXISTS workers (
  instance_id TEXT PRIMARY KEY REFERENCES instances(instance_id) ON DELETE CASCADE,
  kinds TEXT NOT NULL
);
INSERT INTO jobs (job_id, kind, tenant_id, status, execution, spec, partial_result, result, error,
                  progress_rows_done, progress_rows_total, progress_phase, cancel_requested,
                  model_ref, output_model_id, model_source, claimed_by, attempts, lease_expires_at,
                  priority, claimable, acceleration_report, created_at, updated_at)
  SELECT job_id, kind, tenant_id, status, 'queued', COALESCE(training_spec, '{}'), NULL, NULL, NULL,
         NULL, NULL, NULL, FALSE, base_model_id, output_model_id, NULL, claimed_by, attempts,
         lease_expires_at, priority, claimable, acceleration_report, created_at, updated_at
  FROM training_jobs;
DROP TABLE training_jobs;
)sql");

  shared("030_jobs_idempotency_key", R"sql(
ALTER TABLE jobs ADD COLUMN idempotency_key TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_tenant_idempotency_key ON jobs((COALESCE(tenant_id, '')), idempotency_key) WHERE idempotency_key IS NOT NULL;
)sql");

  shared("031_jobs_releases_workers_state", R"sql(
ALTER TABLE jobs ADD COLUMN releases INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_jobs_kind_status ON jobs(status, execution, kind);
ALTER TABLE workers ADD COLUMN state TEXT NOT NULL DEFAULT 'claiming' CHECK (state IN ('warming', 'claiming', 'draining'));
)sql");

  shared("032_result_table_versions", R"sql(
CREATE TABLE IF NOT EXISTS result_table_versions (
  table_name TEXT NOT NULL REFERENCES result_tables(table_name) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  parent_version INTEGER,
  status TEXT NOT NULL DEFAULT 'building',
  manifest_path TEXT NOT NULL,
  identity TEXT,
  live_rows INTEGER,
  masked_rows INTEGER,
  writer_id TEXT,
  lease_expires_at TEXT,
  tenant_id TEXT,
  created_at TEXT NOT NULL,
  completed_at TEXT,
  PRIMARY KEY (table_name, version)
);
CREATE INDEX IF NOT EXISTS idx_result_table_versions_lease ON result_table_versions(status, lease_expires_at);
ALTER TABLE result_tables ADD COLUMN current_version INTEGER;
ALTER TABLE result_tables ADD COLUMN next_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE index_segments ADD COLUMN version INTEGER;
)sql");

  shared("033_model_materialization", R"sql(
ALTER TABLE models ADD COLUMN definition_hash TEXT;
ALTER TABLE models ADD COLUMN input_anchors_json TEXT;
CREATE INDEX IF NOT EXISTS idx_models_definition_hash ON models(definition_hash);
CREATE INDEX IF NOT EXISTS idx_models_artifact_path ON models(artifact_path);
)sql");

  shared("034_jobs_training_set_identity", R"sql(
ALTER TABLE jobs ADD COLUMN training_set_ref TEXT;
ALTER TABLE jobs ADD COLUMN training_set_location TEXT CHECK ((training_set_ref IS NULL) = (training_set_location IS NULL));
)sql");

  shared("035_instances_peer_addr_result_root", R"sql(
ALTER TABLE instances ADD COLUMN peer_addr TEXT;
ALTER TABLE instances ADD COLUMN result_root TEXT;
)sql");

  shared("036_instances_result_root_identity",
         "ALTER TABLE instances ADD COLUMN result_root_identity TEXT;");

  shared("037_jobs_assembly_failures_next_after", R"sql(
ALTER TABLE jobs ADD COLUMN assembly_failures INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN next_assembly_after TEXT;
)sql");

  shared("038_compute_cluster_state", R"sql(
CREATE TABLE IF NOT EXISTS compute_executors (
  executor_id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  grpc_port INTEGER NOT NULL,
  task_slots INTEGER NOT NULL,
  available_slots INTEGER NOT NULL,
  status TEXT NOT NULL,
  heartbeat_at TEXT NOT NULL,
  metadata TEXT NOT NULL,
  devices TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS compute_jobs (
  job_id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  status TEXT NOT NULL,
  queued_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
ALTER TABLE workers ADD COLUMN devices TEXT NOT NULL DEFAULT '[]';
)sql");

  per("039_canonical_stamps", m039_sqlite(), m039_postgres());

  per("040_model_artifacts",
      std::string(kModelArtifactsTable) +
          sqlite_stamp_triggers("model_artifacts", "created_at", false),
      std::string(kModelArtifactsTable) + pg_stamp_check("model_artifacts", "created_at"));

  shared("041_models_artifact_reference", R"sql(
INSERT INTO model_artifacts (prefix, tenant_id, state, definition_hash, input_anchors_json, created_at)
  SELECT artifact_path, MIN(tenant_id), 'published', MAX(definition_hash), MAX(input_anchors_json), MIN(created_at)
  FROM models
  WHERE artifact_path IS NOT NULL AND model_type IN ('fine-tuned', 'context-predictor')
  GROUP BY artifact_path
  ON CONFLICT DO NOTHING;
UPDATE models SET artifact_prefix = artifact_path
  WHERE artifact_path IS NOT NULL AND model_type IN ('fine-tuned', 'context-predictor');
DROP INDEX IF EXISTS idx_models_artifact_path;
DROP INDEX IF EXISTS idx_models_definition_hash;
ALTER TABLE models RENAME COLUMN artifact_path TO external_location;
UPDATE models SET external_location = NULL WHERE artifact_prefix IS NOT NULL;
ALTER TABLE models DROP COLUMN definition_hash;
ALTER TABLE models DROP COLUMN input_anchors_json;
)sql");

  per("042_result_table_replacement", m042_sqlite(), R"sql(
ALTER TABLE result_tables ADD COLUMN replaces TEXT;
ALTER TABLE index_segments DROP CONSTRAINT index_segments_table_name_fkey;
ALTER TABLE index_segments ADD CONSTRAINT index_segments_table_name_fkey
  FOREIGN KEY (table_name) REFERENCES result_tables(table_name) ON DELETE CASCADE ON UPDATE CASCADE;
ALTER TABLE result_table_versions DROP CONSTRAINT result_table_versions_table_name_fkey;
ALTER TABLE result_table_versions ADD CONSTRAINT result_table_versions_table_name_fkey
  FOREIGN KEY (table_name) REFERENCES result_tables(table_name) ON DELETE CASCADE ON UPDATE CASCADE;
)sql");

  per("043_models_backend_required", R"sql(
CREATE TRIGGER trg_models_backend_required_ins BEFORE INSERT ON models
WHEN NEW.backend IS NULL
BEGIN SELECT RAISE(ABORT, 'models.backend: every model names the backend that runs it'); END;
CREATE TRIGGER trg_models_backend_required_upd BEFORE UPDATE OF backend ON models
WHEN NEW.backend IS NULL
BEGIN SELECT RAISE(ABORT, 'models.backend: every model names the backend that runs it'); END;
)sql",
      "ALTER TABLE models ALTER COLUMN backend SET NOT NULL;");

  shared("044_topics_drop_broker_metadata", "ALTER TABLE topics DROP COLUMN broker_metadata;");

  per("045_result_table_producer", m045_sqlite(), R"sql(
ALTER TABLE result_tables ALTER COLUMN model_id DROP NOT NULL;
ALTER TABLE result_tables ALTER COLUMN task DROP NOT NULL;
)sql");

  shared("046_job_ranks", "ALTER TABLE jobs ADD COLUMN ranks TEXT;");

  shared("047_drop_compute_cluster_state", R"sql(
DROP TABLE IF EXISTS compute_jobs;
DROP TABLE IF EXISTS compute_executors;
)sql");

  // Segment numbers are handed out once per table: a number freed by a purge
  // or an abort is never given to a new segment, so no new sidecar file takes
  // the name of one left behind.
  shared("048_result_table_next_segment",
         "ALTER TABLE result_tables ADD COLUMN next_segment BIGINT NOT NULL DEFAULT 0;");

  // Version numbers are 64-bit. SQLite's INTEGER already is; Postgres
  // widens the columns that hold one.
  per("049_result_versions_bigint", "", R"sql(
ALTER TABLE result_tables ALTER COLUMN current_version TYPE BIGINT,
  ALTER COLUMN next_version TYPE BIGINT;
ALTER TABLE result_table_versions ALTER COLUMN version TYPE BIGINT,
  ALTER COLUMN parent_version TYPE BIGINT;
ALTER TABLE index_segments ALTER COLUMN version TYPE BIGINT;
)sql");

  return m;
}

}  // namespace

const std::vector<MigrationEntry>& migrations() {
  static const std::vector<MigrationEntry> kList = build();
  return kList;
}

}  // namespace tavro::catalog
