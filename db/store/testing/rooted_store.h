#pragma once

// Test-only: a result store on a fresh catalog (SQLite or Postgres) and a
// fresh result root (a local folder or a prefix of the S3 emulator's
// bucket), with a short lease so that a test can wait past a grace of one
// lease duration, and a listing of everything under the root.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/catalog/repo/result_repo.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "db/store/recovery/live_objects.h"
#include "db/store/testing/store_test_env.h"

namespace tavro::store::testing {

class RootedStore {
 public:
  using CatalogBackend = catalog::testing::Backend;
  using RootBackend = storage::testing::Backend;

  RootedStore(CatalogBackend catalog, RootBackend root) : place_(catalog), root_kind_(root) {
    root_ = fresh_root(root, "rooted", dir_);
    registry_ = registry_for(root_);
    engine_ = *engine::Engine::open({});
    catalog_.emplace(place_.open_migrated());
  }
  ~RootedStore() {
    stores_.clear();
    if (catalog_) catalog_->close();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // One lease duration: the shortest grace an apply pass accepts.
  static constexpr catalog::Duration kLease = catalog::Duration::seconds(1);
  static catalog::LeaseTiming timing() { return {kLease, catalog::Duration::millis(250)}; }

  bool postgres() const { return place_.backend() == CatalogBackend::Postgres; }
  bool local() const { return root_kind_ == RootBackend::Local; }
  catalog::TenantCatalog tc(std::optional<TenantId> tenant = std::nullopt) const {
    return catalog::TenantCatalog(*catalog_, db::TenantBinding::make(tenant));
  }

  std::shared_ptr<ResultStore> open_store(std::optional<TenantId> tenant = std::nullopt,
                                          catalog::LeaseTiming lease = timing()) {
    auto keeper = *catalog::LeaseKeeper::spawn(place_.connector(), lease);
    auto st = ResultStore::open(ResultStoreOptions{storage::StorageUrl::parse(root_).value(),
                                                   tc(tenant),
                                                   registry_,
                                                   engine_,
                                                   lease,
                                                   keeper,
                                                   {},
                                                   {}});
    EXPECT_TRUE(st) << st.error().display();
    if (!st) return nullptr;
    stores_.push_back(*st);
    return *st;
  }

  catalog::ResultTableRow write(ResultStore& st, const std::string& name, std::size_t rows = 20) {
    NewResultTable q;
    q.table_name = name;
    q.source_id = "src";
    auto row = st.write_table(q, 4, embedding_rows(rows, 4), finish_inputs());
    EXPECT_TRUE(row) << row.error().display();
    return row ? *row : catalog::ResultTableRow{};
  }

  storage::ObjectStoreHandle root_handle() const {
    return *storage::ObjectStoreHandle::resolve(*registry_,
                                                storage::StorageUrl::parse(root_).value());
  }
  std::string root_path() const {
    auto p = *storage::StorageUrl::parse(root_).value().object_path();
    return p.empty() ? p : p + "/";
  }
  // Every object under the root: its key and size.
  std::map<std::string, std::uint64_t> listing() const {
    std::map<std::string, std::uint64_t> out;
    auto listed = root_handle().list(root_path());
    EXPECT_TRUE(listed) << listed.error().display();
    if (!listed) return out;
    for (const auto& m : *listed) out.emplace(m.location.substr(root_path().size()), m.size);
    return out;
  }
  void put(const std::string& key, std::string_view bytes) const {
    auto r = root_handle().put(root_path() + key, bytes);
    EXPECT_TRUE(r) << key;
  }
  bool exists(const std::string& key) const {
    return root_handle().head(root_path() + key).value_or(false);
  }
  // Waits until everything written so far is older than a grace of one
  // lease duration.
  static void wait_past_grace() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
  std::optional<std::string> text(const std::string& sql) const {
    return catalog::testing::scalar_text(*catalog_, sql);
  }
  void exec(const std::string& sql) const { catalog::testing::exec(*catalog_, sql); }
  // Every object under the root is one a ready version lists, and one
  // version manifest is left.
  void expect_only_live_objects(ResultStore& st) const {
    auto ready = catalog::ResultRepo(st.catalog()).list_by_status("ready");
    ASSERT_TRUE(ready) << ready.error().display();
    auto live = table_live_objects(st, *ready, {});
    ASSERT_TRUE(live) << live.error().display();
    std::size_t manifests = 0;
    for (const auto& [key, size] : listing()) {
      EXPECT_TRUE(live->contains(key)) << key;
      manifests += key.ends_with(".version.json");
    }
    EXPECT_EQ(manifests, 1u);
  }
  const std::string& root() const { return root_; }

  catalog::testing::CatalogPlace place_;
  RootBackend root_kind_;
  std::optional<catalog::Catalog> catalog_;
  std::filesystem::path dir_;
  std::string root_;
  std::shared_ptr<storage::StorageRegistry> registry_;
  std::shared_ptr<engine::Engine> engine_;
  std::vector<std::shared_ptr<ResultStore>> stores_;
};

}  // namespace tavro::store::testing
