#pragma once

// Test-only: the AI session of the inline-job tests, opened the way the
// server opens it (catalog, database session, sources, AI session), from a
// configuration that a test and the child process it kills agree on.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ai/job/job_spec.h"
#include "ai/session/inference_session.h"
#include "base/quoting.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/repo/jobs_repo.h"
#include "db/catalog/repo/source_repo.h"
#include "db/session/session.h"
#include "db/source/source_registry.h"
#include "platform/engine/engine.h"

namespace tavro::compute::testing {

// where: a SQLite catalog file, or a Postgres URL.
inline std::shared_ptr<config::TavroConfig> inline_job_config(
    const std::string& where, const std::filesystem::path& artifacts,
    const std::filesystem::path& data) {
  auto config = std::make_shared<config::TavroConfig>(config::TavroConfig::defaults({}));
  config->artifact_dir = artifacts;
  config->engine.execution_threads = 2;
  config->engine.memory_limit = config::MemoryLimit::bytes(256ull << 20);
  if (where.starts_with("postgres")) {
    config::CatalogConfig::Postgres pg;
    pg.url = config::SecretString(where);
    pg.pool_size = 4;
    config->catalog.value = pg;
  } else {
    config->catalog.value = config::CatalogConfig::Sqlite{where};
  }
  config->sources.roots = {data};
  // Short enough that a killed run is settled within seconds.
  config->lease.duration_secs = 3;
  config->lease.heartbeat_secs = 1;
  return config;
}

struct InlineJobEnv {
  std::optional<catalog::Catalog> catalog;
  std::shared_ptr<source::SourceRegistry> sources;
  std::shared_ptr<ai::InferenceSession> ai;

  void close() {
    if (ai) ai->close();
    ai.reset();
    sources.reset();
    if (catalog) catalog->close();
  }
};

// The query's rows as one Parquet file, written by an engine of its own.
inline Status write_parquet(const std::filesystem::path& path, const std::string& query) {
  std::filesystem::create_directories(path.parent_path());
  auto engine = engine::Engine::open({});
  if (!engine) return fail(std::move(engine.error()));
  auto conn = (*engine)->connect();
  if (!conn) return fail(std::move(conn.error()));
  auto done = (*conn)->execute(
      fmt::format("COPY ({}) TO {} (FORMAT parquet)", query, quote_string_literal(path.string())));
  if (!done) return fail(std::move(done.error()));
  return {};
}

// The Parquet folder data/id as the owner's source of that id.
inline Status add_file_source(const catalog::Catalog& catalog, const std::filesystem::path& data,
                              const std::string& id, const std::optional<TenantId>& owner) {
  catalog::SourceConnection c;
  c.url = (data / id).string();
  c.format = catalog::SourceFormat::Parquet;
  catalog::SourceRepo repo(catalog::TenantCatalog(catalog, db::TenantBinding::make(owner)));
  auto inserted = repo.insert_source(id, catalog::SourceType::File, c);
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

// The queued job row a client's submission of `spec` leaves.
inline catalog::JobSubmission queued_submission(std::string job_id, const job::JobSpec& spec) {
  catalog::JobSubmission s;
  s.job_id = std::move(job_id);
  s.kind = std::string(spec.kind());
  s.execution = catalog::JobExecution::Queued;
  s.spec = spec.to_json().value();
  return s;
}

// A lexical index over the source's `title`, keyed by `id`.
inline job::JobSpec lexical_job_spec(std::string source) {
  job::BuildLexicalIndex p;
  p.columns = {"title"};
  p.key_column = "id";
  return job::JobSpec::of(job::ComputeSpec{job::LexicalIndex{std::move(source), std::move(p)}});
}

// An as-of join of `ticks` to `quotes` on k and ts, ties by seq descending.
inline job::JobSpec asof_job_spec() {
  job::AsofJoinSpec spec;
  spec.left = {{"k"}, "ts"};
  spec.right = {{"k"}, "ts"};
  spec.tie_break = {job::AsofTieBreak::Kind::ByColumnDesc, "seq"};
  return job::JobSpec::of(job::ComputeSpec{job::AsofJoin{"ticks", "quotes", std::move(spec)}});
}

inline Status open_inline_job_env(const std::shared_ptr<config::TavroConfig>& config,
                                  InlineJobEnv& env) {
  auto c = catalog::open_catalog(*config);
  if (!c) return fail(std::move(c.error()));
  env.catalog.emplace(std::move(*c));
  if (auto m = env.catalog->migrate(); !m) return fail(TavroError::backend(std::move(m.error())));
  auto session = db::Session::open(nullptr, config, db::TenantBinding::make());
  if (!session) return fail(std::move(session.error()));
  auto ai = ai::InferenceSession::open({config, *env.catalog, std::move(*session), nullptr});
  if (!ai) return fail(std::move(ai.error()));
  env.ai = std::move(*ai);
  // The session's own registry, as the server has it.
  env.sources = env.ai->sources();
  return {};
}

}  // namespace tavro::compute::testing
