#include "db/config/postgres_url.h"

#include <libpq-fe.h>

#include <fmt/format.h>

#include "db/config/tree.h"

namespace tavro::config {

namespace {

constexpr std::string_view kNames[] = {
    "host",        "port",    "user",   "password",         "dbname", "sslmode",
    "sslrootcert", "sslcert", "sslkey", "application_name", "options"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0)
      return std::unexpected(std::string("a malformed percent-encoding in the Postgres URL"));
    out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
    i += 2;
  }
  if (!valid_utf8(out))
    return std::unexpected(std::string("a Postgres URL part that does not decode to UTF-8"));
  return out;
}

constexpr std::string_view kSslModes[] = {"disable", "allow",     "prefer",
                                          "require", "verify-ca", "verify-full"};

std::expected<void, std::string> set_param(std::map<PostgresParam, std::string>& params,
                                           PostgresParam p, std::string_view raw,
                                           bool decode = true) {
  std::string value;
  if (decode) {
    auto d = percent_decode(raw);
    if (!d) return std::unexpected(std::move(d.error()));
    value = std::move(*d);
  } else {
    value = std::string(raw);
  }
  if (value.empty()) {
    params.erase(p);
    return {};
  }
  switch (p) {
    case PostgresParam::Host:
      if (value.find(',') != std::string::npos)
        return std::unexpected(std::string("a Postgres URL names one host"));
      break;
    case PostgresParam::Port: {
      std::string_view digits = value;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      bool ok = !digits.empty() && digits.size() <= 5;
      unsigned long n = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<unsigned long>(c - '0');
      }
      if (!ok || n > 65535)
        return std::unexpected(std::string("the Postgres URL's port is not a port number"));
      break;
    }
    case PostgresParam::Sslmode: {
      bool ok = false;
      for (auto m : kSslModes) ok = ok || m == value;
      if (!ok)
        return std::unexpected(std::string("the Postgres URL's sslmode is not one of libpq's"));
      break;
    }
    default: break;
  }
  params[p] = std::move(value);
  return {};
}

void form_encode(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

}  // namespace

std::string_view postgres_param_name(PostgresParam p) {
  return kNames[static_cast<int>(p)];
}

std::optional<PostgresParam> postgres_param_from_name(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(PostgresParam::Options); ++i)
    if (kNames[i] == name) return static_cast<PostgresParam>(i);
  return std::nullopt;
}

std::optional<std::string_view> PostgresUrl::get(PostgresParam p) const {
  auto it = params_.find(p);
  if (it == params_.end()) return std::nullopt;
  return it->second;
}

std::expected<PostgresUrl, std::string> PostgresUrl::parse(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("postgresql://")) {
    rest = url.substr(13);
  } else if (url.starts_with("postgres://")) {
    rest = url.substr(11);
  } else {
    return std::unexpected(std::string("a Postgres URL begins with postgresql:// or postgres://"));
  }

  // The user information is found first: a password may hold "?" (and "@"),
  // so splitting off the query before it would cut the password in two and
  // let its tail reach the query parser and its refusal texts. It ends at the
  // last "@" before the first "/".
  std::optional<std::string_view> userinfo;
  std::string_view before_slash = rest.substr(0, rest.find('/'));
  if (auto at = before_slash.rfind('@'); at != std::string_view::npos) {
    userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }

  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::optional<std::string_view> path;
  std::string_view hostpart = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostpart = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }

  std::optional<std::string_view> user, password, host, port;
  if (userinfo) {
    auto colon = userinfo->find(':');
    if (colon == std::string_view::npos) {
      user = *userinfo;
    } else {
      user = userinfo->substr(0, colon);
      password = userinfo->substr(colon + 1);
    }
  }
  if (!hostpart.empty() && hostpart.front() == '[') {
    auto close = hostpart.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string("an unclosed `[` in the Postgres URL's host"));
    host = hostpart.substr(1, close - 1);
    std::string_view after = hostpart.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return std::unexpected(
            std::string("a bracketed Postgres host is followed by `:port` or nothing"));
      port = after.substr(1);
    }
  } else if (!hostpart.empty()) {
    auto colon = hostpart.rfind(':');
    if (colon == std::string_view::npos) {
      host = hostpart;
    } else {
      host = hostpart.substr(0, colon);
      port = hostpart.substr(colon + 1);
    }
  }

  PostgresUrl out;
  std::pair<PostgresParam, std::optional<std::string_view>> pieces[] = {
      {PostgresParam::Host, host},
      {PostgresParam::Port, port},
      {PostgresParam::User, user},
      {PostgresParam::Password, password},
      {PostgresParam::Dbname, path}};
  for (auto& [param, piece] : pieces) {
    if (!piece) continue;
    if (auto r = set_param(out.params_, param, *piece); !r)
      return std::unexpected(std::move(r.error()));
  }

  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    auto amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos)
        return std::unexpected(fmt::format("the Postgres URL parameter `{}` has no value", piece));
      auto name = percent_decode(piece.substr(0, eq));
      if (!name) return std::unexpected(std::move(name.error()));
      std::string_view value = piece.substr(eq + 1);
      if (*name == "ssl" && value == "true") {
        if (auto r = set_param(out.params_, PostgresParam::Sslmode, "require", false); !r)
          return std::unexpected(std::move(r.error()));
      } else {
        auto param = postgres_param_from_name(*name);
        if (!param)
          return std::unexpected(
              fmt::format("the Postgres URL parameter `{}` is not supported", *name));
        if (auto r = set_param(out.params_, *param, value); !r)
          return std::unexpected(std::move(r.error()));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string PostgresUrl::render_canonical() const {
  std::string out = "postgres:///?";
  bool first = true;
  for (const auto& [param, value] : params_) {
    if (!first) out += '&';
    first = false;
    form_encode(out, postgres_param_name(param));
    out += '=';
    form_encode(out, value);
  }
  return out;
}

std::expected<SecretString, std::string> PostgresUrl::to_canonical(std::string_view url) {
  auto parsed = parse(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  SecretString canonical(parsed->render_canonical());
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(canonical.expose().c_str(), &err);
  if (!options) {
    // The driver's own message may quote option values; it is not passed on.
    if (err) PQfreemem(err);
    return std::unexpected(std::string("the Postgres driver refused the connection options"));
  }
  PQconninfoFree(options);
  return canonical;
}

}  // namespace tavro::config
