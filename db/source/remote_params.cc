#include "db/source/remote_params.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "db/config/postgres_url.h"

namespace tavro::source {
namespace {

void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

// The keys `options` may set, apart from the sealed password.
const std::set<std::string, std::less<>> kPostgresOptionKeys = {"application_name",
                                                                "connect_timeout", "sslrootcert"};
const std::set<std::string, std::less<>> kMysqlOptionKeys = {"connect_timeout", "sslrootcert"};

// A file path libpq stats and, finding nothing, skips: no client
// certificate or key of the server's user is ever offered to a tenant's
// database.
constexpr const char* kNoFile = "/nonexistent/tavro-source-no-file";

// Date and time texts in the forms the reader parses, and floats written
// exactly, whatever the remote database's defaults.
constexpr const char* kSessionOptions =
    "-c DateStyle=ISO,YMD -c IntervalStyle=postgres -c TimeZone=UTC -c extra_float_digits=3";

std::optional<std::string> check_option_keys(const std::map<std::string, std::string>& options,
                                             const std::set<std::string, std::less<>>& allowed,
                                             std::string_view database) {
  for (const auto& [k, v] : options) {
    if (k == catalog::kPasswordOption || allowed.contains(k)) continue;
    return fmt::format("connection option `{}` is not accepted for a {} source (accepted: {}{})", k,
                       database, catalog::kPasswordOption, [&] {
                         std::string out;
                         for (const auto& a : allowed) out += ", " + a;
                         return out;
                       }());
  }
  return std::nullopt;
}

bool is_local(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127 || (a >> 16) == 0xA9FE || a == 0 || (a >> 24) == 0;
  }
  if (sa->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a))
      return true;
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, a.s6_addr + 12, 4);
      return is_local(reinterpret_cast<const sockaddr*>(&v4));
    }
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

ConnectionParams::~ConnectionParams() {
  for (auto& [k, v] : entries_) wipe(v);
}

void ConnectionParams::insert(std::string key, std::string value) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    wipe(it->second);
    it->second = std::move(value);
    return;
  }
  entries_.emplace(std::move(key), std::move(value));
}

