#pragma once

// Registered external sources as the catalog stores them: the source kind
// and the connection options (both JSON texts of the sources row), the row
// as read, and its conversion into the typed record the registry works with.
//
// Secrets never sit in the catalog in clear: writing connection options that
// carry a credential (a cloud secret key, session or SAS token, account key,
// client secret or service-account document) is refused, since no key to
// seal them is configured. Options that hold references to credentials, or
// none, are written as given.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/tenant_id.h"
#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/rows.h"
#include "db/config/config.h"

namespace tavro::catalog {

enum class SourceType : std::uint8_t { File, Postgres, Mysql };
enum class SourceFormat : std::uint8_t { Parquet, Csv, Json, JsonLines, Avro };

std::string_view source_type_name(SourceType t);
std::string_view source_format_name(SourceFormat f);

// The stored form: the name as a JSON string, quotes included.
std::string write_source_type(SourceType t);
// The JSON string form, or {"<name>": null}; the reader's message otherwise.
std::expected<SourceType, std::string> read_source_type(std::string_view json);

struct SourceConnection {
  std::optional<std::string> url;
  std::optional<SourceFormat> format;
  std::optional<std::string> file_extension;
  std::optional<config::CloudSection> cloud;
  std::map<std::string, std::string> options;
  std::optional<std::string> tenant_column;

  bool operator==(const SourceConnection&) const = default;

  // Compact JSON, keys in declaration order, absent fields left out. Refused
  // (a Source error naming the field, never its value) when a credential
  // would be written in clear.
  [[nodiscard]] Result<std::string> serialize() const;
  // Keys in any order; unknown keys skipped; null counts as absent (except
  // for options); a repeated key, a bad format or a cloud object the
  // credential rules refuse fail with the reader's message.
  static std::expected<SourceConnection, std::string> deserialize(std::string_view json);
};

// Sealed credentials are stored as this prefix and the sealed bytes; only
// the sources' sealing (db/source) makes and opens them.
inline constexpr std::string_view kSealedPrefix = "tavro-sealed:v1:";
bool is_sealed_text(std::string_view text);

// The option of a database source that holds its password; sealed like a
// cloud credential. A connection URL never carries a password.
inline constexpr std::string_view kPasswordOption = "password";
// Whether a database URL carries a password in its user information.
bool url_has_password(std::string_view url);
// A database URL's password taken out of its user information: the URL
// without it ("scheme://user@host/...") and the password, percent-decoding
// undone. Nothing when the URL carries none.
struct UrlPassword {
  std::string url;
  config::SecretString password;
};
std::optional<UrlPassword> take_url_password(std::string_view url);

// The credential field a connection would store in clear, if any.
std::optional<std::string_view> clear_secret_field(const SourceConnection& connection);

// The column list of every source read; status is the constant 'active'.
inline constexpr std::string_view kSourceColumns =
    "source_id, source_type, options, schema_json, 'active' AS status, created_at, updated_at";

struct SourceRow {
  std::string source_id;
  std::string source_type;
  std::optional<std::string> options;
  std::optional<std::string> schema_json;
  std::string status;
  std::string created_at;
  std::string updated_at;
  [[nodiscard]] static BResult<SourceRow> decode(const CatalogRow& row);
};

// A row together with the tenant that owns it (none: a shared source).
struct OwnedSourceRow {
  SourceRow row;
  std::optional<TenantId> tenant;
  [[nodiscard]] static BResult<OwnedSourceRow> decode(const CatalogRow& row);
};

struct RegisteredSource {
  std::string source_id;
  std::string status;
  std::string created_at;
  std::string updated_at;
  SourceConnection connection;
  std::optional<std::string> schema_json;
  SourceType source_type = SourceType::File;

  // "Invalid source_type: {}" or "Invalid options: {}" as Catalog errors.
  [[nodiscard]] static Result<RegisteredSource> from_row(SourceRow row);
};

std::pair<SourceConnection, SourceType> take_source_connection(RegisteredSource source);

}  // namespace tavro::catalog
