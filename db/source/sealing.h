#pragma once

// Credentials of a source at rest: the catalog never holds one in clear.
// Each secret field of a source's connection is sealed with AES-256-GCM
// under the [sources] sealing_key, bound (as associated data) to the source
// id and its owning tenant, so a sealed value copied into another source's
// row, or another tenant's, does not open. Without a key nothing is sealed
// and a source that carries credentials cannot be stored.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/tavro_error.h"
#include "db/catalog/repo/source_rows.h"
#include "db/config/config.h"

namespace tavro::source {

// The key as configured: 64 hexadecimal digits (32 bytes).
[[nodiscard]] Result<std::array<unsigned char, 32>> read_sealing_key(
    const config::SecretString& key);

// One value sealed for (source id, owner), and opened again. Opening fails
// for another key, source, owner or a changed value, never with the value
// in the error.
[[nodiscard]] Result<std::string> seal_secret(std::string_view clear,
                                              const config::SecretString& key,
                                              std::string_view source_id,
                                              const std::optional<TenantId>& owner);
[[nodiscard]] Result<config::SecretString> open_secret(std::string_view sealed,
                                                       const config::SecretString& key,
                                                       std::string_view source_id,
                                                       const std::optional<TenantId>& owner);

// The connection with every credential of its `cloud` and its `password`
// option sealed, ready for SourceRepo::insert_source.
[[nodiscard]] Result<catalog::SourceConnection> seal_source_secrets(
    catalog::SourceConnection connection, const config::SecretString& key,
    std::string_view source_id, const std::optional<TenantId>& owner);

// The password a database URL carries ("postgres://user:secret@host/db")
// moved into the sealed `password` option, before the connection is built,
// stored or logged: the URL keeps its user and loses the password. A URL
// without one is left as it is. A password without a key is refused, and
// no refusal ever holds the password.
[[nodiscard]] Result<catalog::SourceConnection> seal_url_password(
    catalog::SourceConnection connection, const std::optional<config::SecretString>& key,
    std::string_view source_id, const std::optional<TenantId>& owner);

// A database source's password opened; none without the option. A sealed
// password without a key fails; a password in clear is never used.
[[nodiscard]] Result<std::optional<config::SecretString>> open_source_password(
    const catalog::SourceConnection& connection, const std::optional<config::SecretString>& key,
    std::string_view source_id, const std::optional<TenantId>& owner);

// The cloud settings with every sealed credential opened; a sealed
// credential without a key fails.
[[nodiscard]] Result<config::CloudSection> open_cloud_secrets(
    config::CloudSection cloud, const std::optional<config::SecretString>& key,
    std::string_view source_id, const std::optional<TenantId>& owner);

}  // namespace tavro::source
