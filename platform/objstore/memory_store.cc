#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/objstore/object_store.h"
#include "platform/objstore/store_common.h"

namespace tavro::objstore {
namespace {

using detail::make_error;

struct MemoryObject {
  std::string bytes;
  std::string etag;
  std::chrono::system_clock::time_point modified;
};

class MemoryStore final : public ObjectStore, public std::enable_shared_from_this<MemoryStore> {
 public:
  std::string describe() const override { return "InMemory"; }

  Result<PutResult> put(std::string_view path, std::string_view bytes,
                        const PutOptions& options) override {
    auto p = parse_path(path);
    if (!p) return std::unexpected(std::move(p.error()));
    std::lock_guard lock(mutex_);
    auto it = objects_.find(*p);
    std::optional<std::string> current;
    if (it != objects_.end()) current = it->second.etag;
    if (auto ok = detail::check_put_condition(options, current, *p); !ok)
      return std::unexpected(ok.error());
    std::string etag = fmt::format("\"{}\"", ++version_);
    objects_[*p] = MemoryObject{std::string(bytes), etag, std::chrono::system_clock::now()};
    return PutResult{etag};
  }

  Result<GetResult> get(std::string_view path, const GetOptions& options) override {
    auto p = parse_path(path);
    if (!p) return std::unexpected(std::move(p.error()));
    std::lock_guard lock(mutex_);
    auto it = objects_.find(*p);
    if (it == objects_.end())
      return std::unexpected(make_error(ErrorKind::NotFound, "object not found", *p));
    const auto& obj = it->second;
    if (auto ok = detail::check_get_condition(options, obj.etag, *p); !ok)
      return std::unexpected(ok.error());
    GetResult out;
    out.meta = ObjectMeta{*p, obj.modified, obj.bytes.size(), obj.etag};
    if (options.head) return out;
    auto range = detail::requested_range(options, obj.bytes.size(), *p);
    if (!range) return std::unexpected(std::move(range.error()));
    out.range = *range;
    out.bytes = obj.bytes.substr(range->start, range->end - range->start);
    return out;
  }

  Status remove(std::string_view path) override {
    auto p = parse_path(path);
    if (!p) return std::unexpected(std::move(p.error()));
    std::lock_guard lock(mutex_);
    if (objects_.erase(*p) == 0)
      return std::unexpected(make_error(ErrorKind::NotFound, "object not found", *p));
    return {};
  }

  Result<ListPage> list_page(std::string_view prefix, const ListOptions& options,
                             std::string_view page_token) override {
    auto p = parse_path(prefix);
    if (!p) return std::unexpected(std::move(p.error()));
    std::vector<ObjectMeta> all;
    {
      std::lock_guard lock(mutex_);
      std::string dir = detail::directory_prefix(*p);
      for (auto it = objects_.lower_bound(dir); it != objects_.end() && it->first.starts_with(dir);
           ++it) {
        all.push_back(
            ObjectMeta{it->first, it->second.modified, it->second.bytes.size(), it->second.etag});
      }
    }
    return detail::page_listing(std::move(all), *p, options, page_token);
  }

  Result<std::unique_ptr<Upload>> put_multipart(std::string_view path,
                                                const PutOptions& options) override;

 private:
  friend class MemoryUpload;
  std::mutex mutex_;
  std::map<std::string, MemoryObject> objects_;
  std::uint64_t version_ = 0;
};

class MemoryUpload final : public Upload {
 public:
  MemoryUpload(std::shared_ptr<MemoryStore> store, std::string path, PutOptions options)
      : store_(std::move(store)), path_(std::move(path)), options_(std::move(options)) {}

  Status write(std::string_view bytes) override {
    if (done_)
      return std::unexpected(make_error(ErrorKind::Other, "upload already finished", path_));
    buffer_.append(bytes);
    return {};
  }
  Result<PutResult> complete() override {
    if (done_)
      return std::unexpected(make_error(ErrorKind::Other, "upload already finished", path_));
    done_ = true;
    return store_->put(path_, buffer_, options_);
  }
  Status abort() override {
    done_ = true;
    buffer_.clear();
    return {};
  }

 private:
  std::shared_ptr<MemoryStore> store_;
  std::string path_;
  PutOptions options_;
  std::string buffer_;
  bool done_ = false;
};

Result<std::unique_ptr<Upload>> MemoryStore::put_multipart(std::string_view path,
                                                           const PutOptions& options) {
  auto p = parse_path(path);
  if (!p) return std::unexpected(std::move(p.error()));
  return std::make_unique<MemoryUpload>(shared_from_this(), *p, options);
}

}  // namespace

std::shared_ptr<ObjectStore> make_memory_store() {
  return std::make_shared<MemoryStore>();
}

}  // namespace tavro::objstore
