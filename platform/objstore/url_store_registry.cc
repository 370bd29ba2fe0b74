#include <fmt/format.h>

#include "platform/objstore/duckdb_file_system.h"

namespace tavro::objstore {

namespace {
constexpr std::string_view kSchemes[] = {"s3://",  "r2://",    "gs://",
                                         "gcs://", "azure://", "abfss://"};
}

std::shared_ptr<ObjectStore> UrlStoreRegistry::register_store(std::string scheme,
                                                              std::string authority,
                                                              std::shared_ptr<ObjectStore> store) {
  std::lock_guard lock(mutex_);
  auto& slot = stores_[{std::move(scheme), std::move(authority)}];
  return std::exchange(slot, std::move(store));
}

Result<std::pair<std::shared_ptr<ObjectStore>, std::string>> UrlStoreRegistry::resolve(
    std::string_view url) const {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    return std::unexpected(
        Error{ErrorKind::InvalidPath, "not an object-store URL", std::string(url)});
  }
  std::string scheme(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  auto key = parse_path(path);
  if (!key) return std::unexpected(std::move(key.error()));
  std::lock_guard lock(mutex_);
  auto it = stores_.find({scheme, authority});
  if (it == stores_.end()) {
    return std::unexpected(
        Error{ErrorKind::NotFound,
              fmt::format("no object store is registered for {}://{}", scheme, authority),
              std::string(url)});
  }
  return std::pair{it->second, std::move(*key)};
}

bool UrlStoreRegistry::handles_url(std::string_view url) {
  for (auto s : kSchemes) {
    if (url.starts_with(s)) return true;
  }
  return false;
}

}  // namespace tavro::objstore
