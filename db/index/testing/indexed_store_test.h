#pragma once

// A session, a local result root and a result store whose write path builds
// ANN segments, on a catalog of the test's backend, with the store's
// statement road installed: the ground the index tests stand on. Derived
// fixtures add their tables after `SetUp` and release their own
// connections before `TearDown`.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "db/catalog/testing/repo_test_support.h"
#include "db/index/segment_build.h"
#include "db/session/testing/session_test_support.h"
#include "db/store/statement/statement_road.h"
#include "tests/support/temp_dir.h"

namespace tavro::index::testing {

class IndexedStoreTest : public catalog::testing::RepoTest {
 protected:
  explicit IndexedStoreTest(const char* dir_name) : dir_{dir_name} {}

  void SetUp() override {
    RepoTest::SetUp();
    session_ = db::testing::open_session(dir_.path());
    ASSERT_TRUE(session_);
    db::testing::create_tenant_tables(*session_);
    root_dir_ = std::filesystem::canonical(session_->allowed_directories().at(0));
    std::filesystem::create_directories(root_dir_ / ".staging");
    keeper_ = *catalog::LeaseKeeper::spawn(place.connector(), catalog::LeaseTiming{});
    binding_ = db::TenantBinding::make();
    store::ResultStoreOptions o{storage::StorageUrl::parse("file://" + root_dir_.string()).value(),
                                catalog::TenantCatalog(c(), binding_),
                                session_->storage_registry(),
                                session_->engine().shared_from_this(),
                                catalog::LeaseTiming{},
                                keeper_,
                                {},
                                root_dir_ / ".staging"};
    o.index_build = build_ann_segment;
    o.cache_dir = dir_.path() / "cache";
    store_ = *store::ResultStore::open(std::move(o));
    session_->set_statement_road([store = store_](std::shared_ptr<db::TenantBinding> binding) {
      return std::make_shared<store::StoreStatementRoad>(store, std::move(binding));
    });
  }
  void TearDown() override {
    store_.reset();
    session_.reset();
    keeper_.reset();
    RepoTest::TearDown();
  }

  ::tavro::testing::TempDir dir_;
  std::shared_ptr<db::Session> session_;
  std::filesystem::path root_dir_;
  std::shared_ptr<catalog::LeaseKeeper> keeper_;
  std::shared_ptr<db::TenantBinding> binding_;
  std::shared_ptr<store::ResultStore> store_;
};

}  // namespace tavro::index::testing
