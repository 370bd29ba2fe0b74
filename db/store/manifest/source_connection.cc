#include "db/store/manifest/source_connection.h"

#include <array>

namespace tavro::store {

using json::Context;
using json::Field;
using json::Read;
using json::refuse;
using json::Value;

namespace {

constexpr std::array<std::string_view, 4> kCloudKinds = {"s3", "gcs", "azure", "r2"};
constexpr std::array<std::string_view, 3> kSourceTypes = {"file", "postgres", "mysql"};
constexpr std::array<std::string_view, 5> kFormats = {"parquet", "csv", "json", "json_lines",
                                                      "avro"};

auto secret_reader() {
  return [](const Value& v) -> Read<config::SecretString> {
    auto text = json::read_text(v);
    if (!text) return refuse(std::move(text.error()));
    return config::SecretString(std::move(*text));
  };
}

// allow_http: a boolean; absent reads as false, null is refused.
Field allow_http_field(bool& target) {
  return Field{"allow_http", false, true, [&target](const Value& v) -> json::Done {
                 auto b = json::read_bool(v);
                 if (!b) return refuse(std::move(b.error()));
                 target = *b;
                 return {};
               }};
}

}  // namespace

Read<config::CloudSection> read_cloud_config(const Value& value) {
  static constexpr json::TaggedShape kShape{"kind", "internally tagged enum CloudConfig",
                                            kCloudKinds, false};
  auto tagged = json::read_tagged(value, kShape);
  if (!tagged) return refuse(std::move(tagged.error()));
  json::Done done;
  switch (tagged->variant) {
    case 0: {
      config::S3Section s;
      Field f[] = {json::optional_field("region", s.region, json::read_text),
                   json::optional_field("endpoint", s.endpoint, json::read_text),
                   json::optional_field("access_key_id", s.access_key_id, json::read_text),
                   json::optional_field("secret_access_key", s.secret_access_key, secret_reader()),
                   json::optional_field("session_token", s.session_token, secret_reader()),
                   allow_http_field(s.allow_http)};
      done = json::read_fields(tagged->body(), f, "struct S3Config with 6 elements",
                               Context::Buffered);
      if (!done) return refuse(std::move(done.error()));
      return config::CloudSection{std::move(s)};
    }
    case 1: {
      config::GcsSection s;
      Field f[] = {
          json::optional_field("service_account_json", s.service_account_json, secret_reader()),
          json::optional_field("service_account_path", s.service_account_path, json::read_text)};
      done = json::read_fields(tagged->body(), f, "struct GcsConfig with 2 elements",
                               Context::Buffered);
      if (!done) return refuse(std::move(done.error()));
      return config::CloudSection{std::move(s)};
    }
    case 2: {
      config::AzureSection s;
      Field f[] = {json::optional_field("account_name", s.account_name, json::read_text),
                   json::optional_field("account_key", s.account_key, secret_reader()),
                   json::optional_field("sas_token", s.sas_token, secret_reader()),
                   json::optional_field("tenant_id", s.tenant_id, json::read_text),
                   json::optional_field("client_id", s.client_id, json::read_text),
                   json::optional_field("client_secret", s.client_secret, secret_reader())};
      done = json::read_fields(tagged->body(), f, "struct AzureConfig with 6 elements",
                               Context::Buffered);
      if (!done) return refuse(std::move(done.error()));
      return config::CloudSection{std::move(s)};
    }
    default: {
      config::R2Section s;
      Field f[] = {json::optional_field("account_id", s.account_id, json::read_text),
                   json::optional_field("endpoint", s.endpoint, json::read_text),
                   json::optional_field("access_key_id", s.access_key_id, json::read_text),
                   json::optional_field("secret_access_key", s.secret_access_key, secret_reader()),
                   allow_http_field(s.allow_http)};
      done = json::read_fields(tagged->body(), f, "struct R2Config with 5 elements",
                               Context::Buffered);
      if (!done) return refuse(std::move(done.error()));
      return config::CloudSection{std::move(s)};
    }
  }
}

Result<std::pair<SourceType, SourceConnection>> SourceConnection::deserialize(
    std::string_view source_type, const std::optional<std::string>& options) {
  auto type_value = json::parse(source_type);
  Read<std::size_t> type = type_value
                               ? json::read_unit_name(*type_value, kSourceTypes, Context::Straight)
                               : Read<std::size_t>(refuse(type_value.error()));
  if (!type) return fail(TavroError::catalog("Invalid source_type: " + type.error()));

  SourceConnection conn;
  if (options) {
    auto value = json::parse(*options);
    json::Done done;
    if (!value) {
      done = refuse(std::move(value.error()));
    } else {
      Field f[] = {
          json::optional_field("url", conn.url, json::read_text),
          json::optional_field("format", conn.format,
                               [](const Value& v) -> Read<SourceFormat> {
                                 auto at = json::read_unit_name(v, kFormats, Context::Straight);
                                 if (!at) return refuse(std::move(at.error()));
                                 return static_cast<SourceFormat>(*at);
                               }),
          json::optional_field("file_extension", conn.file_extension, json::read_text),
          json::optional_field("cloud", conn.cloud, read_cloud_config),
          Field{"options", false, false,
                [&conn](const Value& v) -> json::Done {
                  auto m = json::read_text_map(v);
                  if (!m) return refuse(std::move(m.error()));
                  conn.options = std::move(*m);
                  return {};
                }},
          json::optional_field("tenant_column", conn.tenant_column, json::read_text),
      };
      done = json::read_record(*value, f, "struct SourceConnection",
                               "struct SourceConnection with 6 elements", Context::Straight);
    }
    if (!done) return fail(TavroError::catalog("Invalid options: " + done.error()));
  }
  return std::make_pair(static_cast<SourceType>(*type), std::move(conn));
}

}  // namespace tavro::store
