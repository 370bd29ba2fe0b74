#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "ai/model/http_status.h"
#include "ai/model/hub/hub.h"
#include "base/utf8.h"

namespace tavro::model::hub {

namespace {

std::string_view kind_plural(RepoKind kind) {
  switch (kind) {
    case RepoKind::Model: return "models";
    case RepoKind::Dataset: return "datasets";
    case RepoKind::Space: return "spaces";
  }
  return "models";
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool safe_id_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool safe_repo_file_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    auto slash = name.find('/', start);
    auto part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

RepoCacheDir::RepoCacheDir(fs::path root, std::string id, RepoKind kind, std::string revision)
    : root_(std::move(root)), id_(std::move(id)), kind_(kind), revision_(std::move(revision)) {}

fs::path RepoCacheDir::folder() const {
  return root_ / replace_all(fmt::format("{}/{}", kind_plural(kind_), id_), "/", "--");
}

fs::path RepoCacheDir::ref_file() const {
  return folder() / "refs" / revision_;
}

fs::path RepoCacheDir::snapshot_dir(const std::string& commit) const {
  return folder() / "snapshots" / commit;
}

fs::path RepoCacheDir::blob_file(const std::string& etag) const {
  return folder() / "blobs" / etag;
}

std::optional<fs::path> RepoCacheDir::cached_file(const std::string& file) const {
  if (!safe_repo_file_name(file)) return std::nullopt;
  std::ifstream in(ref_file(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto commit = ss.str();
  if (in.bad() || !valid_utf8(commit) || !safe_repo_file_name(commit) ||
      commit.find('/') != std::string::npos) {
    return std::nullopt;
  }
  auto path = snapshot_dir(commit) / file;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

Status RepoCacheDir::write_ref(const std::string& commit) const {
  auto path = ref_file();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(TavroError::io(ec.value(), path.parent_path().string()));
  std::string_view text = commit;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(TavroError::io(errno != 0 ? errno : EIO, path.string()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return fail(TavroError::io(errno != 0 ? errno : EIO, path.string()));
  return {};
}

Status HubCache::link_snapshot_to_blob(const std::string& etag, const fs::path& snapshot,
                                       const std::string& file) {
  std::error_code ec;
  if (fs::exists(snapshot, ec)) return {};
  std::size_t components = 1;
  for (char c : file) components += c == '/' ? 1 : 0;
  std::string target;
  for (std::size_t i = 0; i < components + 1; ++i) target += "../";
  target += "blobs/" + etag;
  if (::symlink(target.c_str(), snapshot.c_str()) != 0 && errno != EEXIST) {
    return fail(TavroError::io(errno, snapshot.string()));
  }
  return {};
}

Result<HubRepo> HubRepo::model(const HubCache& hub, std::string id) {
  auto slash = id.find('/');
  bool ok = slash != std::string::npos && safe_id_part(std::string_view(id).substr(0, slash)) &&
            safe_id_part(std::string_view(id).substr(slash + 1));
  if (!ok) {
    return fail(TavroError::Model{
        id,
        "not a hub repository id: expected owner/name, each of letters, digits, '_', '-' and "
        "'.', and neither '.' nor '..'"});
  }
  return HubRepo(hub, std::move(id));
}

std::string HubRepo::url_path() const {
  switch (kind_) {
    case RepoKind::Model: return id_;
    case RepoKind::Dataset: return "datasets/" + id_;
    case RepoKind::Space: return "spaces/" + id_;
  }
  return id_;
}

RepoCacheDir HubRepo::cache_dir() const {
  return RepoCacheDir(hub_->cache_root(), id_, kind_, revision_);
}

Result<std::optional<fs::path>> HubRepo::get(const std::string& file) const {
  if (!safe_repo_file_name(file)) {
    return fail(TavroError::Model{
        url_path(), fmt::format("{}: not a plain repository file name (relative, without '.' or "
                                "'..' components)",
                                file)});
  }
  if (auto hit = cache_dir().cached_file(file)) return hit;
  return download(file);
}

std::optional<std::string> header_text(const HubResponse& response, std::string_view name) {
  auto it = response.headers.find(std::string(name));
  if (it == response.headers.end()) return std::nullopt;
  for (char c : it->second) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return std::nullopt;
  }
  return it->second;
}

std::optional<std::string> location_header(const HubResponse& response) {
  return header_text(response, "location");
}

TavroError hub_unavailable(const HubRepo& repo, const std::string& file, std::string reason) {
  return TavroError::Unavailable{fmt::format("hf://{}/{}", repo.url_path(), file),
                                 std::move(reason)};
}

TavroError hub_missing_header(const HubRepo& repo, const std::string& file,
                              std::string_view header) {
  return TavroError::Model{
      repo.url_path(), fmt::format("{}: the Hub's answer carries no `{}` header", file, header)};
}

TavroError hub_transport_error(const HubRepo& repo, const std::string& file,
                               const HttpFailure& failure, std::chrono::seconds idle_timeout) {
  if (failure.timeout) {
    return hub_unavailable(repo, file,
                           fmt::format("no progress for {}s (`[models] hub_idle_timeout_secs`): "
                                       "the transfer stalled",
                                       idle_timeout.count()));
  }
  return hub_unavailable(repo, file, failure.text);
}

Result<HubResponse> check_hub_status(const HubRepo& repo, HubResponse response,
                                     const std::string& file) {
  auto s = response.status;
  if (s >= 200 && s <= 299) return response;
  auto reason = fmt::format("the Hub answered {}", http_status_text(s));
  if ((s >= 500 && s <= 599) || s == 429) return fail(hub_unavailable(repo, file, reason));
  return fail(TavroError::Model{repo.url_path(), fmt::format("{}: {}", file, reason)});
}

}  // namespace tavro::model::hub
