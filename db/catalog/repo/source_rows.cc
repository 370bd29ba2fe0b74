#include "db/catalog/repo/source_rows.h"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/catalog/backend/row_reader.h"
#include "db/catalog/backend/strict_json.h"

namespace tavro::catalog {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> kTypeNames = {"file", "postgres", "mysql"};
constexpr std::array<std::string_view, 5> kFormatNames = {"parquet", "csv", "json", "json_lines",
                                                          "avro"};

std::expected<Json, std::string> parse_strict(std::string_view text) {
  return parse_strict_json(text);
}

std::expected<std::optional<std::string>, std::string> opt_string(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
  return std::optional<std::string>{it->get<std::string>()};
}

struct Field {
  const char* key;
  bool secret;
};

// The cloud object: "kind" and the settings of that store.
std::expected<config::CloudSection, std::string> read_cloud(const Json& o) {
  if (!o.is_object()) return std::unexpected("invalid type for `cloud`: expected an object");
  auto kind = opt_string(o, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (!*kind) return std::unexpected("missing field `kind` in `cloud`");
  std::string err;
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto v = opt_string(o, key);
    if (!v) {
      if (err.empty()) err = v.error();
      return std::nullopt;
    }
    return *v;
  };
  auto secret = [&](const char* key) -> std::optional<config::SecretString> {
    auto v = str(key);
    if (!v) return std::nullopt;
    return config::SecretString(*v);
  };
  auto flag = [&](const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      if (err.empty()) err = fmt::format("invalid type for `{}`: expected a boolean", key);
      return false;
    }
    return it->get<bool>();
  };
  config::CloudSection cloud;
  if (*kind == "s3") {
    cloud.value = config::S3Section{str("region"),           str("endpoint"),
                                    str("access_key_id"),    secret("secret_access_key"),
                                    secret("session_token"), flag("allow_http")};
  } else if (*kind == "r2") {
    cloud.value = config::R2Section{str("account_id"), str("endpoint"), str("access_key_id"),
                                    secret("secret_access_key"), flag("allow_http")};
  } else if (*kind == "gcs") {
    cloud.value = config::GcsSection{secret("service_account_json"), str("service_account_path")};
  } else if (*kind == "azure") {
    cloud.value =
        config::AzureSection{str("account_name"), secret("account_key"), secret("sas_token"),
                             str("tenant_id"),    str("client_id"),      secret("client_secret")};
  } else {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `s3`, `gcs`, `azure`, `r2`", **kind));
  }
  if (!err.empty()) return std::unexpected(err);
  auto ok = cloud.validate();
  if (!ok) return std::unexpected(ok.error().display());
  return cloud;
}

void put(Json& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

// Credentials are written only sealed: serialize refuses a connection that
// carries one in clear before it gets here.
void put_sealed(Json& o, const char* key, const std::optional<config::SecretString>& v) {
  if (v && is_sealed_text(v->expose())) o[key] = v->expose();
}

Json write_cloud(const config::CloudSection& cloud) {
  Json o = Json::object();
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, config::S3Section>) {
          o["kind"] = "s3";
          put(o, "region", s.region);
          put(o, "endpoint", s.endpoint);
          put(o, "access_key_id", s.access_key_id);
          put_sealed(o, "secret_access_key", s.secret_access_key);
          put_sealed(o, "session_token", s.session_token);
          if (s.allow_http) o["allow_http"] = true;
        } else if constexpr (std::is_same_v<S, config::R2Section>) {
          o["kind"] = "r2";
          put(o, "account_id", s.account_id);
          put(o, "endpoint", s.endpoint);
          put(o, "access_key_id", s.access_key_id);
          put_sealed(o, "secret_access_key", s.secret_access_key);
          if (s.allow_http) o["allow_http"] = true;
        } else if constexpr (std::is_same_v<S, config::GcsSection>) {
          o["kind"] = "gcs";
          put_sealed(o, "service_account_json", s.service_account_json);
          put(o, "service_account_path", s.service_account_path);
        } else {
          o["kind"] = "azure";
          put(o, "account_name", s.account_name);
          put_sealed(o, "account_key", s.account_key);
          put_sealed(o, "sas_token", s.sas_token);
          put(o, "tenant_id", s.tenant_id);
          put(o, "client_id", s.client_id);
          put_sealed(o, "client_secret", s.client_secret);
        }
      },
      cloud.value);
  return o;
}

}  // namespace

