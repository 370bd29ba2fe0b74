// The start-up registration pass over a catalog holding ready rows it must
// register, rows it must skip (with or without a word), and a row whose
// storage it cannot reach.

#include "db/store/read/startup_registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "db/catalog/testing/catalog_test_support.h"
#include "db/store/read/result_schema.h"
#include "db/store/testing/store_test_env.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"
#include "tests/support/temp_dir.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;

const TenantId kA = *parse_tenant_id("0b5f2a4e-1c1d-4c7e-9a43-2f6d3c1b7a01");

class StartupRegistrationTest : public ::testing::Test {
 protected:
  StartupRegistrationTest() : place_(catalog::testing::Backend::Sqlite) {}
  void SetUp() override {
    root_ = "file://" + dir_.path().string();
    catalog_.emplace(place_.open_migrated());
    binding_ = db::TenantBinding::make();
    auto st = ResultStore::open(ResultStoreOptions{storage::StorageUrl::parse(root_).value(),
                                                   catalog::TenantCatalog(*catalog_, binding_),
                                                   testing::registry_for(root_),
                                                   *engine::Engine::open({}),
                                                   catalog::LeaseTiming{},
                                                   nullptr,
                                                   {},
                                                   {}});
    ASSERT_TRUE(st) << st.error().display();
    store_ = *st;
    log::set_output(&log_);
  }
  void TearDown() override {
    log::set_output(nullptr);
    store_.reset();
    catalog_->close();
  }

  catalog::ResultTableRow write(const std::string& name,
                                std::optional<TenantId> tenant = std::nullopt) {
    binding_->set(tenant);
    NewResultTable q;
    q.table_name = name;
    q.source_id = "src";
    auto row = store_->write_table(q, 4, testing::embedding_rows(3, 4), testing::finish_inputs());
    binding_->set(std::nullopt);
    EXPECT_TRUE(row) << row.error().display();
    // Publishing registers a table; the pass is what a fresh process has.
    store_->unregister_table(name);
    return *row;
  }
  void exec(const std::string& sql) { catalog::testing::exec(*catalog_, sql); }

  // Every registered name, whatever its tenant.
  std::vector<std::string> registered() const {
    db::UnscopedSection all;
    return store_->result_tables().table_names();
  }

  catalog::testing::CatalogPlace place_;
  ::tavro::testing::TempDir dir_{"registration"};
  std::string root_;
  std::optional<catalog::Catalog> catalog_;
  std::shared_ptr<db::TenantBinding> binding_;
  std::shared_ptr<ResultStore> store_;
  std::ostringstream log_;
};

TEST_F(StartupRegistrationTest, RegistersEveryUsableReadyTableAndSkipsTheRest) {
  write("first");
  write("no_location");
  exec("UPDATE result_tables SET parquet_path = '' WHERE table_name = 'no_location'");
  write("nil_tenant");
  exec(
      "UPDATE result_tables SET tenant_id = '00000000-0000-0000-0000-000000000000' "
      "WHERE table_name = 'nil_tenant'");
  const auto deleted = write("deleted_object");
  fs::remove(deleted.parquet_path.substr(std::size("file://") - 1));
  write("tenants", kA);
  write("building_one");
  exec("UPDATE result_tables SET status = 'building' WHERE table_name = 'building_one'");

  ASSERT_EQ(registered(), std::vector<std::string>{});
  auto pass = register_existing_tables(*store_);
  ASSERT_TRUE(pass) << pass.error().display();

  // Rows after a skipped one are still registered; a tenant's table for
  // that tenant only.
  EXPECT_EQ(registered(), (std::vector<std::string>{"tavro.first", "tavro.tenants"}));
  {
    db::TenantScope other(std::nullopt);
    EXPECT_FALSE(store_->result_tables().table_exist("tavro.tenants"));
    EXPECT_TRUE(store_->result_tables().table_exist("tavro.first"));
  }
  {
    db::TenantScope a(kA);
    EXPECT_TRUE(store_->result_tables().table_exist("tavro.tenants"));
  }

  const std::string log = log_.str();
  struct Warning {
    std::string table;
    std::string message;
  };
  for (const auto& w :
       {Warning{"no_location", "Result-table parquet_path is not a valid storage URL"},
        Warning{"nil_tenant", "Result-table tenant_id is not a valid tenant id; skipping"}}) {
    auto at = log.find(w.message);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("table=" + w.table, at), std::string::npos) << log;
  }
  // A table whose object is gone is skipped without a word.
  EXPECT_EQ(log.find("deleted_object"), std::string::npos) << log;
}

TEST_F(StartupRegistrationTest, StorageItCannotReachFailsThePass) {
  write("first");
  write("elsewhere");
  write("last");
  // A bucket outside the result root, for which the server holds no
  // credentials: the table's storage cannot be reached, which is not the
  // same as the table being gone.
  exec(
      "UPDATE result_tables SET parquet_path = 's3://no-credentials-here/t.parquet' "
      "WHERE table_name = 'elsewhere'");
  auto pass = register_existing_tables(*store_);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().kind(), TavroError::Kind::Storage) << pass.error().display();
  EXPECT_EQ(registered(), std::vector<std::string>{"tavro.first"});
}

}  // namespace
}  // namespace tavro::store
