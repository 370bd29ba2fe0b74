#pragma once

// Test-only: an AI session over a migrated catalog of the test's backend
// (SQLite or Postgres), its source roots and audit key set, with the
// request contexts of tenant A, tenant B and no tenant.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/session/local_session.h"
#include "db/audit/key_source.h"
#include "db/catalog/open_catalog.h"
#include "db/catalog/testing/jobs_test_support.h"
#include "db/mutable/mutable_source.h"
#include "db/session/testing/session_test_support.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/testing/generated_embedding_table.h"
#include "db/tenancy/tenant_scope.h"
#include "db/trigger/topics.h"
#include "platform/arrow/arrow.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::ai::testing {

using catalog::testing::Backend;
using catalog::testing::tenant_a;
using catalog::testing::tenant_b;

inline const RequestContext kA = RequestContext::for_tenant(tenant_a());
inline const RequestContext kB = RequestContext::for_tenant(tenant_b());
inline const RequestContext kNone = RequestContext::no_tenant();

inline std::string who(const RequestContext& ctx) {
  return catalog::testing::tenant_label(ctx.tenant);
}

class AiSessionFixture : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    config_ = db::testing::test_config(dir_.path() / "artifacts");
    // Outside sources are read only below this directory.
    data_dir_ = dir_.path() / "data";
    std::filesystem::create_directories(data_dir_);
    config_->sources.roots = {data_dir_};
    if (GetParam() == Backend::Sqlite) {
      config_->catalog.value = config::CatalogConfig::Sqlite{place_.sqlite_path()};
    } else {
      config::CatalogConfig::Postgres pg;
      pg.url = config::SecretString(place_.url());
      pg.pool_size = 4;
      config_->catalog.value = pg;
    }
    auto c = catalog::open_catalog(*config_);
    ASSERT_OK(c);
    catalog_.emplace(std::move(*c));
    ASSERT_OK(catalog_->migrate());
  }
  void TearDown() override {
    if (ai_) ai_->close();
    ai_.reset();
    if (catalog_) catalog_->close();
  }

  Result<std::shared_ptr<InferenceSession>> try_open() {
    auto session = db::Session::open(keys_, config_, db::TenantBinding::make());
    if (!session) return std::unexpected(session.error());
    return InferenceSession::open({config_, *catalog_, std::move(*session), nullptr});
  }
  void open() {
    auto s = try_open();
    ASSERT_OK(s);
    ai_ = std::move(*s);
  }
  LocalSession local() const { return LocalSession(ai_); }

  std::int64_t run(const std::string& sql, const catalog::CatalogArgs& args = {}) const {
    auto r =
        catalog_->transaction(false, catalog::CatalogIsolation::ReadCommitted,
                              [&](catalog::CatalogConn& conn) { return conn.execute(sql, args); });
    if (!r) {
      ADD_FAILURE() << sql << ": " << r.error().display();
      return -1;
    }
    return static_cast<std::int64_t>(*r);
  }
  std::int64_t count(const std::string& sql) const {
    return catalog::testing::scalar_int(*catalog_, sql);
  }
  // A model row; its status text is its id, so a read shows which row won.
  void insert_model(const std::string& id, const std::string& name, std::int64_t version,
                    const std::optional<TenantId>& tenant) const {
    catalog::CatalogArgs a;
    a.push(catalog::CatalogValue::text(id));
    a.push(catalog::CatalogValue::text(name));
    a.push(catalog::CatalogValue::integer(version));
    a.push(tenant ? catalog::CatalogValue::text(tenant->to_string())
                  : catalog::CatalogValue::opt_text(std::nullopt));
    a.push(catalog::CatalogValue::text(catalog::testing::kStamp));
    run("INSERT INTO models (model_id, name, model_type, task, backend, version, status, "
        "metadata, tenant_id, created_at, updated_at) VALUES ($1, $2, 'local', "
        "'text_embedding', 'candle', $3, $1, '{}', $4, $5, $5)",
        a);
  }

  // Tenant A's source `id`: the files of `data_dir_ / id`.
  void add_local_source(const std::string& id, catalog::SourceFormat format) const {
    catalog::SourceConnection source;
    source.url = (data_dir_ / id).string();
    source.format = format;
    ASSERT_OK(local().add_source(kA, id, catalog::SourceType::File, source));
  }

  // Tenant A's lexical table `name` of source "docs": rows (_row_id, text)
  // indexing the source's `content_column`, keyed by `key_column` (none:
  // its hits join no source row).
  void write_lexical_table(const std::string& name, std::optional<std::string> key_column,
                           const std::string& content_column,
                           const std::vector<std::optional<std::string>>& ids,
                           const std::vector<std::optional<std::string>>& texts) const {
    db::TenantScope scope(kA.tenant);
    store::NewResultTable q;
    q.table_name = name;
    q.source_id = "docs";
    q.key_column = key_column;
    q.kind = catalog::ResultTableKind::Lexical;
    auto table = ai_->store()->begin_table(q);
    ASSERT_OK(table);
    auto schema = arrow::schema(
        {arrow::field("_row_id", arrow::utf8()), arrow::field("text", arrow::utf8())});
    auto batch =
        arrow::RecordBatch::make(schema, {*arrow::make_string_array(arrow::utf8(), ids),
                                          *arrow::make_string_array(arrow::utf8(), texts)});
    ASSERT_OK(batch);
    auto writer = ai_->store()->open_parquet_writer((*table)->object_url(), schema);
    ASSERT_OK(writer);
    ASSERT_OK((*writer)->write(*batch));
    ASSERT_OK((*writer)->close());
    store::FinishInputs finish{
        {store::InputAnchor{"docs", "v1", store::AnchorKind::SourceVersion}},
        store::ProducingDescriptor{store::ProducingDescriptor::LexicalIndex{
            "docs", key_column.value_or(""), {content_column}, store::LexicalAnalyzer::English}},
        store::materialization_env_host()};
    ASSERT_OK(ai_->store()->finish_table(std::move(*table), finish,
                                         static_cast<std::int64_t>(ids.size())));
  }

  // Tenant A's embedding table `name` of source `source` as one first
  // build of `pairs`, keyed by `key_column` (none: its hits join no source
  // row).
  void write_generated_table(const std::string& name, const std::string& source,
                             std::optional<std::string> key_column,
                             const std::vector<store::EmbeddingPair>& pairs) const {
    ASSERT_FALSE(pairs.empty());
    ASSERT_OK(store::testing::write_generated_embedding_table(
        *ai_->store(), kA.tenant, name, source, std::move(key_column), pairs));
  }

  // A search's answer as "<_row_id> <similarity>[ <body>]" a row, or the
  // error.
  static std::string rows_of(const Result<std::vector<arrow::RecordBatch>>& found, bool with_body) {
    if (!found) return "ERROR: " + found.error().display();
    std::string out;
    for (const auto& b : *found)
      for (std::int64_t i = 0; i < b.num_rows(); ++i) {
        out += fmt::format("{} {:.6f}", b.column_by_name("_row_id").bytes(i),
                           b.column_by_name("similarity").value<float>(i));
        if (with_body) out += fmt::format(" {}", b.column_by_name("body").bytes(i));
        out += "\n";
      }
    return out;
  }

  // Topics over an in-memory broker, as the server installs them.
  std::shared_ptr<trigger::TopicServices> install_topics() {
    auto mutable_store = store::MutableTableStore::of(ai_->db_session());
    EXPECT_TRUE(mutable_store);
    if (!mutable_store) return nullptr;
    auto source = store::MutableTableSource::make(*catalog_, mutable_store->dialect(), 4);
    auto services = trigger::open_topic_services(trigger::make_in_memory_broker(), source);
    EXPECT_OK(services);
    if (!services) return nullptr;
    auto shared = std::make_shared<trigger::TopicServices>(std::move(*services));
    ai_->db_session().set_topic_services(shared);
    return shared;
  }

  tavro::testing::TempDir dir_{"tavro-ai-session"};
  std::filesystem::path data_dir_;
  std::shared_ptr<const audit::AuditKeySource> keys_ = std::make_shared<audit::EnvAuditKeySource>(
      audit::env_from_map({{"TAVRO_AUDIT_MASTER_KEY",
                            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"}}));
  catalog::testing::CatalogPlace place_{GetParam()};
  std::shared_ptr<config::TavroConfig> config_;
  std::optional<catalog::Catalog> catalog_;
  std::shared_ptr<InferenceSession> ai_;
};

}  // namespace tavro::ai::testing
