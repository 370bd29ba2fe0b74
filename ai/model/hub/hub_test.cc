// The model hub against a loopback fake: settings from configuration and
// environment, the cache layout byte for byte, the download's probes,
// redirects to a content host, statuses, stalls and short bodies, and the
// refusal of names that would leave the cache.

#include "ai/model/hub/hub.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ai/model/testing/fake_hub.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::model::hub {
namespace {

using testing::FakeHub;
using testing::hf;
using testing::HubFile;

struct HubFixture {
  tavro::testing::TempDir dir;
  std::shared_ptr<const HubCache> hub;

  explicit HubFixture(const std::string& endpoint, std::optional<std::string> token = std::nullopt,
                      std::uint64_t idle = 60) {
    config::ModelsConfig m;
    m.hub_cache_dir = dir.path();
    m.hub_endpoint = endpoint;
    m.hub_idle_timeout_secs = idle;
    if (token) m.hub_token = config::SecretValue::inline_text(*token);
    auto h = HubCache::from_config(m, config::env_from_map({}));
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().display());
    hub = *h;
  }
  fs::path repo_folder() const { return dir.path() / "hub" / "models--acme--encoder"; }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto rel = e.path().lexically_relative(root).generic_string();
    if (e.is_symlink()) rel += " -> " + fs::read_symlink(e.path()).generic_string();
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HubSettings, ResolveFromConfigurationThenEnvironment) {
  using Env = std::map<std::string, std::string>;
  auto root = [](config::ModelsConfig m, Env env) {
    auto r = hub_cache_root(m, config::env_from_map(std::move(env)));
    return r ? r->string() : r.error().display();
  };
  config::ModelsConfig none;
  config::ModelsConfig dir;
  dir.hub_cache_dir = "/data/models";
  EXPECT_EQ(root(dir, {{"HF_HUB_CACHE", "/a"}, {"HF_HOME", "/b"}}), "/data/models/hub");
  EXPECT_EQ(root(none, {{"HF_HUB_CACHE", "/a"}, {"HF_HOME", "/b"}}), "/a");
  EXPECT_EQ(root(none, {{"HF_HOME", "/b"}, {"HOME", "/home/u"}}), "/b/hub");
  EXPECT_EQ(root(none, {{"HF_HOME", "   "}, {"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/x"}}),
            "/home/u/.cache/huggingface/hub");

  tavro::testing::TempDir t;
  auto token = [&](config::ModelsConfig m, Env env) {
    auto r = hub_token(m, config::env_from_map(std::move(env)));
    if (!r) return r.error().display();
    return r->value_or("<none>");
  };
  t.write("home/token", "from-home-file\n");
  t.write("blank", " \n\t");
  auto home = (t.path() / "home").string();
  EXPECT_EQ(token(none, {{"HF_HOME", home}}), "from-home-file");
  EXPECT_EQ(token(none, {{"HF_HOME", home}, {"HF_TOKEN_PATH", (t.path() / "missing").string()}}),
            "<none>");
  EXPECT_EQ(token(none, {{"HF_TOKEN_PATH", (t.path() / "blank").string()}}), "<none>");
  EXPECT_EQ(token(none, {{"HF_TOKEN", " env "}, {"HUGGING_FACE_HUB_TOKEN", "second"}}), "env");
  config::ModelsConfig configured;
  configured.hub_token = config::SecretValue::inline_text("cfg");
  EXPECT_EQ(token(configured, {{"HF_TOKEN", "env"}}), "cfg");

  auto offline = [](std::optional<bool> cfg, Env env) {
    config::ModelsConfig m;
    m.offline = cfg;
    return hub_offline(m, config::env_from_map(std::move(env)));
  };
  EXPECT_FALSE(offline(std::nullopt, {{"HF_HUB_OFFLINE", "0"}, {"TRANSFORMERS_OFFLINE", "1"}}));
  EXPECT_TRUE(offline(std::nullopt, {{"TRANSFORMERS_OFFLINE", "  YES  "}}));
  EXPECT_TRUE(offline(std::nullopt, {{"HF_HUB_OFFLINE", "TRUE"}}));
  EXPECT_FALSE(offline(std::nullopt, {{"HF_HUB_OFFLINE", "y"}}));
  EXPECT_FALSE(offline(false, {{"HF_HUB_OFFLINE", "1"}}));
  EXPECT_TRUE(offline(true, {}));

  EXPECT_EQ(hub_endpoint(none, config::env_from_map({{"HF_ENDPOINT", "  "}})), std::nullopt);
  config::ModelsConfig slashes;
  slashes.hub_endpoint = "http://mirror.test//";
  slashes.hub_cache_dir = t.path();
  auto h = HubCache::from_config(slashes, config::env_from_map({}));
  ASSERT_OK(h);
  EXPECT_EQ((*h)->endpoint(), "http://mirror.test");
  EXPECT_EQ((*h)->idle_timeout(), std::chrono::seconds(60));

  EXPECT_FALSE(HubCache::build_client("a\nb", "", std::chrono::seconds(1), 0).has_value());
  EXPECT_EQ(HubCache::build_client("a\nb", "", std::chrono::seconds(1), 0).error().display(),
            "Configuration error: the Hugging Face Hub token is not a valid header: failed to "
            "parse header value");
  EXPECT_TRUE(HubCache::build_client("caf\xc3\xa9", "", std::chrono::seconds(1), 0).has_value());
}