std::string_view source_type_name(SourceType t) {
  return kTypeNames[static_cast<std::size_t>(t)];
}
std::string_view source_format_name(SourceFormat f) {
  return kFormatNames[static_cast<std::size_t>(f)];
}

std::string write_source_type(SourceType t) {
  return Json(source_type_name(t)).dump();
}

std::expected<SourceType, std::string> read_source_type(std::string_view json) {
  auto j = parse_strict(json);
  if (!j) return std::unexpected(j.error());
  std::optional<std::string> name;
  if (j->is_string())
    name = j->get<std::string>();
  else if (j->is_object() && j->size() == 1 && j->begin().value().is_null())
    name = j->begin().key();
  if (name)
    for (std::size_t i = 0; i < kTypeNames.size(); ++i)
      if (kTypeNames[i] == *name) return static_cast<SourceType>(i);
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `file`, `postgres`, `mysql`",
                  name ? *name : j->dump()));
}

bool is_sealed_text(std::string_view text) {
  return text.starts_with(kSealedPrefix);
}

namespace {

// The user information of a URL's authority ("user:password" before its
// last '@'; a password may hold an '@' of its own); none without one.
std::optional<std::pair<std::size_t, std::size_t>> user_info(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{start, start + at};
}

}  // namespace

bool url_has_password(std::string_view url) {
  auto info = user_info(url);
  return info &&
         url.substr(info->first, info->second - info->first).find(':') != std::string_view::npos;
}

std::optional<UrlPassword> take_url_password(std::string_view url) {
  if (!url_has_password(url)) return std::nullopt;
  const auto [start, at] = *user_info(url);
  const auto colon = url.find(':', start);
  const std::string_view encoded = url.substr(colon + 1, at - colon - 1);
  std::string clear;
  clear.reserve(encoded.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 &&
        hex(encoded[i + 2]) >= 0) {
      clear.push_back(static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2])));
      i += 2;
    } else {
      clear.push_back(encoded[i]);
    }
  }
  std::string rest(url.substr(0, colon));
  rest.append(url.substr(at));
  return UrlPassword{std::move(rest), config::SecretString(std::move(clear))};
}

std::optional<std::string_view> clear_secret_field(const SourceConnection& c) {
  if (c.url && url_has_password(*c.url)) return "url";
  if (auto p = c.options.find(std::string(kPasswordOption));
      p != c.options.end() && !is_sealed_text(p->second))
    return "options.password";
  if (!c.cloud) return std::nullopt;
  auto clear = [](const std::optional<config::SecretString>& v) {
    return v && !is_sealed_text(v->expose());
  };
  return std::visit(
      [&](const auto& s) -> std::optional<std::string_view> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, config::S3Section>) {
          if (clear(s.secret_access_key)) return "secret_access_key";
          if (clear(s.session_token)) return "session_token";
        } else if constexpr (std::is_same_v<S, config::R2Section>) {
          if (clear(s.secret_access_key)) return "secret_access_key";
        } else if constexpr (std::is_same_v<S, config::GcsSection>) {
          if (clear(s.service_account_json)) return "service_account_json";
        } else {
          if (clear(s.account_key)) return "account_key";
          if (clear(s.sas_token)) return "sas_token";
          if (clear(s.client_secret)) return "client_secret";
        }
        return std::nullopt;
      },
      c.cloud->value);
}

