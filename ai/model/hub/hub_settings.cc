#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ai/model/hub/hub.h"
#include "base/utf8.h"
#include "platform/telemetry/log.h"

namespace tavro::model::hub {

namespace {

constexpr std::string_view kTarget = "tavro_ai::model::hub";

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Trims white space in the Unicode sense from both ends.
std::string trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    auto c = decode_utf8_at(text, begin, len);
    if (!c || !is_space(*c)) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t len = 0;
    auto c = decode_utf8_at(text, i, len);
    if (!c) {
      end = i + 1;
      ++i;
      continue;
    }
    if (!is_space(*c)) end = i + len;
    i += len;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<fs::path> home_dir(const HubEnv& env) {
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

bool truthy(std::string_view v) {
  auto t = trim(v);
  if (t == "1") return true;
  std::string l;
  for (char c : t) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return l == "on" || l == "yes" || l == "true";
}

}  // namespace

std::optional<std::string> env_var_nonempty(const HubEnv& env, std::string_view name) {
  auto v = env(name);
  if (!v || !valid_utf8(*v)) return std::nullopt;
  auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

Result<fs::path> hub_cache_root(const config::ModelsConfig& models, const HubEnv& env) {
  if (models.hub_cache_dir) return *models.hub_cache_dir / "hub";
  if (auto v = env_var_nonempty(env, "HF_HUB_CACHE")) return fs::path(*v);
  if (auto v = env_var_nonempty(env, "HF_HOME")) return fs::path(*v) / "hub";
  if (auto h = home_dir(env)) return *h / ".cache" / "huggingface" / "hub";
  return fail(TavroError::config(
      "cannot resolve a Hugging Face Hub cache root: `[models] hub_cache_dir` is unset, "
      "`HF_HUB_CACHE` is unset, `HF_HOME` is unset, and no home directory could be determined "
      "(HOME/USERPROFILE unset, and no password-database entry for this user) — set `[models] "
      "hub_cache_dir`, `HF_HUB_CACHE`, or `HF_HOME` explicitly"));
}

Result<std::optional<std::string>> hub_token(const config::ModelsConfig& models,
                                             const HubEnv& env) {
  if (models.hub_token) {
    auto secret = models.hub_token->resolve();
    if (!secret) return fail(std::move(secret.error()));
    return std::optional<std::string>(secret->expose());
  }
  if (auto v = env_var_nonempty(env, "HF_TOKEN")) return v;
  if (auto v = env_var_nonempty(env, "HUGGING_FACE_HUB_TOKEN")) return v;
  std::optional<fs::path> file;
  if (auto v = env_var_nonempty(env, "HF_TOKEN_PATH")) {
    file = *v;
  } else if (auto home = env_var_nonempty(env, "HF_HOME")) {
    file = fs::path(*home) / "token";
  } else if (auto h = home_dir(env)) {
    file = *h / ".cache" / "huggingface" / "token";
  }
  if (!file) return std::optional<std::string>();
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::optional<std::string>();
  std::stringstream ss;
  ss << in.rdbuf();
  auto text = ss.str();
  if (in.bad() || !valid_utf8(text)) return std::optional<std::string>();
  auto t = trim(text);
  if (t.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(t));
}

bool hub_offline(const config::ModelsConfig& models, const HubEnv& env) {
  if (models.offline) return *models.offline;
  auto v = env_var_nonempty(env, "HF_HUB_OFFLINE");
  if (!v) v = env_var_nonempty(env, "TRANSFORMERS_OFFLINE");
  return v && truthy(*v);
}

std::optional<std::string> hub_endpoint(const config::ModelsConfig& models, const HubEnv& env) {
  if (models.hub_endpoint) return models.hub_endpoint;
  return env_var_nonempty(env, "HF_ENDPOINT");
}

Result<HubClient> HubCache::build_client(const std::optional<std::string>& token,
                                         std::string token_origin,
                                         std::chrono::seconds idle_timeout, int max_redirects) {
  if (token && !HubClient::valid_header_value("Bearer " + *token)) {
    return fail(TavroError::config(
        "the Hugging Face Hub token is not a valid header: failed to parse header value"));
  }
  return HubClient(token, std::move(token_origin), idle_timeout, max_redirects);
}

Result<std::shared_ptr<const HubCache>> HubCache::from_config(const config::ModelsConfig& models,
                                                              const HubEnv& env) {
  auto root = hub_cache_root(models, env);
  if (!root) return fail(std::move(root.error()));
  std::string endpoint(hub_endpoint(models, env).value_or(std::string(kDefaultHubEndpoint)));
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  auto token = hub_token(models, env);
  if (!token) return fail(std::move(token.error()));
  std::shared_ptr<HubCache> hub(new HubCache());
  hub->cache_root_ = std::move(*root);
  hub->idle_timeout_ = std::chrono::seconds(models.hub_idle_timeout_secs.value_or(60));
  // A token is only ever sent to the endpoint's own origin; an endpoint that
  // is not an http(s) URL gets none.
  std::string origin = url_origin(endpoint).value_or("");
  auto follow = build_client(*token, origin, hub->idle_timeout_, 10);
  if (!follow) return fail(std::move(follow.error()));
  auto no_redirect = build_client(*token, origin, hub->idle_timeout_, 0);
  if (!no_redirect) return fail(std::move(no_redirect.error()));
  hub->follow_.emplace(std::move(*follow));
  hub->no_redirect_.emplace(std::move(*no_redirect));
  hub->endpoint_ = std::move(endpoint);
  hub->offline_ = hub_offline(models, env);
  if (auto swept = hub->sweep_abandoned_partials(); swept > 0) {
    log::info(kTarget, "Hub: removed partial files of abandoned transfers",
              {{"count", swept}, {"cache_root", hub->cache_root_.string()}});
  }
  return std::shared_ptr<const HubCache>(std::move(hub));
}

std::size_t HubCache::sweep_abandoned_partials() const {
  // A live transfer writes at least once per idle timeout or fails; twice
  // that, and a minute more, cannot be a transfer still running.
  auto cutoff = fs::file_time_type::clock::now() - 2 * idle_timeout_ - std::chrono::minutes(1);
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator repos(cache_root_, ec);
  if (ec) return 0;
  for (const auto& repo : repos) {
    fs::directory_iterator blobs(repo.path() / "blobs", ec);
    if (ec) continue;
    for (const auto& entry : blobs) {
      auto name = entry.path().filename().string();
      if (!name.ends_with(".part") || !entry.is_regular_file(ec)) continue;
      auto t = entry.last_write_time(ec);
      if (ec || t > cutoff) continue;
      if (fs::remove(entry.path(), ec)) ++removed;
    }
  }
  return removed;
}

}  // namespace tavro::model::hub