TEST(HubDownload, WritesTheCacheLayoutAndServesItWithoutRequests) {
  FakeHub fake;
  fake.files["config.json"] = hf(R"({"model_type":"bert"})", "e1");
  fake.files["1_Pooling/config.json"] = hf(R"({"pooling_mode_cls_token":true})", "e2");
  HubFixture fx(fake.endpoint());
  auto repo = HubRepo::model(*fx.hub, "acme/encoder");
  ASSERT_OK(repo);
  auto cfg = repo->get("config.json");
  ASSERT_OK(cfg);
  ASSERT_TRUE(cfg->has_value());
  auto pool = repo->get("1_Pooling/config.json");
  ASSERT_OK(pool);
  EXPECT_EQ(**cfg, fx.repo_folder() / "snapshots/c0ffee/config.json");
  EXPECT_EQ(tree(fx.repo_folder()),
            (std::vector<std::string>{"blobs", "blobs/e1", "blobs/e2", "refs", "refs/main",
                                      "snapshots", "snapshots/c0ffee", "snapshots/c0ffee/1_Pooling",
                                      "snapshots/c0ffee/1_Pooling/config.json -> ../../../blobs/e2",
                                      "snapshots/c0ffee/config.json -> ../../blobs/e1"}));
  EXPECT_EQ(read(fx.repo_folder() / "refs/main"), "c0ffee");
  EXPECT_EQ(read(**cfg), R"({"model_type":"bert"})");
  // Every request carried the user agent.
  for (const auto& r : fake.hub_server().requests()) {
    EXPECT_TRUE(r.headers.at("user-agent").starts_with("tavro/")) << r.target;
    EXPECT_FALSE(r.headers.contains("authorization"));
  }

  // A hit asks nothing, even if the hub moved on.
  fake.hub_server().clear_requests();
  fake.commit = "beef";
  auto again = repo->get("config.json");
  ASSERT_OK(again);
  EXPECT_EQ(**again, **cfg);
  EXPECT_TRUE(fake.hub_server().requests().empty());

  // A ref written with a line break misses; the download rewrites it.
  std::ofstream(fx.repo_folder() / "refs/main") << "beef\n";
  ASSERT_OK(repo->get("config.json"));
  EXPECT_EQ(read(fx.repo_folder() / "refs/main"), "beef");
  EXPECT_FALSE(fake.hub_server().requests().empty());

  // A 404 to the probe: none, nothing written.
  auto missing = repo->get("tokenizer.json");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(fx.repo_folder() / "snapshots/beef/tokenizer.json"));
}

