#include "db/audit/key_source.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "db/audit/record.h"
#include "tests/support/temp_dir.h"

namespace tavro::audit {
namespace {

constexpr std::string_view kPrefix =
    "audit master key not configured or invalid \u2014 set TAVRO_AUDIT_MASTER_KEY to 32 bytes of "
    "hex (64 hex chars): ";
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string detail_of(const AuditResult<MasterKey>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return "";
  EXPECT_TRUE(r.error().is<AuditError::MasterKeyUnavailable>());
  EXPECT_TRUE(r.error().display().starts_with(kPrefix));
  return r.error().as<AuditError::MasterKeyUnavailable>()->detail;
}

using ::tavro::testing::TempDir;

TEST(ParseHexKey32, AcceptsSurroundingSpaceAndEitherCase) {
  auto lower = parse_hex_key32(kHex);
  ASSERT_TRUE(lower);
  std::string upper = kHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(parse_hex_key32("  " + upper + "\r\n").value(), *lower);
  EXPECT_EQ(parse_hex_key32("\xe2\x80\x83" + kHex + "\t").value(), *lower);  // em space
  EXPECT_EQ(lower->expose()[31], 0x1f);
}

TEST(ParseHexKey32, RefusalsDescribeOnlyTheShapeOfTheText) {
  struct Case {
    std::string text;
    std::string detail;
  };
  const Case cases[] = {
      {std::string(63, 'a'), "not valid hex: Odd number of digits"},
      {std::string(65, 'a'), "not valid hex: Odd number of digits"},
      {std::string(62, 'a'), "expected 32 bytes (64 hex chars), got 31 bytes"},
      {std::string(66, 'a'), "expected 32 bytes (64 hex chars), got 33 bytes"},
      {"", "expected 32 bytes (64 hex chars), got 0 bytes"},
      {" \n ", "expected 32 bytes (64 hex chars), got 0 bytes"},
      {"g" + std::string(63, 'a'), "not valid hex: Invalid character 'g' at position 0"},
      {"ab'd", "not valid hex: Invalid character '\\'' at position 2"},
      {"a\x7f", "not valid hex: Invalid character '\\u{7f}' at position 1"},
      {"aa\xc3\xa9", "not valid hex: Invalid character '\xc3\x83' at position 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_of(parse_hex_key32(c.text)), c.detail) << c.text;
}

TEST(AuditKeySources, EnvironmentSource) {
  EXPECT_EQ(detail_of(EnvAuditKeySource(env_from_map({})).master_key()),
            "TAVRO_AUDIT_MASTER_KEY is not set");
  EXPECT_EQ(
      detail_of(
          EnvAuditKeySource(env_from_map({{"TAVRO_AUDIT_MASTER_KEY", "\xff\xfe"}})).master_key()),
      "TAVRO_AUDIT_MASTER_KEY is not set");
  EXPECT_EQ(detail_of(EnvAuditKeySource(env_from_map({{"TAVRO_AUDIT_MASTER_KEY", kHex.substr(2)}}))
                          .master_key()),
            "expected 32 bytes (64 hex chars), got 31 bytes");
  EXPECT_TRUE(
      EnvAuditKeySource(env_from_map({{"TAVRO_AUDIT_MASTER_KEY", kHex + "\n"}})).master_key());
}

TEST(AuditKeySources, FileSourceReadsAfreshAtEveryCall) {
  TempDir dir;
  auto path = dir.write("key", kHex + "\n");
  auto source = build_audit_key_source(
      config::SigningKeyConfig{config::SigningKeyConfig::File{path}}, env_from_map({}));
  auto first = source->master_key();
  ASSERT_TRUE(first);
  EXPECT_TRUE(ensure_master_key(*source));

  std::string other(64, 'f');
  dir.write("key", other);
  auto second = source->master_key();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);

  dir.write("key", "zz" + std::string(62, '0'));
  EXPECT_EQ(detail_of(source->master_key()), "not valid hex: Invalid character 'z' at position 0");

  auto missing = dir.path() / "missing";
  auto gone = FileAuditKeySource(missing).master_key();
  std::string detail = detail_of(gone);
  EXPECT_EQ(detail, "Configuration error: secret file `" + missing.string() +
                        "` could not be read: No such file or directory");
  EXPECT_FALSE(ensure_master_key(FileAuditKeySource(missing)));
}

TEST(AuditKeySources, TheKeyNeverShowsInTexts) {
  auto key = parse_hex_key32(kHex).value();
  EXPECT_EQ(key.debug(), "MasterKey(<redacted>)");
  TempDir dir;
  // A key file with one bad trailing character: the refusal names that
  // character and its position only.
  auto path = dir.write("key", kHex.substr(0, 62) + "0x");
  std::string detail = detail_of(FileAuditKeySource(path).master_key());
  EXPECT_EQ(detail, "not valid hex: Invalid character 'x' at position 63");
  EXPECT_EQ(detail.find(kHex.substr(0, 8)), std::string::npos);
  auto env_source = build_audit_key_source(config::SigningKeyConfig{},
                                           env_from_map({{"TAVRO_AUDIT_MASTER_KEY", kHex}}));
  EXPECT_EQ(env_source->debug(), "EnvAuditKeySource");
  EXPECT_TRUE(env_source->master_key());
}

}  // namespace
}  // namespace tavro::audit
