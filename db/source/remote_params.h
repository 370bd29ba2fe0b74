#pragma once

// Internal to db/source: the connection parameters of a Postgres or MySQL
// source, from its URL and its `options`, before anything connects.
//
// Parameters travel by name, never as one connection string, so no value
// can add a parameter of its own. `options` takes only the keys listed
// here: it never replaces the host, the port, the TLS mode or the URL. TLS is
// required unless the URL asks otherwise ("verify-full" also checks the
// server's certificate and name). A Unix socket, or a host that resolves to
// a loopback, link-local or unspecified address, is refused unless the
// server allows local hosts: a tenant's source must not reach the server's
// own machine.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/tavro_error.h"
#include "db/catalog/repo/source_rows.h"
#include "db/config/config.h"

namespace tavro::source {

// Text keys to text values, a later insert replacing an earlier value. The
// values may hold a password: each replaced or dropped value is wiped.
class ConnectionParams {
 public:
  ConnectionParams() = default;
  ConnectionParams(const ConnectionParams&) = delete;
  ConnectionParams& operator=(const ConnectionParams&) = delete;
  ConnectionParams(ConnectionParams&&) = default;
  ConnectionParams& operator=(ConnectionParams&&) = default;
  ~ConnectionParams();

  void insert(std::string key, std::string value);
  const std::string* get(std::string_view key) const;
  const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

struct RemoteAccess {
  // [sources] allow_local_hosts.
  bool allow_local_hosts = false;
  // The opened `password` option, if any.
  std::optional<config::SecretString> password;
};

// libpq keywords and values: host (the name, for the certificate check),
// hostaddr (the checked address), port, dbname, user, password, sslmode and
// the rest, every one a libpq would otherwise take from the server's
// environment or files set explicitly. Errors are the message texts of the
// source's error.
[[nodiscard]] std::expected<ConnectionParams, std::string> postgres_connection_params(
    std::string_view url, const std::map<std::string, std::string>& options,
    const RemoteAccess& access);

// Keys host, port, user, password, database, sslmode ("disable",
// "require" or "verify-full"), sslrootcert and connect_timeout, and the
// database the URL names.
[[nodiscard]] std::expected<std::pair<ConnectionParams, std::string>, std::string>
mysql_connection_params(std::string_view url, const std::map<std::string, std::string>& options,
                        const RemoteAccess& access);

// The address to connect to for the host: refused when it is a socket path,
// a list of hosts, or resolves to a local address and local hosts are not
// allowed.
[[nodiscard]] std::expected<std::string, std::string> checked_remote_address(
    std::string_view host, bool allow_local_hosts);

}  // namespace tavro::source
