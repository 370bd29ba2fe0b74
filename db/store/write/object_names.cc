#include "db/store/write/object_names.h"

#include <ctime>

#include <fmt/format.h>

#include "base/reserved_names.h"
#include "db/storage/storage_error.h"
#include "db/store/manifest/object_keys.h"

namespace tavro::store {
namespace {

constexpr std::string_view kParquet = ".parquet";

TavroError not_parquet(const storage::StorageUrl& url) {
  return TavroError::other(
      fmt::format("result-table URL '{}' does not name a `.parquet` object", url.text()));
}

// The URL text without ".parquet", split at its last '/'.
Result<std::pair<std::string_view, std::string_view>> parent_and_stem(
    const storage::StorageUrl& url) {
  std::string_view text = url.text();
  if (!text.ends_with(kParquet)) return fail(not_parquet(url));
  text.remove_suffix(kParquet.size());
  const auto slash = text.rfind('/');
  const auto scheme_end = text.find("://");
  if (slash == std::string_view::npos ||
      (scheme_end != std::string_view::npos && slash < scheme_end + 3))
    return fail(
        TavroError::other(fmt::format("result-table URL '{}' has no parent prefix", url.text())));
  return std::pair{text.substr(0, slash), text.substr(slash + 1)};
}

Result<storage::StorageUrl> parse_url(std::string_view text) {
  auto url = storage::StorageUrl::parse(text);
  if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
  return std::move(*url);
}

}  // namespace

std::expected<std::string, std::string> validate_identifier(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty"));
  if (text.size() >= 64)
    return std::unexpected(fmt::format("length must be 1..=63 (got {})", text.size()));
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return std::unexpected(
          fmt::format("only lowercase ASCII, digits, and `_` allowed; got: {}", text));
  }
  if (is_reserved_table_name(text)) return std::unexpected(reserved_table_name_refusal(text));
  return std::string(text);
}

std::string sanitize_name_segment(std::string_view model_id) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < model_id.size() && chars < 64;) {
    const auto lead = static_cast<unsigned char>(model_id[i]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    len = std::min(len, model_id.size() - i);
    const char c = model_id[i];
    if (len == 1 && (c == ' ' || c == '.' || c == '/' || c == ':'))
      out.push_back('_');
    else
      out.append(model_id.substr(i, len));
    i += len;
    ++chars;
  }
  return out;
}

std::string stem_stamp(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:09}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

std::string table_stem(std::string_view table_name, std::string_view tag,
                       std::chrono::system_clock::time_point at, std::string_view suffix8) {
  return fmt::format("{}__{}__{}_{}", table_name, tag, stem_stamp(at), suffix8);
}

std::string tenant_path_segment(const std::optional<TenantId>& tenant) {
  return tenant ? tenant->to_string() : std::string("_global");
}

Result<storage::StorageUrl> table_parquet_url(std::string_view root,
                                              std::string_view tenant_segment,
                                              std::string_view stem) {
  while (root.ends_with('/')) root.remove_suffix(1);
  return parse_url(fmt::format("{}/{}/{}.parquet", root, tenant_segment, stem));
}

Result<std::string> table_object_stem(const storage::StorageUrl& table_url) {
  auto parts = parent_and_stem(table_url);
  if (!parts) return fail(std::move(parts.error()));
  return fmt::format("{}/{}", parts->first, parts->second);
}

Result<std::string> version_object_stem(const storage::StorageUrl& table_url,
                                        std::int64_t version) {
  auto parts = parent_and_stem(table_url);
  if (!parts) return fail(std::move(parts.error()));
  return fmt::format("{}/{}__v{}", parts->first, parts->second, version);
}

Result<storage::StorageUrl> version_parquet_url(const storage::StorageUrl& table_url,
                                                std::int64_t version) {
  auto stem = version_object_stem(table_url, version);
  if (!stem) return fail(std::move(stem.error()));
  return parse_url(*stem + ".parquet");
}

Result<storage::StorageUrl> version_deletes_url(const storage::StorageUrl& table_url,
                                                std::int64_t version) {
  auto stem = version_object_stem(table_url, version);
  if (!stem) return fail(std::move(stem.error()));
  return parse_url(*stem + ".deletes.parquet");
}

Result<storage::StorageUrl> version_manifest_url(const storage::StorageUrl& table_url,
                                                 std::int64_t version) {
  auto stem = version_object_stem(table_url, version);
  if (!stem) return fail(std::move(stem.error()));
  return parse_url(*stem + ".version.json");
}

Result<storage::StorageUrl> segment_index_url(const storage::StorageUrl& table_url,
                                              std::int64_t segment) {
  std::string_view text = table_url.text();
  if (!text.ends_with(kParquet)) return fail(not_parquet(table_url));
  text.remove_suffix(kParquet.size());
  return parse_url(fmt::format("{}__seg{}.idx", text, segment));
}

std::optional<std::string> segment_sidecar_url_text(std::string_view index_path,
                                                    std::string_view kind) {
  return swap_url_extension_text(index_path, kind);
}

Result<storage::StorageUrl> segment_sidecar_url(const storage::StorageUrl& index_url,
                                                std::string_view kind) {
  auto text = segment_sidecar_url_text(index_url.text(), kind);
  if (!text)
    return fail(TavroError::config(fmt::format(
        "index segment URL '{}' has no extension to name its '{}' file", index_url.text(), kind)));
  return parse_url(*text);
}

}  // namespace tavro::store
