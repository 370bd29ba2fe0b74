// The model file resolver: local directories confined to the model root,
// hub repositories through the fake hub (single files, shards, GGUF,
// listing failures), the offline and remote refusals, and fine-tuned
// lineages that loop.

#include "ai/model/resolver.h"

#include <gtest/gtest.h>

#include "ai/model/safetensors.h"
#include "ai/model/testing/fake_hub.h"
#include "db/catalog/testing/catalog_test_support.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::model {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::hf;

std::string tiny_safetensors() {
  tavro::testing::TempDir dir;
  std::vector<std::uint8_t> bytes(16, 1);
  std::vector<SafetensorsEntry> e{{"w", SafetensorsDtype::F32, {4}, bytes}};
  auto p = dir.path() / "w.safetensors";
  EXPECT_TRUE(write_safetensors(p, e).has_value());
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string message_of(const TavroError& e) {
  const auto* m = e.as<TavroError::Model>();
  return m != nullptr ? m->message : e.display();
}

TEST(Resolver, LocalDirectoriesOnlyUnderTheModelRoot) {
  tavro::testing::TempDir root;
  tavro::testing::TempDir outside;
  root.write("enc/config.json", "{}");
  root.write("enc/model.safetensors", tiny_safetensors());
  outside.write("secret/config.json", "{}");
  outside.write("secret/model.safetensors", tiny_safetensors());
  fs::create_directory_symlink(outside.path() / "secret", root.path() / "link");

  ResolverContext ctx;
  ctx.local_model_root = root.path();
  auto ok = resolve_model_files(ctx, ModelSource::local((root.path() / "enc").string()),
                                ModelTask::TextEmbedding);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->weights.at(0), root.path() / "enc/model.safetensors");
  EXPECT_OK(resolve_model_files(ctx, ModelSource::parse("./enc"), ModelTask::TextEmbedding));

  // Outside the root: one refusal, whether or not the directory exists.
  const std::string refusal = "local model directories must lie under `[models] local_model_root`";
  for (const auto& p : {(outside.path() / "secret").string(), (outside.path() / "nope").string(),
                        std::string("../") + outside.path().filename().string() + "/secret",
                        (root.path() / "link").string(), std::string("/etc")}) {
    auto r = resolve_model_files(ctx, ModelSource::local(p), ModelTask::TextEmbedding);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(message_of(r.error()), refusal) << p;
  }
  ctx.local_model_root.reset();
  auto unset = resolve_model_files(ctx, ModelSource::local((root.path() / "enc").string()),
                                   ModelTask::TextEmbedding);
  ASSERT_FALSE(unset);
  EXPECT_NE(message_of(unset.error()).find("`[models] local_model_root` is unset"),
            std::string::npos);
}

struct HubSession {
  tavro::testing::TempDir dir;
  std::shared_ptr<const hub::HubCache> hub;
  ResolverContext ctx;
  HubSession(const std::string& endpoint, bool offline = false) {
    config::ModelsConfig m;
    m.hub_cache_dir = dir.path();
    m.hub_endpoint = endpoint;
    m.offline = offline;
    hub = *hub::HubCache::from_config(m, config::env_from_map({}));
    ctx.hub = hub.get();
  }
};

