#include "server/startup_checks.h"

#include <fstream>

#include <gtest/gtest.h>

#include "server/testing/server_process.h"

namespace tavro::server {
namespace {

TEST(AuditMasterKeyCheck, Cases) {
  const std::string hex64(64, 'a');
  auto dir = testing::fresh_dir("key");
  auto write = [&](const std::string& name, const std::string& text) {
    auto p = dir / name;
    std::ofstream(p) << text;
    return p;
  };
  struct Case {
    std::optional<std::filesystem::path> file;  // else the environment
    std::optional<std::string> env;
    std::string error;  // empty: accepted
  };
  const std::string prefix = "audit master key not configured or invalid \u2014 ";
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "  " + hex64 + "\n", ""},
      {std::nullopt, "   ", ""},
      {std::nullopt, hex64.substr(0, 63),
       prefix + "set TAVRO_AUDIT_MASTER_KEY to 32 bytes of hex (64 hex chars): not valid hex"},
      {std::nullopt, hex64.substr(0, 62),
       prefix + "set TAVRO_AUDIT_MASTER_KEY to 32 bytes of hex (64 hex chars): got 62 characters"},
      {std::nullopt, hex64.substr(0, 63) + "g",
       prefix + "set TAVRO_AUDIT_MASTER_KEY to 32 bytes of hex (64 hex chars): not valid hex"},
      {dir / "missing", std::nullopt, ""},
      {write("good", hex64), std::nullopt, ""},
      {write("empty", " \n"), std::nullopt, ""},
      {write("short", hex64.substr(0, 62)), std::nullopt,
       prefix + "the file at `" + (dir / "short").string() +
           "` must contain 32 bytes of hex (64 hex chars): got 62 characters"},
  };
  for (const auto& c : cases) {
    config::TavroConfig cfg = config::TavroConfig::defaults({});
    if (c.file) cfg.signing_key.value = config::SigningKeyConfig::File{*c.file};
    std::map<std::string, std::string> env;
    if (c.env) env["TAVRO_AUDIT_MASTER_KEY"] = *c.env;
    auto r = check_audit_master_key(cfg, config::env_from_map(env));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  // A directory cannot be read as a key file.
  config::TavroConfig cfg = config::TavroConfig::defaults({});
  cfg.signing_key.value = config::SigningKeyConfig::File{dir};
  auto r = check_audit_master_key(cfg, config::env_from_map({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("audit master key file `" + dir.string() +
                                              "` could not be read: "))
      << r.error().display();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavro::server
