#include "db/storage/url.h"

#include <fmt/format.h>

#include "platform/objstore/object_store.h"

namespace tavro::storage {

StorageResult<StorageScheme> parse_storage_scheme(std::string_view scheme) {
  if (scheme == "file") return StorageScheme::File;
  if (scheme == "memory") return StorageScheme::Memory;
  if (scheme == "s3") return StorageScheme::S3;
  if (scheme == "gs" || scheme == "gcs") return StorageScheme::Gcs;
  if (scheme == "azure" || scheme == "abfss") return StorageScheme::Azure;
  if (scheme == "r2") return StorageScheme::R2;
  return storage_fail(
      StorageError::InvalidUrl{std::string(scheme), fmt::format("unknown scheme '{}://'", scheme)});
}

StorageResult<StorageUrl> StorageUrl::parse(std::string_view text) {
  if (text.empty()) return storage_fail(StorageError::InvalidUrl{"", "URL is empty"});
  auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    std::string path(text);
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    if (path.starts_with('/')) return StorageUrl("file://" + path);
    return StorageUrl("file://./" + path);
  }
  auto scheme = parse_storage_scheme(text.substr(0, sep));
  if (!scheme) return storage_fail(std::move(scheme.error()));
  return StorageUrl(std::string(text));
}

StorageScheme StorageUrl::scheme() const {
  auto sep = text_.find("://");
  auto scheme = parse_storage_scheme(
      sep == std::string::npos ? std::string_view() : std::string_view(text_).substr(0, sep));
  // Only parse() makes URLs, and it checked the scheme.
  if (!scheme) std::abort();
  return *scheme;
}

std::string_view StorageUrl::after_scheme() const {
  auto sep = text_.find("://");
  if (sep == std::string::npos) return {};
  return std::string_view(text_).substr(sep + 3);
}

StorageRootKey StorageUrl::store_root() const {
  StorageScheme s = scheme();
  if (!is_cloud(s)) return StorageRootKey{s, ""};
  std::string_view rest = after_scheme();
  return StorageRootKey{s, std::string(rest.substr(0, rest.find('/')))};
}

StorageResult<std::string> object_path_for(const StorageUrl& url, std::string_view location) {
  std::string_view rest = location;
  if (is_cloud(url.scheme())) {
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  } else {
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  auto path = objstore::parse_path(rest);
  if (!path) return storage_fail(StorageError::Layout{std::string(location), path.error().message});
  return std::move(*path);
}

StorageResult<std::string> StorageUrl::object_path() const {
  return object_path_for(*this, after_scheme());
}

StorageResult<std::string> StorageUrl::object_path_with_extension(
    std::string_view extension) const {
  std::string_view rest = after_scheme();
  auto last_slash = rest.rfind('/');
  // A cloud URL's first segment is its bucket ("s3://my.bucket"), never an
  // object whose extension could be swapped.
  bool names_object = last_slash != std::string_view::npos || !is_cloud(scheme());
  std::size_t segment_start = last_slash == std::string_view::npos ? 0 : last_slash + 1;
  std::string_view segment = rest.substr(segment_start);
  auto dot = segment.rfind('.');
  // A dot that starts the segment ("..", ".hidden") is not an extension.
  if (!names_object || dot == std::string_view::npos || dot == 0) {
    return storage_fail(StorageError::Layout{std::string(rest), "no file extension to swap"});
  }
  std::string swapped = fmt::format("{}.{}", rest.substr(0, segment_start + dot), extension);
  return object_path_for(*this, swapped);
}

std::string StorageUrl::local_stem() const {
  std::string rest(after_scheme());
  auto slash = rest.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view last = std::string_view(rest).substr(start);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || last == "..") return rest;
  return rest.substr(0, start + dot);
}

std::vector<std::string_view> segment_sidecar_files(StoragePrecision precision) {
  std::vector<std::string_view> files = {"usearch", "rowmap", "manifest.json"};
  if (precision != StoragePrecision::F32) files.push_back("rawf32");
  if (precision == StoragePrecision::Binary) files.push_back("threshold");
  return files;
}

std::vector<std::string_view> required_sidecar_files(StoragePrecision precision,
                                                     std::uint64_t rows) {
  if (rows == 0) return {};
  std::vector<std::string_view> files = {"usearch", "rowmap", "manifest.json"};
  if (precision == StoragePrecision::F16 || precision == StoragePrecision::Int8)
    files.push_back("rawf32");
  if (precision == StoragePrecision::Binary) files.push_back("threshold");
  return files;
}

}  // namespace tavro::storage
