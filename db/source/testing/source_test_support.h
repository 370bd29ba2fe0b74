#pragma once

// Test-only: what the source tests share: a session with its source
// registry over a migrated catalog, sources registered through the catalog
// (credentials sealed) and client statements' rows as one text.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/quoting.h"
#include "db/catalog/repo/source_repo.h"
#include "db/catalog/tenant_catalog.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/session/testing/session_test_support.h"
#include "db/source/sealing.h"
#include "db/source/source_registry.h"
#include "db/storage/storage.h"
#include "db/storage/testing/storage_test_support.h"
#include "db/store/result_store.h"
#include "db/store/statement/statement_road.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::source::testing {

namespace fs = std::filesystem;
using catalog::SourceConnection;
using db::testing::client_rows;
using db::testing::kA;
using db::testing::kB;

inline constexpr const char* kSealingKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A Parquet file of the query's rows, written by an engine of its own.
inline void write_parquet(const fs::path& path, const std::string& query) {
  fs::create_directories(path.parent_path());
  auto engine = engine::Engine::open({});
  ASSERT_OK(engine);
  auto conn = (*engine)->connect();
  ASSERT_OK(conn);
  ASSERT_OK(
      (*conn)->execute(fmt::format("COPY ({}) TO '{}' (FORMAT parquet)", query, path.string())));
}

inline SourceConnection file_source(const std::string& url, catalog::SourceFormat format) {
  SourceConnection c;
  c.url = url;
  c.format = format;
  return c;
}

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    fs::create_directories(data_);
    auto config = db::testing::test_config(dir_.path() / "artifacts");
    config->sources.roots = {wide_root_ ? dir_.path() : data_};
    config->sources.sealing_key = config::SecretValue::inline_text(kSealingKey);
    config->sources.allow_local_hosts = allow_local_hosts_;
    config_ = config;
    auto session = db::Session::open(nullptr, config, db::TenantBinding::make());
    ASSERT_OK(session);
    session_ = *session;
    catalog_.emplace(place_.open_migrated());
  }

  void open_registry() {
    auto registry = SourceRegistry::open(*session_, *catalog_);
    ASSERT_OK(registry);
    registry_ = *registry;
  }

  void add(const std::string& id, SourceConnection c, std::optional<TenantId> owner,
           catalog::SourceType type = catalog::SourceType::File) {
    auto sealed = seal_source_secrets(std::move(c), config::SecretString(kSealingKey), id, owner);
    ASSERT_OK(sealed);
    c = std::move(*sealed);
    catalog::SourceRepo repo(catalog::TenantCatalog(*catalog_, db::TenantBinding::make(owner)));
    ASSERT_OK(repo.insert_source(id, type, c));
  }

  // A Parquet file of the query's rows put on the S3 emulator at `key` of
  // the bucket `url` names.
  void put_parquet_on_s3(const std::string& url, const std::string& key, const std::string& query) {
    const fs::path local = dir_.path() / "up" / "upload.parquet";
    fs::remove(local);
    write_parquet(local, query);
    auto settings = config::CloudSection{storage::testing::s3_settings()};
    auto store = session_->storage_registry()->handle_for(storage::StorageUrl::parse(url).value(),
                                                          &settings);
    ASSERT_TRUE(store) << store.error().display();
    ASSERT_OK((*store)->put(key, read_file(local)));
  }

  std::string rows(std::optional<TenantId> tenant, const std::string& sql) {
    auto conn = session_->connect_client(tenant);
    if (!conn) return "ERROR: " + conn.error().display();
    return client_rows(**conn, sql);
  }

  std::string listing(std::optional<TenantId> tenant, const std::string& sql) {
    auto conn = session_->connect_client(tenant);
    if (!conn) return "ERROR: " + conn.error().display();
    return db::testing::rows(**conn, sql);
  }

  // Client statements run through the store's statement road, so result
  // tables can be made and read.
  void use_result_store() {
    const auto& registry = session_->storage_registry();
    store::ResultStoreOptions options{*registry->options().result_root,
                                      catalog::TenantCatalog(*catalog_, db::TenantBinding::make()),
                                      registry,
                                      session_->engine().shared_from_this(),
                                      catalog::LeaseTiming{},
                                      nullptr,
                                      {},
                                      session_->staging_directory()};
    auto store = store::ResultStore::open(std::move(options));
    ASSERT_OK(store);
    session_->set_statement_road(
        [store = std::shared_ptr<const store::ResultStore>(*store),
         tables = session_->mutable_tables()](std::shared_ptr<db::TenantBinding> binding) {
          return std::make_shared<store::StoreStatementRoad>(store, std::move(binding), tables);
        });
  }

  // The source tests' databases listen on 127.0.0.1.
  bool allow_local_hosts_ = false;
  // The source root is the directory that holds the server's own (its
  // artifact directory, result root and staging area) as well.
  bool wide_root_ = false;
  ::tavro::testing::TempDir dir_{"tavro-sources"};
  fs::path data_;
  std::shared_ptr<const config::TavroConfig> config_;
  std::shared_ptr<db::Session> session_;
  catalog::testing::CatalogPlace place_{catalog::testing::Backend::Sqlite};
  std::optional<catalog::Catalog> catalog_;
  std::shared_ptr<SourceRegistry> registry_;
};

}  // namespace tavro::source::testing