TEST(HubDownload, TokenGoesToTheHubButNeverToTheContentHost) {
  FakeHub fake(/*redirect=*/true);
  fake.files["model.safetensors"] = hf(std::string(1000, 'w'), "big");
  HubFixture fx(fake.endpoint(), "s3cret");
  auto repo = HubRepo::model(*fx.hub, "acme/encoder");
  ASSERT_OK(repo);
  auto path = repo->get("model.safetensors");
  ASSERT_OK(path);
  ASSERT_TRUE(path->has_value());
  EXPECT_EQ(read(**path), std::string(1000, 'w'));
  auto hub_requests = fake.hub_server().requests();
  ASSERT_FALSE(hub_requests.empty());
  for (const auto& r : hub_requests) EXPECT_EQ(r.headers.at("authorization"), "Bearer s3cret");
  auto content_requests = fake.content_server().requests();
  ASSERT_EQ(content_requests.size(), 2u);  // the ranged size answer and the transfer
  for (const auto& r : content_requests) {
    EXPECT_FALSE(r.headers.contains("authorization")) << r.target;
  }
}

TEST(HubDownload, FailuresAreTheRightKindAndLeaveNoPartialFile) {
  struct Case {
    std::string what;
    HubFile file;
    std::string expect;
    TavroError::Kind kind;
  };
  const std::string body = "0123456789";
  const std::vector<Case> cases = {
      {"probe 401 without commit",
       hf(body, "e",
          [](auto& f) {
            f.probe_status = 401;
            f.probe_headers = false;
          }),
       "the Hub's answer carries no `x-repo-commit` header", TavroError::Kind::Model},
      {"size answer 429", hf(body, "e", [](auto& f) { f.probe_status = 429; }),
       "unavailable: hf://acme/encoder/f.bin: the Hub answered 429 Too Many Requests",
       TavroError::Kind::Unavailable},
      {"size answer 503", hf(body, "e", [](auto& f) { f.probe_status = 503; }),
       "the Hub answered 503 Service Unavailable", TavroError::Kind::Unavailable},
      {"size answer 403", hf(body, "e", [](auto& f) { f.probe_status = 403; }),
       "Model error: acme/encoder: f.bin: the Hub answered 403 Forbidden", TavroError::Kind::Model},
      {"transfer 404", hf(body, "e", [](auto& f) { f.transfer_status = 404; }),
       "f.bin: the Hub answered 404 Not Found", TavroError::Kind::Model},
      {"short body", hf(body, "e", [](auto& f) { f.short_body = 5; }),
       "the transfer ended after 5 of 10 bytes", TavroError::Kind::Unavailable},
      {"body past the size", hf(body, "e", [](auto& f) { f.extra_body = "more"; }),
       "the transfer ran past the 10 bytes the Hub announced", TavroError::Kind::Unavailable},
      {"stalled", hf(body, "e", [](auto& f) { f.stall_after = 4; }),
       "unavailable: hf://acme/encoder/f.bin: no progress for 1s (`[models] "
       "hub_idle_timeout_secs`): the transfer stalled",
       TavroError::Kind::Unavailable},
      {"etag naming a path", hf(body, "../x"), "`etag` header is not a single path component",
       TavroError::Kind::Model},
  };
  for (const auto& c : cases) {
    FakeHub fake;
    fake.files["f.bin"] = c.file;
    HubFixture fx(fake.endpoint(), std::nullopt, 1);
    auto repo = HubRepo::model(*fx.hub, "acme/encoder");
    ASSERT_OK(repo);
    auto r = repo->get("f.bin");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().display();
    EXPECT_NE(r.error().display().find(c.expect), std::string::npos)
        << c.what << ": " << r.error().display();
    for (const auto& entry : tree(fx.repo_folder())) {
      EXPECT_FALSE(entry.starts_with("blobs/")) << c.what << ": " << entry;
      EXPECT_FALSE(entry.starts_with("snapshots/")) << c.what << ": " << entry;
    }
  }
}