TEST(Resolver, HubRepositories) {
  FakeHub fake;
  fake.files["config.json"] = hf(R"({"model_type":"bert"})", "c");
  fake.files["model.safetensors"] = hf(tiny_safetensors(), "w");
  fake.files["tokenizer.json"] = hf("{}", "t");
  fake.files["preprocessor_config.json"] = hf("{oops", "p");
  HubSession s(fake.endpoint());
  auto r = resolve_model_files(s.ctx, ModelSource::parse("acme/encoder"), ModelTask::TextEmbedding);
  ASSERT_OK(r);
  EXPECT_EQ(r->model_id, "acme/encoder");
  EXPECT_EQ(r->weights.size(), 1u);
  EXPECT_EQ(r->tokenizer.kind, TokenizerFile::Kind::TokenizerJson);
  EXPECT_FALSE(r->preprocessor_config.has_value());
  EXPECT_EQ(r->residency_bytes, fs::file_size(r->weights[0]));
  EXPECT_TRUE(r->config_path.string().find("snapshots/c0ffee") != std::string::npos);

  // Shards, in listing order, once the single names are found absent.
  FakeHub shards;
  shards.files["config.json"] = hf("{}", "c");
  shards.files["model-00001-of-00002.safetensors"] = hf(tiny_safetensors(), "s1");
  shards.files["model-00002-of-00002.safetensors"] = hf(tiny_safetensors(), "s2");
  HubSession s2(shards.endpoint());
  auto r2 = resolve_model_files(s2.ctx, ModelSource::parse("acme/encoder"), ModelTask::Ner);
  ASSERT_OK(r2);
  ASSERT_EQ(r2->weights.size(), 2u);
  EXPECT_EQ(r2->weights[1].filename(), "model-00002-of-00002.safetensors");

  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    std::optional<int> listing_status;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"gguf only, no listing",
       {{"config.json", "{}"}, {"model.gguf", "x"}},
       500,
       "No safetensors weights found"},
      {"stray gguf",
       {{"config.json", "{}"}, {"model-q4.gguf", "x"}},
       std::nullopt,
       "Found GGUF file(s) model-q4.gguf but no 'model.gguf'"},
      {"no config",
       {{"model.safetensors", "x"}},
       std::nullopt,
       "Failed to download config: the repo holds none of [\"config.json\", "
       "\"open_clip_config.json\"]"},
      {"nothing",
       {{"config.json", "{}"}, {"README.md", ""}},
       std::nullopt,
       "No safetensors weights found"},
      {"pooling not json",
       {{"config.json", "{}"}, {"1_Pooling/config.json", "{"}},
       std::nullopt,
       "1_Pooling/config.json is present but unparseable"},
  };
  for (const auto& c : cases) {
    FakeHub f;
    for (const auto& [name, body] : c.files)
      f.files[name] = hf(body, "e" + std::to_string(body.size()) + std::to_string(name.size()));
    f.listing_status = c.listing_status;
    HubSession hs(f.endpoint());
    auto res =
        resolve_model_files(hs.ctx, ModelSource::parse("acme/encoder"), ModelTask::TextEmbedding);
    ASSERT_FALSE(res) << c.what;
    EXPECT_NE(message_of(res.error()).find(c.expect), std::string::npos)
        << c.what << ": " << res.error().display();
  }

  HubSession offline(fake.endpoint(), true);
  auto off = resolve_model_files(offline.ctx, ModelSource::parse("acme/encoder"), ModelTask::Ner);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().display(),
            "Model error: acme/encoder: offline: `acme/encoder` was never resolved online on this "
            "catalog");
  auto remote = resolve_model_files(s.ctx, ModelSource::remote("e5"), ModelTask::TextEmbedding);
  ASSERT_FALSE(remote);
  EXPECT_EQ(
      remote.error().display(),
      "Model error: remote:e5: a remote model is served by its endpoint; it has no local files "
      "to resolve");
}

TEST(Resolver, FineTunedLineageThatLoopsIsRefused) {
  catalog::testing::CatalogPlace place(catalog::testing::Backend::Sqlite);
  auto cat = place.open_migrated();
  auto add = [&](const std::string& name, const std::string& base) {
    using V = catalog::CatalogValue;
    catalog::CatalogArgs p;
    p.push(V::text("file:///tmp/" + name));
    catalog::testing::exec(cat,
                           "INSERT INTO model_artifacts (prefix, state, created_at) VALUES ($1, "
                           "'published', '2024-01-02T03:04:05.000000Z')",
                           p);
    catalog::CatalogArgs a;
    a.push(V::text(name));
    a.push(V::text(R"({"base_model_id":")" + base + R"("})"));
    a.push(V::text("file:///tmp/" + name));
    catalog::testing::exec(
        cat,
        "INSERT INTO models (model_id, name, model_type, task, backend, version, status, metadata, "
        "artifact_prefix, external_location, created_at, updated_at) VALUES ($1, $1, 'fine-tuned', "
        "'text_embedding', 'candle', 1, 'registered', $2, $3, NULL, '2024-01-02T03:04:05.000000Z', "
        "'2024-01-02T03:04:05.000000Z')",
        a);
  };
  add("tavro:fine-tuned:a", "tavro:fine-tuned:b");
  add("tavro:fine-tuned:b", "tavro:fine-tuned:a");
  add("tavro:fine-tuned:self", "tavro:fine-tuned:self");
  catalog::TenantCatalog tc(cat, db::TenantBinding::make());
  ResolverContext ctx;
  ctx.catalog = &tc;
  for (const auto* id : {"tavro:fine-tuned:a", "tavro:fine-tuned:self"}) {
    auto r = resolve_model_files(ctx, ModelSource::parse(id), ModelTask::TextEmbedding);
    ASSERT_FALSE(r) << id;
    EXPECT_NE(message_of(r.error()).find("the base_model_id records form a cycle"),
              std::string::npos)
        << r.error().display();
  }
  // A long chain ends at the depth bound.
  for (int i = 0; i < 12; ++i) {
    add("tavro:fine-tuned:c" + std::to_string(i), "tavro:fine-tuned:c" + std::to_string(i + 1));
  }
  auto deep = resolve_model_files(ctx, ModelSource::parse("tavro:fine-tuned:c0"), ModelTask::Ner);
  ASSERT_FALSE(deep);
  EXPECT_NE(message_of(deep.error()).find("more than 8 base models deep"), std::string::npos)
      << deep.error().display();
  cat.close();
}

}  // namespace
}  // namespace tavro::model
