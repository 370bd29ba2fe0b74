#pragma once

// Test-only: a catalog and a result root for the model-artifact tests, on
// either catalog backend and either a local root or the S3 emulator, with
// the few probes those tests share (the root's listing as reconcile sees it,
// an object's presence, a model referencing a prefix).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "db/catalog/testing/catalog_test_support.h"
#include "db/store/artifact/artifact_reconcile.h"
#include "db/store/manifest/artifact_manifest.h"
#include "db/store/testing/store_test_env.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::store::testing {

using CatalogBackend = catalog::testing::Backend;
using RootBackend = storage::testing::Backend;
using ArtifactParam = std::tuple<CatalogBackend, RootBackend>;

inline std::string artifact_param_name(const ::testing::TestParamInfo<ArtifactParam>& info) {
  return fmt::format("{}_{}",
                     std::get<0>(info.param) == CatalogBackend::Sqlite ? "Sqlite" : "Postgres",
                     std::get<1>(info.param) == RootBackend::Local ? "Local" : "S3");
}

inline auto all_artifact_params() {
  return ::testing::Combine(::testing::Values(CatalogBackend::Sqlite, CatalogBackend::Postgres),
                            ::testing::Values(RootBackend::Local, RootBackend::S3));
}

class ArtifactEnv {
 public:
  ArtifactEnv(CatalogBackend catalog, RootBackend root)
      : place_(catalog), catalog_backend_(catalog), root_backend_(root) {}

  void open_env() {
    root_ = fresh_root(root_backend_, "artifacts", dir_);
    registry_ = registry_for(root_);
    catalog_.emplace(place_.open_migrated());
  }
  void close_env() {
    if (catalog_) catalog_->close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool local() const { return root_backend_ == RootBackend::Local; }
  bool postgres() const { return catalog_backend_ == CatalogBackend::Postgres; }
  catalog::TenantCatalog tc(std::optional<TenantId> tenant = std::nullopt) const {
    return catalog::TenantCatalog(*catalog_, db::TenantBinding::make(tenant));
  }
  std::string models_root() const { return root_ + "/models"; }

  storage::ObjectStoreHandle handle() const {
    return storage::ObjectStoreHandle::resolve(*registry_,
                                               storage::StorageUrl::parse(root_).value())
        .value();
  }
  std::string root_path() const { return *storage::StorageUrl::parse(root_)->object_path(); }
  // The object path of a name under a prefix URL.
  static std::string under(const storage::StorageUrl& prefix, std::string_view name) {
    return object_path_under(prefix, name).value();
  }
  bool present(const std::string& path) const { return handle().head(path).value(); }

  // Every object under the root, as reconcile's listing gives it.
  std::vector<ArtifactListingEntry> listing() const {
    std::vector<ArtifactListingEntry> out;
    const std::string base = root_path();
    auto objects = handle().list(base);
    EXPECT_TRUE(objects) << objects.error().display();
    if (!objects) return out;
    for (const auto& o : *objects)
      out.push_back({o.location.substr(base.size() + 1), o.location, o.size, o.last_modified});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& e : listing()) out.push_back(e.key);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<std::string> state_of(const storage::StorageUrl& prefix) const {
    catalog::CatalogArgs a;
    a.push(catalog::CatalogValue::text(prefix.text()));
    return catalog::testing::scalar_text(*catalog_,
                                         "SELECT state FROM model_artifacts WHERE prefix = $1", a);
  }
  void exec(const std::string& sql, const catalog::CatalogArgs& args = {}) const {
    catalog::testing::exec(*catalog_, sql, args);
  }
  // Moves every artifact row's birth far into the past: the clock advanced
  // past any grace.
  void age_artifacts() const {
    exec("UPDATE model_artifacts SET created_at = '2000-01-01T00:00:00.000000Z'");
  }
  void reference(const storage::StorageUrl& prefix, const std::string& model) const {
    catalog::CatalogArgs m;
    m.push(catalog::CatalogValue::text(prefix.text()));
    m.push(catalog::CatalogValue::text(model));
    exec(
        "INSERT INTO models (model_id, name, model_type, task, backend, version, status, "
        "metadata, artifact_prefix, created_at, updated_at) VALUES ($2, $2, 'fine-tuned', "
        "'text_embedding', 'candle', 1, 'registered', '{}', $1, "
        "'2024-01-02T03:04:05.000000Z', '2024-01-02T03:04:05.000000Z')",
        m);
  }
  void set_state(const storage::StorageUrl& prefix, std::string_view state) const {
    catalog::CatalogArgs a;
    a.push(catalog::CatalogValue::text(std::string(state)));
    a.push(catalog::CatalogValue::text(prefix.text()));
    exec("UPDATE model_artifacts SET state = $1 WHERE prefix = $2", a);
  }

  ArtifactReconcileOptions reconcile_options(bool apply) const {
    ArtifactReconcileOptions o;
    o.root = root_;
    o.lease = catalog::Duration{30, 0};
    o.grace = catalog::Duration{3600, 0};
    o.apply = apply;
    o.cutoff = std::chrono::system_clock::now() - std::chrono::hours(1);
    return o;
  }
  // One pass over the rows and then the strays, listing first.
  ArtifactFindings reconcile(
      bool apply,
      std::optional<std::chrono::system_clock::time_point> cutoff = std::nullopt) const {
    const auto entries = listing();
    auto o = reconcile_options(apply);
    if (cutoff) o.cutoff = *cutoff;
    auto f = db::run_unscoped([&] { return reconcile_artifacts(tc(), *registry_, o, entries); });
    EXPECT_TRUE(f) << f.error().display();
    return f ? std::move(*f) : ArtifactFindings{};
  }

  catalog::testing::CatalogPlace place_;
  CatalogBackend catalog_backend_;
  RootBackend root_backend_;
  std::optional<catalog::Catalog> catalog_;
  std::filesystem::path dir_;
  std::string root_;
  std::shared_ptr<storage::StorageRegistry> registry_;
};

class ArtifactTestBase : public ::testing::TestWithParam<ArtifactParam>, public ArtifactEnv {
 protected:
  ArtifactTestBase() : ArtifactEnv(std::get<0>(GetParam()), std::get<1>(GetParam())) {}
  void SetUp() override { open_env(); }
  void TearDown() override { close_env(); }
};

}  // namespace tavro::store::testing