TEST(HubDownload, RefusesNamesThatWouldLeaveTheCache) {
  FakeHub fake;
  fake.files["ok.json"] = hf("{}", "e");
  HubFixture fx(fake.endpoint());
  for (const auto* id : {"../x", "acme/..", "acme", "a/b/c", "acme/en coder", "/etc"}) {
    EXPECT_FALSE(HubRepo::model(*fx.hub, id).has_value()) << id;
  }
  auto repo = HubRepo::model(*fx.hub, "acme/encoder");
  ASSERT_OK(repo);
  for (const auto* file : {"../../p.safetensors", "/etc/x.safetensors", "a/../../b", "a//b", ""}) {
    auto r = repo->get(file);
    ASSERT_FALSE(r.has_value()) << file;
    EXPECT_EQ(r.error().kind(), TavroError::Kind::Model) << file;
  }
  EXPECT_TRUE(fake.hub_server().requests().empty());
  EXPECT_FALSE(fs::exists(fx.dir.path() / "p.safetensors"));
  EXPECT_FALSE(fs::exists(fx.dir.path() / "hub"));

  // A commit header that names a path is refused too.
  fake.commit = "../../escape";
  auto r = repo->get("ok.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("`x-repo-commit` header is not a single path component"),
            std::string::npos);
}

TEST(HubDownload, ListingAndRelativeRedirects) {
  FakeHub fake;
  fake.files["config.json"] = hf("{}", "e");
  fake.files["model-00001-of-00002.safetensors"] = hf("x", "s1");
  HubFixture fx(fake.endpoint());
  auto repo = HubRepo::model(*fx.hub, "acme/encoder");
  ASSERT_OK(repo);
  EXPECT_EQ(repo->list_files(),
            (std::vector<std::string>{"config.json", "model-00001-of-00002.safetensors"}));
  fake.listing_body = R"({"siblings":[["a.json"],{"rfilename":"b.json","size":3}],"id":"x"})";
  EXPECT_EQ(repo->list_files(), (std::vector<std::string>{"a.json", "b.json"}));
  fake.listing_body = R"({"siblings":[[]]})";
  EXPECT_EQ(repo->list_files(), std::nullopt);
  fake.listing_status = 500;
  EXPECT_EQ(repo->list_files(), std::nullopt);

  FakeHub hops;
  hops.files["config.json"] = hf("{}", "e");
  hops.relative_hops = 10;
  HubFixture fx2(hops.endpoint());
  auto r2 = HubRepo::model(*fx2.hub, "acme/encoder");
  ASSERT_OK(r2);
  EXPECT_OK(r2->get("config.json"));

  FakeHub too_many;
  too_many.files["config.json"] = hf("{}", "e");
  too_many.relative_hops = 11;
  HubFixture fx3(too_many.endpoint());
  auto r3 = HubRepo::model(*fx3.hub, "acme/encoder");
  ASSERT_OK(r3);
  auto bad = r3->get("config.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("more than 10 relative redirects"), std::string::npos)
      << bad.error().display();
}

TEST(HubDownload, ConcurrentFetchesOfOneFileAgree) {
  FakeHub fake;
  fake.files["model.safetensors"] = hf(std::string(200000, 'z'), "etag1");
  HubFixture fx(fake.endpoint());
  auto repo = HubRepo::model(*fx.hub, "acme/encoder");
  ASSERT_OK(repo);
  std::vector<std::thread> threads;
  std::vector<Result<std::optional<fs::path>>> results(4, std::optional<fs::path>());
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { results[i] = repo->download("model.safetensors"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_OK(r);
    EXPECT_EQ(read(**r).size(), 200000u);
  }
  EXPECT_EQ(tree(fx.repo_folder() / "blobs"), (std::vector<std::string>{"etag1"}));
}

TEST(HubCacheOpen, SweepsPartialFilesOfAbandonedTransfers) {
  tavro::testing::TempDir dir;
  auto blobs = dir.path() / "hub/models--acme--encoder/blobs";
  auto old_part = dir.write("hub/models--acme--encoder/blobs/e.0123.part", "old");
  auto fresh_part = dir.write("hub/models--acme--encoder/blobs/f.4567.part", "new");
  auto blob = dir.write("hub/models--acme--encoder/blobs/e", "keep");
  fs::last_write_time(old_part, fs::file_time_type::clock::now() - std::chrono::hours(3));
  config::ModelsConfig m;
  m.hub_cache_dir = dir.path();
  auto hub = HubCache::from_config(m, config::env_from_map({}));
  ASSERT_OK(hub);
  EXPECT_FALSE(fs::exists(old_part));
  EXPECT_TRUE(fs::exists(fresh_part));
  EXPECT_TRUE(fs::exists(blob));
}

}  // namespace
}  // namespace tavro::model::hub