Result<std::string> SourceConnection::serialize() const {
  if (auto field = clear_secret_field(*this))
    return fail(TavroError::Source{
        url.value_or(""),
        *field == "url"
            ? "a source's connection URL carries no password: give it in the sealed option "
              "`password`"
            : fmt::format("connection option `{}{}` is a credential; the catalog stores no "
                          "credential in clear and no key to seal it is configured: give the "
                          "store its credentials through the server's environment instead",
                          field->starts_with("options.") ? "" : "cloud.", *field)});
  Json o = Json::object();
  put(o, "url", url);
  if (format) o["format"] = source_format_name(*format);
  put(o, "file_extension", file_extension);
  if (cloud) o["cloud"] = write_cloud(*cloud);
  if (!options.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : options) m[k] = v;
    o["options"] = std::move(m);
  }
  put(o, "tenant_column", tenant_column);
  return o.dump();
}

std::expected<SourceConnection, std::string> SourceConnection::deserialize(std::string_view json) {
  auto j = parse_strict(json);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected("invalid type: expected a connection object");
  SourceConnection c;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "options") {
      if (!v.is_object()) return std::unexpected("invalid type for `options`: expected a map");
      for (auto o = v.begin(); o != v.end(); ++o) {
        if (!o.value().is_string())
          return std::unexpected(
              fmt::format("invalid type for `options.{}`: expected a string", o.key()));
        c.options[o.key()] = o.value().get<std::string>();
      }
      continue;
    }
    if (v.is_null()) continue;
    if (key == "url" || key == "file_extension" || key == "tenant_column") {
      if (!v.is_string())
        return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
      (key == "url"              ? c.url
       : key == "file_extension" ? c.file_extension
                                 : c.tenant_column) = v.get<std::string>();
    } else if (key == "format") {
      std::optional<SourceFormat> f;
      if (v.is_string())
        for (std::size_t i = 0; i < kFormatNames.size(); ++i)
          if (kFormatNames[i] == v.get<std::string>()) f = static_cast<SourceFormat>(i);
      if (!f)
        return std::unexpected(fmt::format(
            "unknown variant `{}`, expected one of `parquet`, `csv`, `json`, `json_lines`, `avro`",
            v.is_string() ? v.get<std::string>() : v.dump()));
      c.format = f;
    } else if (key == "cloud") {
      auto cloud = read_cloud(v);
      if (!cloud) return std::unexpected(cloud.error());
      c.cloud = std::move(*cloud);
    }
  }
  return c;
}

BResult<SourceRow> SourceRow::decode(const CatalogRow& row) {
  SourceRow r;
  RowReader in(row);
  in.text("source_id", r.source_id)
      .text("source_type", r.source_type)
      .opt_text("options", r.options)
      .opt_text("schema_json", r.schema_json)
      .text("status", r.status)
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at);
  if (!in.ok()) return bfail(in.status().error());
  return r;
}

BResult<OwnedSourceRow> OwnedSourceRow::decode(const CatalogRow& row) {
  auto base = SourceRow::decode(row);
  if (!base) return bfail(std::move(base.error()));
  OwnedSourceRow out{std::move(*base), std::nullopt};
  std::optional<std::string> tenant;
  RowReader in(row);
  in.opt_text("tenant_id", tenant);
  if (!in.ok()) return bfail(in.status().error());
  if (tenant) {
    auto t = parse_tenant_id(*tenant);
    if (!t) return bfail(BackendError::TypeConversion{"tenant_id", t.error().display()});
    out.tenant = *t;
  }
  return out;
}

Result<RegisteredSource> RegisteredSource::from_row(SourceRow row) {
  auto type = read_source_type(row.source_type);
  if (!type) return fail(TavroError::catalog("Invalid source_type: " + type.error()));
  SourceConnection connection;
  if (row.options) {
    auto c = SourceConnection::deserialize(*row.options);
    if (!c) return fail(TavroError::catalog("Invalid options: " + c.error()));
    connection = std::move(*c);
  }
  return RegisteredSource{std::move(row.source_id),
                          std::move(row.status),
                          std::move(row.created_at),
                          std::move(row.updated_at),
                          std::move(connection),
                          std::move(row.schema_json),
                          *type};
}

std::pair<SourceConnection, SourceType> take_source_connection(RegisteredSource source) {
  return {std::move(source.connection), source.source_type};
}

}  // namespace tavro::catalog
