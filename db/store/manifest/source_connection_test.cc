#include "db/store/manifest/source_connection.h"

#include <gtest/gtest.h>

#include "db/store/manifest/manifest_error.h"
#include "tests/support/assert_ok.h"

namespace tavro::store {
namespace {

std::string refusal(std::string_view type, std::optional<std::string> options) {
  auto got = SourceConnection::deserialize(type, options);
  return got ? "<read>" : got.error().display();
}

TEST(SourceConnection, ReadsAndRefuses) {
  auto plain = SourceConnection::deserialize("\"mysql\"", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->first, SourceType::Mysql);
  EXPECT_TRUE(plain->second.options.empty());

  auto full = SourceConnection::deserialize(
      R"({"file":null})",
      R"({"url":"r2://b/x","format":{"csv":null},"cloud":{"account_id":"acc","kind":"r2","access_key_id":"k","secret_access_key":"s","bucket":"ignored"},"options":{"d":"1","d":"2"},"tenant_column":"t"})");
  ASSERT_OK(full);
  EXPECT_EQ(full->first, SourceType::File);
  EXPECT_EQ(full->second.format, SourceFormat::Csv);
  EXPECT_EQ(full->second.options.at("d"), "2");
  ASSERT_TRUE(full->second.cloud);
  const auto& r2 = std::get<config::R2Section>(full->second.cloud->value);
  EXPECT_EQ(r2.account_id, "acc");
  EXPECT_EQ(r2.secret_access_key->expose(), "s");
  EXPECT_FALSE(r2.allow_http);

  struct Case {
    const char* type;
    std::optional<std::string> options;
    const char* expected;
  };
  const Case cases[] = {
      {"\"file\"", std::string("{}"), "<read>"},
      {"\"file\"", std::string(R"({"cloud":null,"other":[1]})"), "<read>"},
      {"mysql", std::nullopt, nullptr},
      {"\"sqlite\"", std::nullopt,
       "Catalog error: Invalid source_type: unknown variant `sqlite`, expected one of `file`, "
       "`postgres`, `mysql`"},
      {"\"file\"", std::string(R"({"format":"JSON"})"),
       "Catalog error: Invalid options: unknown variant `JSON`, expected one of `parquet`, `csv`, "
       "`json`, "
       "`json_lines`, `avro`"},
      {"\"file\"", std::string(R"({"options":{"a":1}})"),
       "Catalog error: Invalid options: invalid type: integer `1`, expected a string"},
      {"\"file\"", std::string(R"({"url":"a","url":"b"})"),
       "Catalog error: Invalid options: duplicate field `url`"},
      {"\"file\"", std::string(R"(["u"])"),
       "Catalog error: Invalid options: invalid length 1, expected struct SourceConnection with 6 "
       "elements"},
      {"\"file\"", std::string(R"({"cloud":{"kind":"gs"}})"),
       "Catalog error: Invalid options: unknown variant `gs`, expected one of `s3`, `gcs`, "
       "`azure`, `r2`"},
      {"\"file\"", std::string(R"({"cloud":{"region":"x"}})"),
       "Catalog error: Invalid options: missing field `kind`"},
      {"\"file\"", std::string(R"({"cloud":{"kind":"s3","region":"a","region":"b"}})"),
       "Catalog error: Invalid options: duplicate field `region`"},
      {"\"file\"", std::string(R"({"cloud":{"kind":"s3","allow_http":null}})"),
       "Catalog error: Invalid options: invalid type: unit value, expected a boolean"},
      {"\"file\"", std::string(R"({"cloud":["s3","r"]})"),
       "Catalog error: Invalid options: invalid length 1, expected struct S3Config with 6 "
       "elements"},
      {"\"file\"", std::string(R"({"cloud":3})"),
       "Catalog error: Invalid options: invalid type: integer `3`, expected internally tagged enum "
       "CloudConfig"},
  };
  for (const auto& c : cases) {
    std::string got = refusal(c.type, c.options);
    if (c.expected == nullptr) {
      EXPECT_TRUE(got.starts_with("Catalog error: Invalid source_type: ")) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.type << " " << c.options.value_or("NULL");
    }
  }
}

// A damaged options text whose fault lies inside a secret string: the
// refusal keeps the position but never the secret's characters.
TEST(SourceConnection, SyntaxRefusalsDoNotQuoteSecrets) {
  const std::string secret = "wJalrXUtnFEMIK7MDENGbPxRfiCY";
  const std::string damaged[] = {
      R"({"cloud":{"kind":"s3","access_key_id":"k","secret_access_key":")" + secret,
      R"({"cloud":{"kind":"s3","access_key_id":"k","secret_access_key":")" + secret + "\n\"}}",
      R"({"cloud":{"kind":"s3","access_key_id":"k","secret_access_key":")" + secret + "\\q\"}}",
  };
  for (const auto& options : damaged) {
    std::string got = refusal("\"file\"", options);
    EXPECT_TRUE(got.starts_with("Catalog error: Invalid options: parse error at line ")) << got;
    EXPECT_EQ(got.find(secret.substr(0, 8)), std::string::npos) << got;
  }
}

TEST(ManifestIntegrityError, TextsAndKinds) {
  EXPECT_EQ(ManifestIntegrityError(ManifestIntegrityError::SidecarMissing{"docs"})
                .to_tavro_error()
                .display(),
            "Catalog error: manifest sidecar missing for table `docs`");
  EXPECT_EQ(
      ManifestIntegrityError(ManifestIntegrityError::IncompatibleManifestVersion{3, 2}).display(),
      "manifest format version 3 is incompatible with supported version 2; re-emit the artifact");
  auto json_error = ManifestIntegrityError(ManifestIntegrityError::SerialisationFailure{
      std::make_shared<JsonError>("missing field `x`")});
  EXPECT_EQ(json_error.display(), "manifest serialisation error: missing field `x`");
  EXPECT_EQ(json_error.to_tavro_error().kind(), TavroError::Kind::Json);
  storage::StorageError se = storage::StorageError::NotFound{"a/b", "gone"};
  auto storage_error = ManifestIntegrityError(ManifestIntegrityError::StorageFailure{se});
  EXPECT_EQ(storage_error.display(), "no object at 'a/b': gone");
  EXPECT_EQ(storage_error.to_tavro_error().display(), "Storage error: no object at 'a/b': gone");
}

TEST(ServerFacts, Current) {
  ServerFacts f = ServerFacts::current();
  EXPECT_EQ(f, ServerFacts::current());
  EXPECT_EQ(f.version, "0.54.0");
  EXPECT_EQ(f.source_engines, (std::vector<std::string>{"mysql", "postgres"}));
  EXPECT_EQ(f.storage_schemes,
            (std::vector<std::string>{"azure", "file", "gs", "memory", "r2", "s3"}));
  EXPECT_TRUE(f.handler_names.empty());
  EXPECT_TRUE(f.broker_kind.empty());
}

}  // namespace
}  // namespace tavro::store
