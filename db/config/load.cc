// Loading: discovery, reference expansion, TOML parsing, the environment
// layer, one merge, the layered reading and the load-time checks, in that
// order; the first failure ends loading.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/config/config_file.h"
#include "db/config/load.h"
#include "db/config/read.h"

extern char** environ;

namespace tavro::config {

namespace detail {
std::optional<std::filesystem::path> platform_config_dir(
    const std::map<std::string, std::string>& env);
}  // namespace detail

using namespace detail;

std::optional<std::filesystem::path> find_config_file(
    const std::optional<std::filesystem::path>& path, const std::map<std::string, std::string>& env,
    const std::vector<std::filesystem::path>& search_dirs) {
  // A candidate exists when its metadata can be read through symbolic links;
  // anything that cannot be examined is passed over silently.
  auto exists = [](const std::filesystem::path& p) {
    if (p.empty()) return false;
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(st);
  };
  if (path && exists(*path)) return *path;
  if (auto it = env.find("TAVRO_CONFIG"); it != env.end() && exists(it->second))
    return std::filesystem::path(it->second);
  for (std::size_t i = 0; i < search_dirs.size(); ++i) {
    // The platform directory (third) holds config.toml, the others tavro.toml.
    auto candidate = search_dirs[i] / (i == 2 ? "config.toml" : "tavro.toml");
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

// A refused cloud section, carried as the cause of a Storage error.
class CloudCheckCause final : public ErrorCause {
 public:
  explicit CloudCheckCause(CloudCheckError e) : error_(std::move(e)) {}
  std::string display() const override { return error_.display(); }

 private:
  CloudCheckError error_;
};

}  // namespace

// The object storage layer's own error type lives above this folder; the
// refusal travels as its cause, with the same display.
TavroError storage_error(const CloudCheckError& error) {
  return TavroError::Storage{std::make_shared<const CloudCheckCause>(error)};
}

namespace {

bool is_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name.substr(1))
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace

Result<std::string> expand_env_refs(std::string_view text,
                                    const std::map<std::string, std::string>& env) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    if (text[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (text[i + 1] != '{') {
      out += text[i++];
      continue;
    }
    auto close = text.find('}', i + 2);
    if (close == std::string_view::npos)
      return fail(
          TavroError::config(fmt::format("Unterminated env-var reference `${{` at offset {}", i)));
    std::string_view name = text.substr(i + 2, close - i - 2);
    if (!is_env_name(name))
      return fail(TavroError::config(fmt::format(
          "Invalid env-var name `${{{}}}` at offset {}: names must match [A-Za-z_][A-Za-z0-9_]*",
          name, i)));
    auto it = env.find(std::string(name));
    if (it == env.end())
      return fail(
          TavroError::config(fmt::format("Env var `{}` referenced by config is not set", name)));
    out += it->second;
    i = close + 1;
  }
  return out;
}

std::string render_config_error(std::string_view message, const std::string& path_text,
                                const std::vector<std::string>& env_names) {
  if (path_text.empty() || path_text == ".") return std::string(message);
  std::string spelling = "TAVRO_";
  for (char c : path_text) {
    if (c == '.')
      spelling += "__";
    else
      spelling += c;
  }
  spelling = ascii_upper(spelling);
  std::vector<std::string> kept;
  for (const auto& name : env_names)
    if (name.starts_with(spelling) || spelling.starts_with(name)) kept.push_back(name);
  if (kept.empty()) return fmt::format("{}: {}", path_text, message);
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += ", ";
    joined += kept[i];
  }
  return fmt::format("{}: {} (env: {})", path_text, message, joined);
}

namespace {

Result<std::string> read_config_text(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return fail(TavroError::io(text.error()));
  if (!valid_utf8(*text)) return fail(TavroError::io(EILSEQ));
  return std::move(*text);
}

// The load-time checks, in their fixed order.
Status validate_loaded(const TavroConfig& c, const LoadOptions& options) {
  if (c.storage.cloud) {
    if (auto r = c.storage.cloud->validate(); !r) return fail(storage_error(r.error()));
  }
  auto lease = c.lease.validate();
  if (!lease) return std::unexpected(std::move(lease.error()));
  if (auto r = c.worker.validate_polls(*lease); !r) return std::unexpected(std::move(r.error()));
  if (auto s = c.storage.validate_reconcile(c.lease); !s) return s;
  if (auto r = c.worker.validate_ranks(c.gpu); !r) return std::unexpected(std::move(r.error()));
  if (c.distributed.max_world_size == 0)
    return fail(
        TavroError::config("[distributed] max_world_size must be >= 1 (1 is the single-rank "
                           "deployment; 0 admits no gang at all)"));
  if (auto s = c.jobs.validate_retention(); !s) return s;
  if (auto s = c.jobs.validate_bounds(); !s) return s;
  if (auto s = c.server.limits.validate(); !s) return s;
  if (auto s = c.observability.validate(); !s) return s;
  if (auto s = c.engine.validate(); !s) return s;
  if (auto r = resolve_memory_limit(c.engine.memory_limit, options.memory); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = c.server.peer_settings(); !r) return std::unexpected(std::move(r.error()));
  if (auto s = c.inference.validate(); !s) return s;
  return c.models.validate();
}

}  // namespace

namespace {

std::vector<std::filesystem::path> search_dirs_of(const std::map<std::string, std::string>& env,
                                                  const LoadOptions& options) {
  if (options.search_dirs) return *options.search_dirs;
  std::vector<std::filesystem::path> dirs = {".", "/etc/tavro"};
  if (auto p = platform_config_dir(env)) dirs.push_back(*p);
  return dirs;
}

}  // namespace

std::optional<std::filesystem::path> config_file_in_use(
    const std::optional<std::filesystem::path>& path) {
  auto env = environment_snapshot();
  return find_config_file(path, env, search_dirs_of(env, {}));
}

Result<TavroConfig> TavroConfig::load_with_env(const std::optional<std::filesystem::path>& path,
                                               const std::map<std::string, std::string>& env,
                                               const LoadOptions& options) {
  std::vector<std::filesystem::path> dirs = search_dirs_of(env, options);

  std::string text;
  if (auto file = find_config_file(path, env, dirs)) {
    auto read = read_config_text(*file);
    if (!read) return std::unexpected(std::move(read.error()));
    text = std::move(*read);
  }
  auto expanded = expand_env_refs(text, env);
  if (!expanded) return std::unexpected(std::move(expanded.error()));

  auto parsed = parse_toml(*expanded);
  if (auto* fault = std::get_if<ParseFault>(&parsed))
    return fail(
        TavroError::config(fmt::format("invalid TOML: {}", value_error_with_position(*fault))));
  ConfigNode file_layer = ConfigNode::from_toml(Value{std::move(std::get<Table>(parsed))});

  auto env_result = env_layer(env);
  if (auto* refusal = std::get_if<std::string>(&env_result))
    return fail(TavroError::config(std::move(*refusal)));
  ConfigNode& env_tree = std::get<ConfigNode>(env_result);
  std::vector<std::string> env_names = env_tree.env_names();

  ConfigNode merged = ConfigNode::merge(std::move(file_layer), std::move(env_tree));
  Ctx ctx;
  auto config = read_tavro_config(ctx, std::move(merged), env);
  if (!config) {
    std::string path_text = ctx.recorded ? ctx.recorded->text() : ".";
    return fail(TavroError::config(render_config_error(config.error(), path_text, env_names)));
  }
  if (auto s = validate_loaded(*config, options); !s) return std::unexpected(std::move(s.error()));
  return std::move(*config);
}

std::map<std::string, std::string> environment_snapshot() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    std::string value(entry.substr(eq + 1));
    // Entries that are not text are left out of the snapshot.
    if (!valid_utf8(name) || !valid_utf8(value)) continue;
    env.emplace(std::move(name), std::move(value));
  }
  return env;
}

Result<TavroConfig> TavroConfig::load(const std::optional<std::filesystem::path>& path) {
  return load_with_env(path, environment_snapshot());
}

TavroConfig TavroConfig::defaults() {
  return defaults(environment_snapshot());
}

}  // namespace tavro::config