const std::string* ConnectionParams::get(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::expected<std::string, std::string> checked_remote_address(std::string_view host,
                                                               bool allow_local_hosts) {
  if (host.empty()) return std::unexpected(std::string("a database source names its host"));
  if (host.front() == '/' || host.front() == '@') {
    if (!allow_local_hosts)
      return std::unexpected(
          std::string("a database source may not connect through a Unix socket"));
    return std::unexpected(std::string("a database source connects over TCP, not a socket"));
  }
  if (host.find(',') != std::string_view::npos)
    return std::unexpected(std::string("a database source names one host"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string name(host);
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0)
    return std::unexpected(fmt::format("cannot resolve host `{}`: {}", name, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  std::optional<std::string> first;
  for (auto* a = found; a; a = a->ai_next) {
    if (!allow_local_hosts && is_local(a->ai_addr))
      return std::unexpected(fmt::format(
          "host `{}` is a loopback or link-local address; a database source may not reach the "
          "server's own machine unless [sources] allow_local_hosts is on",
          name));
    if (first) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, addr, text, sizeof text)) first = text;
  }
  if (!first) return std::unexpected(fmt::format("cannot resolve host `{}`", name));
  return *first;
}

std::expected<ConnectionParams, std::string> postgres_connection_params(
    std::string_view url, const std::map<std::string, std::string>& options,
    const RemoteAccess& access) {
  if (catalog::url_has_password(url))
    return std::unexpected(
        std::string("a source's connection URL carries no password: give it in the sealed option "
                    "`password`"));
  auto parsed = config::PostgresUrl::parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto bad = check_option_keys(options, kPostgresOptionKeys, "Postgres")) {
    return std::unexpected(*bad);
  }
  ConnectionParams p;
  p.insert("sslmode", "require");
  for (const auto& [param, value] : parsed->params()) {
    using config::PostgresParam;
    switch (param) {
      case PostgresParam::Sslcert:
      case PostgresParam::Sslkey:
        return std::unexpected(fmt::format("a Postgres source takes no client certificate (`{}`)",
                                           config::postgres_param_name(param)));
      case PostgresParam::Options:
        // The session settings the reader relies on come last and win.
        p.insert("options", fmt::format("{} {}", value, kSessionOptions));
        break;
      default: p.insert(std::string(config::postgres_param_name(param)), value); break;
    }
  }
  for (const auto& [k, v] : options) {
    if (k != catalog::kPasswordOption) p.insert(k, v);
  }
  const std::string host = p.get("host") ? *p.get("host") : "";
  auto address = checked_remote_address(host, access.allow_local_hosts);
  if (!address) return std::unexpected(address.error());
  p.insert("hostaddr", *address);
  if (!p.get("port")) p.insert("port", "5432");
  if (!p.get("options")) p.insert("options", kSessionOptions);
  if (!p.get("application_name")) p.insert("application_name", "tavro-source");
  if (!p.get("connect_timeout")) p.insert("connect_timeout", "10");
  if (access.password) p.insert("password", std::string(access.password->expose()));
  // Nothing of the server's own environment or files reaches the remote:
  // every parameter libpq would fill from them is given here.
  p.insert("passfile", "/dev/null");
  p.insert("sslcert", kNoFile);
  p.insert("sslkey", kNoFile);
  p.insert("sslcrl", kNoFile);
  if (!p.get("sslrootcert")) p.insert("sslrootcert", kNoFile);
  p.insert("gssencmode", "disable");
  p.insert("target_session_attrs", "any");
  p.insert("client_encoding", "UTF8");
  p.insert("ssl_min_protocol_version", "TLSv1.2");
  if (!p.get("user") || !p.get("dbname"))
    return std::unexpected(std::string("a Postgres source URL names its user and database"));
  return p;
}

std::expected<std::pair<ConnectionParams, std::string>, std::string> mysql_connection_params(
    std::string_view url, const std::map<std::string, std::string>& options,
    const RemoteAccess& access) {
  constexpr std::string_view kScheme = "mysql://";
  if (!url.starts_with(kScheme))
    return std::unexpected(std::string("invalid MySQL URL: a MySQL URL begins with mysql://"));
  if (catalog::url_has_password(url))
    return std::unexpected(
        std::string("a source's connection URL carries no password: give it in the sealed option "
                    "`password`"));
  if (auto bad = check_option_keys(options, kMysqlOptionKeys, "MySQL"))
    return std::unexpected(*bad);
  std::string_view rest = url.substr(kScheme.size());
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (auto s = rest.find('/'); s != std::string_view::npos) {
    path = rest.substr(s + 1);
    rest = rest.substr(0, s);
  }
  ConnectionParams p;
  p.insert("sslmode", "require");
  std::string_view hostport = rest;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto user = percent_decode(rest.substr(0, at));
    if (!user) return std::unexpected(std::string("invalid MySQL URL: a bad percent escape"));
    p.insert("user", *user);
    hostport = rest.substr(at + 1);
  }
  std::string host(hostport);
  std::string port = "3306";
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string("invalid MySQL URL: an unclosed IPv6 address"));
    host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size()) {
      if (hostport[close + 1] != ':')
        return std::unexpected(std::string("invalid MySQL URL: a bad host"));
      port = std::string(hostport.substr(close + 2));
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = std::string(hostport.substr(0, colon));
    port = std::string(hostport.substr(colon + 1));
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) > 65535 || std::stoi(port) == 0)
    return std::unexpected(std::string("invalid MySQL URL: the port is not a TCP port"));
  auto database = percent_decode(path);
  if (!database) return std::unexpected(std::string("invalid MySQL URL: a bad percent escape"));
  if (database->empty() || database->find('/') != std::string::npos)
    return std::unexpected(
        std::string("a MySQL source URL names its database: mysql://user@host/<database>"));
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq));
    auto value = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value)
      return std::unexpected(std::string("invalid MySQL URL: a bad percent escape"));
    if (*key == "sslmode") {
      static const std::map<std::string, std::string, std::less<>> kModes = {
          {"disable", "disable"},         {"DISABLED", "disable"},
          {"require", "require"},         {"REQUIRED", "require"},
          {"verify-full", "verify-full"}, {"VERIFY_IDENTITY", "verify-full"}};
      auto m = kModes.find(*value);
      if (m == kModes.end())
        return std::unexpected(
            std::string("the MySQL URL's sslmode is one of disable, require, verify-full"));
      p.insert("sslmode", m->second);
    } else if (*key == "sslrootcert") {
      p.insert("sslrootcert", *value);
    } else {
      return std::unexpected(fmt::format("the MySQL URL parameter `{}` is not supported", *key));
    }
  }
  for (const auto& [k, v] : options) {
    if (k != catalog::kPasswordOption) p.insert(k, v);
  }
  auto address = checked_remote_address(host, access.allow_local_hosts);
  if (!address) return std::unexpected(address.error());
  // The client library reads "localhost" as its Unix socket: connect to the
  // checked address instead, keeping other names for the certificate check.
  p.insert("host", host == "localhost" ? *address : host);
  p.insert("port", port);
  p.insert("database", *database);
  if (!p.get("user")) p.insert("user", "");
  if (!p.get("connect_timeout")) p.insert("connect_timeout", "10");
  if (access.password) p.insert("password", std::string(access.password->expose()));
  return std::pair{std::move(p), std::move(*database)};
}

}  // namespace tavro::source
