// The catalog step of model resolution: which requested names are the
// catalog's, and every state of a fine-tuned row that would otherwise serve
// the unadapted base model refused with its own message.

#include <gtest/gtest.h>

#include <filesystem>

#include "db/catalog/testing/catalog_test_support.h"
#include "db/store/artifact/fine_tuned_resolution.h"
#include "tests/support/unique_name.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;
using catalog::testing::Backend;

class FineTunedResolutionTest : public ::testing::TestWithParam<Backend> {
 protected:
  FineTunedResolutionTest() : place_(GetParam()) {}
  void SetUp() override { catalog_.emplace(place_.open_migrated()); }
  void TearDown() override { catalog_->close(); }

  void model(const std::string& name, const std::string& type, const std::string& metadata,
             std::optional<std::string> prefix, std::optional<std::string> external) {
    using V = catalog::CatalogValue;
    if (prefix) {
      catalog::CatalogArgs p;
      p.push(V::text(*prefix));
      catalog::testing::exec(*catalog_,
                             "INSERT INTO model_artifacts (prefix, state, created_at) VALUES ($1, "
                             "'published', '2024-01-02T03:04:05.000000Z')",
                             p);
    }
    catalog::CatalogArgs a;
    a.push(V::text(name));
    a.push(V::text(type));
    a.push(V::text(metadata));
    a.push(prefix ? V::text(*prefix) : V::null(catalog::CatalogNullKind::Text));
    a.push(external ? V::text(*external) : V::null(catalog::CatalogNullKind::Text));
    catalog::testing::exec(
        *catalog_,
        "INSERT INTO models (model_id, name, model_type, task, backend, version, status, metadata, "
        "artifact_prefix, external_location, created_at, updated_at) VALUES ($1, $1, $2, "
        "'text_embedding', 'candle', 1, 'registered', $3, $4, $5, '2024-01-02T03:04:05.000000Z', "
        "'2024-01-02T03:04:05.000000Z')",
        a);
  }
  catalog::TenantCatalog tc() const {
    return catalog::TenantCatalog(*catalog_, db::TenantBinding::make());
  }

  catalog::testing::CatalogPlace place_;
  std::optional<catalog::Catalog> catalog_;
};

// What classification and, for a fine-tuned row, the location step answer.
std::string outcome(const catalog::TenantCatalog& tc, const std::string& reference) {
  auto c = classify_catalog_model(tc, reference);
  if (!c) return c.error().display();
  if (std::holds_alternative<CatalogModelClass::NotHandled>(c->value)) return "not handled";
  if (auto* d = std::get_if<CatalogModelClass::RegisteredDirectory>(&c->value))
    return "directory " + d->directory;
  const auto& ft = std::get<CatalogModelClass::FineTuned>(c->value);
  auto loc = fine_tuned_adapter_location(ft.row, reference, ft.base_model_id);
  if (!loc) return "fine-tuned on " + ft.base_model_id + ": " + loc.error().display();
  return "fine-tuned on " + ft.base_model_id + " at " + loc->text();
}

TEST_P(FineTunedResolutionTest, ClassifiesNamesAndRefusesEveryUnadaptedServe) {
  const fs::path dir = fs::temp_directory_path() / tavro::testing::unique_name("registered-");
  fs::create_directories(dir);
  const std::string based = R"({"base_model_id":"hub/base","config_json":null})";
  model("tavro:fine-tuned:typed", "embedding", "{}", std::nullopt, std::nullopt);
  model("tavro:fine-tuned:nobase", "fine-tuned", "{}", "s3://b/models/_global/j/w/1", std::nullopt);
  model("ft-ok", "fine-tuned", based, "s3://b/models/_global/j/w/2", std::nullopt);
  model("ft-noloc", "fine-tuned", based, std::nullopt, std::nullopt);
  model("ft-badloc", "fine-tuned", based, std::nullopt, "bogus://x");
  model("on-disk", "embedding", "{}", std::nullopt, dir.string());
  model("off-disk", "embedding", "{}", std::nullopt, (dir / "gone").string());
  model("plain", "embedding", "{}", std::nullopt, std::nullopt);

  struct Case {
    std::string reference;
    std::string want;  // the whole answer, or the start of an error's text
  };
  const Case cases[] = {
      {"hub/model", "not handled"},
      {"tavro:fine-tuned:x", "model `tavro:fine-tuned:x` not found"},
      {"tavro:fine-tuned:typed",
       "Model error: tavro:fine-tuned:typed: 'tavro:fine-tuned:typed' carries the reserved "
       "fine-tuned-output prefix 'tavro:fine-tuned:' but its catalog row is typed 'embedding', not "
       "'fine-tuned'"},
      {"tavro:fine-tuned:nobase",
       "Model error: tavro:fine-tuned:nobase: fine-tuned model 'tavro:fine-tuned:nobase' has no "
       "base_model_id recorded in the catalog"},
      {"ft-ok", "fine-tuned on hub/base at s3://b/models/_global/j/w/2"},
      {"ft-noloc",
       "fine-tuned on hub/base: Model error: ft-noloc: fine-tuned model 'ft-noloc' has no location "
       "recorded in the catalog — its adapter bundle was never attached; refusing to silently "
       "serve the unadapted base model 'hub/base'"},
      {"ft-badloc",
       "fine-tuned on hub/base: Model error: ft-badloc: fine-tuned model 'ft-badloc' location "
       "'bogus://x' is not a valid storage URL: "},
      {"on-disk", "directory " + dir.string()},
      {"off-disk", "not handled"},
      {"plain", "not handled"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(tc(), c.reference);
    EXPECT_TRUE(got.starts_with(c.want))
        << c.reference << "\n got: " << got << "\nwant: " << c.want;
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Catalogs, FineTunedResolutionTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace tavro::store
