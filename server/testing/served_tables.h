#pragma once

// Test-only: a server's catalog and result root prepared in process before
// the binary starts on them (the catalog is the server's alone while it
// runs), and read back in process after it stopped: the configuration, an
// inference session over it, a CSV source and embedding tables of tenant
// rows written as one segment or as a first version and INSERTs.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/session/inference_session.h"
#include "ai/session/local_session.h"
#include "db/audit/key_source.h"
#include "db/catalog/open_catalog.h"
#include "db/config/config.h"
#include "db/session/session.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/testing/generated_embedding_table.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::server::testing {

inline const std::string kServedMasterKey(64, 'a');

// A server on ports of its own choosing whose new embedding tables take
// `precision`, with `data` as its one source root.
inline void write_served_config(const std::filesystem::path& config,
                                const std::filesystem::path& dir, const std::filesystem::path& data,
                                std::string_view precision) {
  std::ofstream(config) << "artifact_dir = \"" << (dir / "art").string() << "\"\n"
                        << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                        << "health_listen = \"127.0.0.1:0\"\n"
                        << "[sources]\nroots = [\"" << data.string() << "\"]\n"
                        << "[worker]\nenabled = false\n"
                        << "[logging]\nlevel = \"warn\"\n"
                        << "[embedding.ann]\nstorage_precision = \"" << precision << "\"\n";
}

struct InProcessServer {
  catalog::Catalog catalog;
  std::shared_ptr<ai::InferenceSession> ai;
  InProcessServer(catalog::Catalog c, std::shared_ptr<ai::InferenceSession> a)
      : catalog(std::move(c)), ai(std::move(a)) {}
  ~InProcessServer() {
    ai->close();
    catalog.close();
  }
  ai::LocalSession local() const { return ai::LocalSession(ai); }
};

inline Result<std::unique_ptr<InProcessServer>> open_in_process(
    const std::filesystem::path& config_path) {
  auto loaded = config::TavroConfig::load(config_path);
  if (!loaded) return fail(std::move(loaded.error()));
  auto config = std::make_shared<const config::TavroConfig>(std::move(*loaded));
  auto catalog = catalog::open_catalog(*config);
  if (!catalog) return fail(std::move(catalog.error()));
  if (auto migrated = catalog->migrate(); !migrated)
    return fail(TavroError::backend(std::move(migrated.error())));
  auto keys = std::make_shared<audit::EnvAuditKeySource>(
      audit::env_from_map({{"TAVRO_AUDIT_MASTER_KEY", kServedMasterKey}}));
  auto db_session = db::Session::open(keys, config, db::TenantBinding::make());
  if (!db_session) return fail(std::move(db_session.error()));
  auto ai = ai::InferenceSession::open({config, *catalog, std::move(*db_session), nullptr});
  if (!ai) return fail(std::move(ai.error()));
  return std::make_unique<InProcessServer>(std::move(*catalog), std::move(*ai));
}

inline Status add_file_source(const InProcessServer& s, const TenantId& tenant,
                              const std::string& id, const std::filesystem::path& dir,
                              catalog::SourceFormat format = catalog::SourceFormat::Csv) {
  catalog::SourceConnection c;
  c.url = dir.string();
  c.format = format;
  return s.local().add_source(ai::RequestContext{tenant}, id, catalog::SourceType::File, c);
}

// The tenant's embedding table `name` of source `source` keyed by `id`,
// row i keyed k<i>: every row in one segment, or half in its first version
// and the rest in `segments` - 1 INSERTs, each a version with a segment of
// its own. Without `key_column` its hits are joined to no source row.
inline Status write_embedding_table(const InProcessServer& s, const TenantId& tenant,
                                    const std::string& source, const std::string& name,
                                    const std::vector<std::vector<float>>& vectors, int segments,
                                    std::optional<std::string> key_column = "id") {
  const int rows = static_cast<int>(vectors.size());
  const int first = segments == 1 ? rows : rows / 2;
  {
    std::vector<store::EmbeddingPair> pairs;
    for (int i = 0; i < first; ++i)
      pairs.emplace_back(fmt::format("k{}", i), vectors[static_cast<std::size_t>(i)]);
    if (auto written = store::testing::write_generated_embedding_table(
            *s.ai->store(), tenant, name, source, std::move(key_column), pairs);
        !written)
      return written;
  }
  if (segments == 1) return {};
  auto conn = s.ai->db_session().connect_client(tenant);
  if (!conn) return fail(std::move(conn.error()));
  const int per_insert = (rows - first + segments - 2) / (segments - 1);
  for (int from = first; from < rows; from += per_insert) {
    std::string values;
    for (int i = from; i < std::min(from + per_insert, rows); ++i)
      values += fmt::format("{}('k{}', '{}', [{}])", values.empty() ? "" : ", ", i, source,
                            fmt::join(vectors[static_cast<std::size_t>(i)], ", "));
    if (auto inserted = (*conn)->execute(
            fmt::format("INSERT INTO {} (_row_id, _source_id, vector) VALUES {}", name, values));
        !inserted)
      return fail(std::move(inserted.error()));
  }
  return {};
}

}  // namespace tavro::server::testing
