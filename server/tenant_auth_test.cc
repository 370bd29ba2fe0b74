#include "server/tenant_auth.h"

#include <fstream>

#include <gtest/gtest.h>

#include "server/testing/server_process.h"

namespace tavro::server {
namespace {

const char* kA = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const char* kB = "7a2b3c4d-5e6f-4a7b-9c8d-1e2f3a4b5c6d";

class TenantAuthTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::fresh_dir("auth"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  config::SecretValue token_file(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    std::ofstream(path) << text;
    return config::SecretValue::file(path.string());
  }
  std::filesystem::path dir_;
};

TEST_F(TenantAuthTest, ATokenBindsOnlyItsOwnTenantsAndNoTenantOnlyWhenListed) {
  config::AuthConfig conf;
  conf.tokens["a"] = {token_file("a", "secret-a\n"), {kA}};
  conf.tokens["ops"] = {token_file("ops", "secret-ops"), {kA, kB, ""}};
  auto auth = TenantAuth::from_config(conf);
  ASSERT_TRUE(auth) << auth.error().display();
  const auto a = *parse_tenant_id(kA);
  const auto b = *parse_tenant_id(kB);
  using V = TenantAuth::Verdict;
  struct Case {
    const char* label;
    std::optional<std::string> header;
    std::optional<TenantId> tenant;
    V verdict;
  };
  for (const auto& c : std::vector<Case>{
           {"no header", std::nullopt, a, V::Unauthenticated},
           {"no header, no tenant", std::nullopt, std::nullopt, V::Unauthenticated},
           {"another scheme", "Basic secret-a", a, V::Unauthenticated},
           {"scheme alone", "Bearer ", a, V::Unauthenticated},
           {"unknown token", "Bearer secret-b", a, V::Unauthenticated},
           {"a token's prefix", "Bearer secret", a, V::Unauthenticated},
           {"own tenant", "Bearer secret-a", a, V::Allowed},
           {"scheme in any case", "bearer secret-a", a, V::Allowed},
           {"another tenant", "Bearer secret-a", b, V::Forbidden},
           {"no tenant, unlisted", "Bearer secret-a", std::nullopt, V::Forbidden},
           {"no tenant, listed", "Bearer secret-ops", std::nullopt, V::Allowed},
           {"a token of two tenants", "Bearer secret-ops", b, V::Allowed},
       }) {
    const std::string* header = c.header ? &*c.header : nullptr;
    EXPECT_EQ(auth->may_bind(header, c.tenant), c.verdict) << c.label;
  }
}

TEST_F(TenantAuthTest, RefusedEntriesNameTheirKey) {
  struct Case {
    const char* label;
    config::AuthTokenConfig entry;
    std::string text;
  };
  for (auto& c : std::vector<Case>{
           {"inline token",
            {config::SecretValue::inline_text("x"), {}},
            "server.auth.tokens.t.token must name a file"},
           {"no token", {std::nullopt, {}}, "server.auth.tokens.t.token must name a file"},
           {"empty file", {token_file("empty", "\n"), {}}, "server.auth.tokens.t.token: the token"},
           {"missing file",
            {config::SecretValue::file((dir_ / "none").string()), {}},
            "could not be read"},
           {"not a uuid", {token_file("t", "x"), {"acme"}}, "server.auth.tokens.t.tenants: "},
       }) {
    config::AuthConfig conf;
    conf.tokens["t"] = c.entry;
    auto auth = TenantAuth::from_config(conf);
    ASSERT_FALSE(auth) << c.label;
    EXPECT_NE(auth.error().display().find(c.text), std::string::npos)
        << c.label << ": " << auth.error().display();
  }
}

}  // namespace
}  // namespace tavro::server
