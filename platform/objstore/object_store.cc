#include "platform/objstore/object_store.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavro::objstore {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::PreconditionFailed: return "precondition failed";
    case ErrorKind::NotSupported: return "not supported";
    case ErrorKind::InvalidPath: return "invalid path";
    case ErrorKind::Network: return "network error";
    case ErrorKind::Other: return "object-store error";
  }
  return "object-store error";
}

std::string Error::display() const {
  return fmt::format("{} at '{}': {}", to_string(kind), path, message);
}

Result<std::string> parse_path(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::string();
  auto refuse = [&](std::string reason) {
    return std::unexpected(Error{ErrorKind::InvalidPath, std::move(reason), std::string(text)});
  };
  std::size_t begin = 0;
  while (true) {
    std::size_t slash = rest.find('/', begin);
    std::string_view seg = rest.substr(
        begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin);
    if (seg.empty()) return refuse("path contains an empty segment");
    if (seg == "." || seg == "..")
      return refuse(fmt::format("path segment '{}' is not allowed", seg));
    for (unsigned char c : seg) {
      if (c < 0x20 || c == 0x7f) return refuse("path contains a control character");
    }
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return std::string(rest);
}

std::optional<std::string> staged_object_location(std::string_view location) {
  const std::size_t slash = location.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "" : location.substr(0, slash + 1);
  std::string_view name = location.substr(dir.size());
  constexpr std::size_t kRandom = 16;
  if (!name.starts_with('.') || !name.ends_with(kStagingSuffix)) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(kStagingSuffix.size());
  if (name.size() < kRandom + 2 || name[name.size() - kRandom - 1] != '.') return std::nullopt;
  const std::string_view random = name.substr(name.size() - kRandom);
  if (!std::all_of(random.begin(), random.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return std::string(dir) + std::string(name.substr(0, name.size() - kRandom - 1));
}

Result<GetResult> ObjectStore::get_range(std::string_view path, std::uint64_t start,
                                         std::uint64_t end) {
  GetOptions options;
  options.range = ByteRange{start, end};
  return get(path, options);
}

Result<bool> ObjectStore::adopt_file(std::string_view, const std::filesystem::path&,
                                     const PutOptions&) {
  return false;
}

Result<std::vector<OpenUpload>> ObjectStore::list_uploads(std::string_view) {
  return std::vector<OpenUpload>{};
}

Status ObjectStore::abort_upload(const OpenUpload&) {
  return {};
}

Result<ObjectMeta> ObjectStore::head(std::string_view path) {
  GetOptions options;
  options.head = true;
  auto got = get(path, options);
  if (!got) return std::unexpected(std::move(got.error()));
  return std::move(got->meta);
}

Result<ListResult> ObjectStore::list(std::string_view prefix, const ListOptions& options) {
  ListResult out;
  std::string token;
  while (true) {
    auto page = list_page(prefix, options, token);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& o : page->objects) out.objects.push_back(std::move(o));
    for (auto& p : page->common_prefixes) out.common_prefixes.push_back(std::move(p));
    if (page->next_token.empty()) break;
    if (page->next_token == token) {
      return std::unexpected(
          Error{ErrorKind::Other, "listing did not advance", std::string(prefix)});
    }
    token = std::move(page->next_token);
  }
  return out;
}

namespace {

// Reads one object version chunk by chunk with ranged gets pinned to the
// etag of the first answer, so a rewrite in the middle is noticed instead of
// splicing two versions together.
class ChunkedReadStream final : public ReadStream {
 public:
  ChunkedReadStream(ObjectStore& store, std::string path, ObjectMeta meta, std::size_t chunk)
      : store_(store),
        path_(std::move(path)),
        meta_(std::move(meta)),
        chunk_(std::max<std::size_t>(chunk, 1)) {}

  Result<std::size_t> read(std::span<char> into) override {
    std::size_t filled = 0;
    while (filled < into.size()) {
      if (buffer_pos_ == buffer_.size()) {
        if (offset_ >= meta_.size) break;
        GetOptions options;
        options.range = ByteRange{offset_, std::min<std::uint64_t>(meta_.size, offset_ + chunk_)};
        options.if_match = meta_.etag;
        auto got = store_.get(path_, options);
        if (!got) return std::unexpected(std::move(got.error()));
        // Checked here as well: a server that ignores If-Match must not
        // splice two versions together either.
        if (!meta_.etag.empty() && !got->meta.etag.empty() && got->meta.etag != meta_.etag) {
          return std::unexpected(
              Error{ErrorKind::PreconditionFailed, "object changed while it was read", path_});
        }
        if (got->bytes.empty()) {
          return std::unexpected(
              Error{ErrorKind::Other, "object ended before its reported size", path_});
        }
        offset_ += got->bytes.size();
        buffer_ = std::move(got->bytes);
        buffer_pos_ = 0;
      }
      std::size_t n = std::min(into.size() - filled, buffer_.size() - buffer_pos_);
      std::copy_n(buffer_.data() + buffer_pos_, n, into.data() + filled);
      buffer_pos_ += n;
      filled += n;
    }
    return filled;
  }

  const ObjectMeta& meta() const override { return meta_; }

 private:
  ObjectStore& store_;
  std::string path_;
  ObjectMeta meta_;
  std::size_t chunk_;
  std::uint64_t offset_ = 0;
  std::string buffer_;
  std::size_t buffer_pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<ReadStream>> ObjectStore::open_read(std::string_view path,
                                                           std::size_t chunk_size) {
  auto meta = head(path);
  if (!meta) return std::unexpected(std::move(meta.error()));
  return std::make_unique<ChunkedReadStream>(*this, std::string(path), std::move(*meta),
                                             chunk_size);
}

}  // namespace tavro::objstore
