#pragma once

// Test-only: a result store on a fresh catalog (either backend) and a local
// root in a temporary folder, with the ready tables, manifests and segments
// the tests of a table's versions build on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "db/catalog/repo/result_repo.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/store/result_store.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/write/building_version.h"
#include "tests/support/temp_dir.h"

namespace tavro::store::testing {

// A segment of two rows, with a "rowmap" sidecar file beside the index.
inline BuiltSegment segment_with_file() {
  BuiltSegment s;
  s.row_count = 2;
  s.write_sidecars = [](const std::filesystem::path& base) -> Status {
    std::filesystem::path f = base;
    f.replace_extension("rowmap");
    std::ofstream(f) << "rows";
    return {};
  };
  return s;
}

class VersionStoreTest : public catalog::testing::RepoTest {
 protected:
  // `folder`: the name of the root's temporary folder.
  explicit VersionStoreTest(std::string folder) : folder_(std::move(folder)) {}

  void SetUp() override {
    RepoTest::SetUp();
    engine_ = *engine::Engine::open({});
    temp_.emplace(folder_);
    dir_ = temp_->path();
    root_ = "file://" + dir_.string();
    registry_ = registry_for(root_);
    keeper_ = *catalog::LeaseKeeper::spawn(place.connector(), catalog::LeaseTiming{});
    ResultStoreOptions o{storage::StorageUrl::parse(root_).value(),
                         catalog::TenantCatalog(c(), db::TenantBinding::make()),
                         registry_,
                         engine_,
                         catalog::LeaseTiming{},
                         keeper_,
                         {},
                         {}};
    store_ = *ResultStore::open(std::move(o));
  }
  void TearDown() override {
    store_.reset();
    keeper_.reset();
    RepoTest::TearDown();
  }

  // A ready embedding table with one base segment; its row as read back.
  catalog::ResultTableRow ready_table(const std::string& name) {
    return write_ready_table(*store_, name);
  }
  catalog::ResultTableRow reread(const std::string& name) {
    return **catalog::ResultRepo(store_->catalog()).find_table(name);
  }
  std::string one(const std::string& sql) const {
    auto v = column(sql);
    return v.empty() ? "<none>" : v.front();
  }
  std::string version_status(const std::string& table, std::int64_t v) const {
    return one(fmt::format(
        "SELECT status FROM result_table_versions WHERE table_name = '{}' AND version = {}", table,
        v));
  }
  static VersionManifest manifest_of(const BuildingVersion& v) {
    VersionManifest m;
    m.version_format = 1;
    m.table = v.table_name();
    m.version = v.version();
    m.parent = v.parent();
    m.definition_hash = "dh";
    m.delta = VersionDelta{ProducingDescriptor{ProducingDescriptor::Statement{"SELECT 1"}}, {}};
    m.live_rows = 2;
    m.identity = "id";
    m.produced_by = "test";
    m.produced_at = "t0";
    m.engine_version = "e";
    return m;
  }
  static BuiltSegment segment_with_file() { return testing::segment_with_file(); }

  std::string folder_;
  std::shared_ptr<engine::Engine> engine_;
  std::filesystem::path dir_;
  std::optional<::tavro::testing::TempDir> temp_;
  std::string root_;
  std::shared_ptr<storage::StorageRegistry> registry_;
  std::shared_ptr<catalog::LeaseKeeper> keeper_;
  std::shared_ptr<ResultStore> store_;
};

}  // namespace tavro::store::testing
