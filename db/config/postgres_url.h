#pragma once

// Postgres connection URLs: one decoded, checked value per connection
// parameter, and the canonical form handed to the driver. No refusal text
// repeats the URL, a user name, a password or a parameter value.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/config/config.h"

namespace tavro::config {

// In the order of the canonical rendering.
enum class PostgresParam : std::uint8_t {
  Host,
  Port,
  User,
  Password,
  Dbname,
  Sslmode,
  Sslrootcert,
  Sslcert,
  Sslkey,
  ApplicationName,
  Options
};

std::string_view postgres_param_name(PostgresParam p);
// Exact, lower-case names only.
std::optional<PostgresParam> postgres_param_from_name(std::string_view name);

class PostgresUrl {
 public:
  // postgres:// or postgresql://, then user information, host, port, path and
  // query parameters; the refusal is a plain text without the URL.
  [[nodiscard]] static std::expected<PostgresUrl, std::string> parse(std::string_view url);
  // "postgres:///?" with every parameter form-encoded in the fixed order,
  // checked by the driver's connection-options reader. The text carries the
  // password, so it is a secret.
  [[nodiscard]] static std::expected<SecretString, std::string> to_canonical(std::string_view url);

  const std::map<PostgresParam, std::string>& params() const { return params_; }
  std::optional<std::string_view> get(PostgresParam p) const;
  std::string render_canonical() const;

 private:
  std::map<PostgresParam, std::string> params_;
};

}  // namespace tavro::config
