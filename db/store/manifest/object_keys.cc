#include "db/store/manifest/object_keys.h"

#include <fmt/format.h>

namespace tavro::store {

std::optional<std::string> relative_object_key(std::string_view root, std::string_view url) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (!url.starts_with(root)) return std::nullopt;
  std::string_view rest = url.substr(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

std::optional<std::string> swap_url_extension_text(std::string_view url, std::string_view ext) {
  const std::size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = url.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return fmt::format("{}/{}.{}", url.substr(0, slash), name.substr(0, dot), ext);
}

KeySet table_object_keys(std::string_view root, std::string_view table_url) {
  KeySet keys;
  if (auto k = relative_object_key(root, table_url)) keys.insert(std::move(*k));
  if (auto sidecar = swap_url_extension_text(table_url, kMaterializationSidecar))
    if (auto k = relative_object_key(root, *sidecar)) keys.insert(std::move(*k));
  return keys;
}

std::string key_parent(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(key.substr(0, slash));
}

}  // namespace tavro::store
