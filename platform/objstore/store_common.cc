#include "platform/objstore/store_common.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace tavro::objstore::detail {

Status check_put_condition(const PutOptions& options, const std::optional<std::string>& current,
                           std::string_view path) {
  switch (options.mode) {
    case PutMode::Overwrite: return {};
    case PutMode::Create:
      if (current)
        return std::unexpected(
            make_error(ErrorKind::PreconditionFailed, "object already exists", path));
      return {};
    case PutMode::Update:
      if (!current)
        return std::unexpected(
            make_error(ErrorKind::NotFound, "object to update does not exist", path));
      if (*current != options.expected_etag) {
        return std::unexpected(
            make_error(ErrorKind::PreconditionFailed, "object changed: etag does not match", path));
      }
      return {};
  }
  return {};
}

Status check_get_condition(const GetOptions& options, const std::string& current,
                           std::string_view path) {
  if (!options.if_match.empty() && options.if_match != current) {
    return std::unexpected(
        make_error(ErrorKind::PreconditionFailed, "object changed: etag does not match", path));
  }
  if (!options.if_none_match.empty() &&
      (options.if_none_match == current || options.if_none_match == "*")) {
    return std::unexpected(make_error(ErrorKind::PreconditionFailed, "object not modified", path));
  }
  return {};
}

Result<ByteRange> clamp_range(const std::optional<ByteRange>& range, std::uint64_t size,
                              std::string_view path) {
  if (!range) return ByteRange{0, size};
  if (range->end < range->start) {
    return std::unexpected(make_error(
        ErrorKind::Other, fmt::format("invalid range {}..{}", range->start, range->end), path));
  }
  if (range->start == range->end) return ByteRange{range->start, range->start};
  if (range->start >= size) {
    return std::unexpected(make_error(
        ErrorKind::Other,
        fmt::format("range start {} is past the end of an object of {} bytes", range->start, size),
        path));
  }
  return ByteRange{range->start, std::min(range->end, size)};
}

Result<ByteRange> requested_range(const GetOptions& options, std::uint64_t size,
                                  std::string_view path) {
  if (options.range && options.suffix)
    return std::unexpected(make_error(ErrorKind::Other, "a read names a range or a suffix", path));
  if (options.suffix) return ByteRange{size - std::min(*options.suffix, size), size};
  return clamp_range(options.range, size, path);
}

std::string directory_prefix(std::string_view prefix) {
  std::string out(prefix);
  while (out.ends_with('/')) out.pop_back();
  if (!out.empty()) out.push_back('/');
  return out;
}

ListPage page_listing(std::vector<ObjectMeta> all, std::string_view prefix,
                      const ListOptions& options, std::string_view page_token) {
  std::string dir = directory_prefix(prefix);
  std::sort(all.begin(), all.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  // Entries in listing order: objects, and for delimited listings the
  // next-level prefixes, each once, interleaved by name as S3 returns them.
  struct Entry {
    std::string key;
    std::size_t object = SIZE_MAX;
  };
  std::vector<Entry> entries;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& loc = all[i].location;
    if (!loc.starts_with(dir)) continue;
    if (options.delimited) {
      auto slash = loc.find('/', dir.size());
      if (slash != std::string::npos) {
        std::string p = loc.substr(0, slash);
        if (seen.insert(p).second) entries.push_back({p + "/", SIZE_MAX});
        continue;
      }
    }
    entries.push_back({loc, i});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::size_t page = options.page_size == 0 ? 1000 : options.page_size;
  auto first = std::upper_bound(entries.begin(), entries.end(), page_token,
                                [](std::string_view t, const Entry& e) { return t < e.key; });
  if (page_token.empty()) first = entries.begin();
  auto last =
      first + static_cast<std::ptrdiff_t>(std::min<std::size_t>(page, entries.end() - first));
  ListPage out;
  for (auto it = first; it != last; ++it) {
    if (it->object == SIZE_MAX) {
      out.common_prefixes.push_back(it->key.substr(0, it->key.size() - 1));
    } else {
      out.objects.push_back(all[it->object]);
    }
  }
  if (last != entries.end() && last != first) out.next_token = (last - 1)->key;
  return out;
}

}  // namespace tavro::objstore::detail
