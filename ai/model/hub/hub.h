#pragma once

// The model hub: its settings, the local hub cache and the download of one
// repository file into it.
//
// The cache keeps the layout other hub tools use, so a cache root can be
// shared with them: per repository a folder "models--owner--name" with
// "blobs/ETAG" (complete contents only, moved into place when a transfer's
// byte count matched the announced size), "snapshots/COMMIT/FILE" (relative
// links into blobs, made after their blob) and "refs/REVISION" (the commit,
// written after the snapshot entry). No lock guards it: each transfer
// writes its own partial file and every step is idempotent.
//
// Everything the hub sends that becomes a path is checked first: repository
// ids, listed file names, commits and etags must be plain relative names,
// and a file's snapshot entry must stay inside its repository folder.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/model/hub/hub_http.h"
#include "base/tavro_error.h"
#include "db/config/config.h"
#include "db/config/environment.h"

namespace tavro::model::hub {

namespace fs = std::filesystem;

using HubEnv = config::EnvLookup;

// The hosted hub, used when no endpoint is configured.
inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";
inline constexpr std::string_view kListingLabel = "<listing>";

// The variable's value trimmed of white space; none when unset or blank.
std::optional<std::string> env_var_nonempty(const HubEnv& env, std::string_view name);
Result<fs::path> hub_cache_root(const config::ModelsConfig& models, const HubEnv& env);
Result<std::optional<std::string>> hub_token(const config::ModelsConfig& models, const HubEnv& env);
bool hub_offline(const config::ModelsConfig& models, const HubEnv& env);
std::optional<std::string> hub_endpoint(const config::ModelsConfig& models, const HubEnv& env);

// The hub handle of a session: built once, read-only afterwards.
class HubCache {
 public:
  static Result<std::shared_ptr<const HubCache>> from_config(const config::ModelsConfig& models,
                                                             const HubEnv& env);
  // A client sending the token (when given) to `token_origin` only.
  static Result<HubClient> build_client(const std::optional<std::string>& token,
                                        std::string token_origin, std::chrono::seconds idle_timeout,
                                        int max_redirects);

  const fs::path& cache_root() const { return cache_root_; }
  const std::string& endpoint() const { return endpoint_; }
  std::chrono::seconds idle_timeout() const { return idle_timeout_; }
  bool offline() const { return offline_; }
  const HubClient& follow_client() const { return *follow_; }
  const HubClient& no_redirect_client() const { return *no_redirect_; }

  // Removes partial files of transfers abandoned by an earlier process:
  // those untouched for longer than a live transfer can go without
  // progress. Returns how many went.
  std::size_t sweep_abandoned_partials() const;

  // Links `snapshot` to ../(n+1 times)/blobs/ETAG, n the component count of
  // `file`; an existing entry counts as made.
  static Status link_snapshot_to_blob(const std::string& etag, const fs::path& snapshot,
                                      const std::string& file);

 private:
  HubCache() = default;

  fs::path cache_root_;
  std::string endpoint_;
  std::chrono::seconds idle_timeout_{60};
  bool offline_ = false;
  std::optional<HubClient> follow_;
  std::optional<HubClient> no_redirect_;
};

enum class RepoKind : std::uint8_t { Model, Dataset, Space };

// One repository's place in the cache.
class RepoCacheDir {
 public:
  RepoCacheDir(fs::path root, std::string id, RepoKind kind, std::string revision);

  fs::path folder() const;
  fs::path ref_file() const;
  fs::path snapshot_dir(const std::string& commit) const;
  fs::path blob_file(const std::string& etag) const;
  // The snapshot entry of `file` for the commit the ref names, when it
  // resolves; every problem reads as a miss.
  std::optional<fs::path> cached_file(const std::string& file) const;
  Status write_ref(const std::string& commit) const;

 private:
  fs::path root_;
  std::string id_;
  RepoKind kind_;
  std::string revision_;
};

class HubRepo {
 public:
  // A model repository at revision "main". The id must be owner/name, each
  // part of letters, digits, "_", "-" and ".", and neither part "." or "..".
  static Result<HubRepo> model(const HubCache& hub, std::string id);

  const std::string& id() const { return id_; }
  const std::string& revision() const { return revision_; }
  // The id for models, "datasets/<id>" and "spaces/<id>" for the others.
  std::string url_path() const;
  RepoCacheDir cache_dir() const;

  // The file's snapshot path: from the cache when it holds it, else
  // downloaded. None when the hub says the file does not exist.
  Result<std::optional<fs::path>> get(const std::string& file) const;
  // The download proper, after a cache miss.
  Result<std::optional<fs::path>> download(const std::string& file) const;
  // The repository's file names as the hub lists them; none on any failure.
  std::optional<std::vector<std::string>> list_files() const;

 private:
  HubRepo(const HubCache& hub, std::string id) : hub_(&hub), id_(std::move(id)) {}

  const HubCache* hub_;
  std::string id_;
  RepoKind kind_ = RepoKind::Model;
  std::string revision_ = "main";
};

// A repository-relative file name that is safe to join under a folder:
// not empty, relative, no empty, "." or ".." component, no NUL or "\".
bool safe_repo_file_name(std::string_view name);

// A header's first value when every byte is a tab or 0x20..0x7E.
std::optional<std::string> header_text(const HubResponse& response, std::string_view name);
std::optional<std::string> location_header(const HubResponse& response);
// 2xx passes; 5xx and 429 are Unavailable, every other status a Model error.
Result<HubResponse> check_hub_status(const HubRepo& repo, HubResponse response,
                                     const std::string& file);
TavroError hub_unavailable(const HubRepo& repo, const std::string& file, std::string reason);
TavroError hub_transport_error(const HubRepo& repo, const std::string& file,
                               const HttpFailure& failure, std::chrono::seconds idle_timeout);
TavroError hub_missing_header(const HubRepo& repo, const std::string& file,
                              std::string_view header);

}  // namespace tavro::model::hub
