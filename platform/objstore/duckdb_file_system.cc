// The only translation unit of the folder that includes DuckDB.

#include "platform/objstore/duckdb_file_system.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/engine/duckdb_access.h"

namespace tavro::objstore {

namespace {

// An object is opened by one read of its last bytes, which learns its size
// and version too: an object this small is then held whole, and a larger
// one holds its tail, where a Parquet footer lies. The engine's Parquet
// reader would otherwise spend a request on the size, one on the footer's
// length and one on the footer, and a table of many fragments pays those
// round trips once per object.
constexpr std::uint64_t kOpenTailBytes = 64 * 1024;

[[noreturn]] void raise(const Error& e) {
  // A missing object carries its kind and path, so the database layer can
  // report it as its own not-found storage error.
  if (e.kind == ErrorKind::NotFound) {
    throw duckdb::IOException(e.display(),
                              {{"object_store_error", "not_found"}, {"object_store_path", e.path}});
  }
  if (e.kind == ErrorKind::PermissionDenied) throw duckdb::PermissionException("%s", e.display());
  throw duckdb::IOException("%s", e.display());
}

class ObjectFileHandle final : public duckdb::FileHandle {
 public:
  ObjectFileHandle(duckdb::FileSystem& fs, const std::string& url, duckdb::FileOpenFlags flags,
                   std::shared_ptr<ObjectStore> store, std::string key)
      : duckdb::FileHandle(fs, url, flags), store(std::move(store)), key(std::move(key)) {}
  ~ObjectFileHandle() override {
    // An upload DuckDB never closed is abandoned, not published.
    if (upload) (void)upload->abort();
  }

  void Close() override {
    if (!upload) return;
    auto up = std::move(upload);
    auto done = up->complete();
    if (!done) raise(done.error());
  }

  std::shared_ptr<ObjectStore> store;
  std::string key;
  ObjectMeta meta;  // reading: the version opened
  // Reading: the object's last bytes (all of a small one), fetched at open,
  // and where they start.
  std::string tail;
  std::uint64_t tail_start = 0;
  std::unique_ptr<Upload> upload;  // writing
  std::uint64_t written = 0;
  std::uint64_t position = 0;
};

class ObjectStoreFileSystem final : public duckdb::FileSystem {
 public:
  ObjectStoreFileSystem(std::shared_ptr<UrlStoreRegistry> registry, std::string name,
                        std::string scheme)
      : registry_(std::move(registry)), name_(std::move(name)), scheme_(std::move(scheme)) {}

  std::string GetName() const override { return name_; }
  bool CanHandleFile(const std::string& path) override {
    if (!scheme_.empty()) return path.starts_with(scheme_ + "://");
    return UrlStoreRegistry::handles_url(path);
  }
  bool CanSeek() override { return true; }
  bool OnDiskFile(duckdb::FileHandle&) override { return false; }

  duckdb::unique_ptr<duckdb::FileHandle> OpenFile(
      const std::string& path, duckdb::FileOpenFlags flags,
      duckdb::optional_ptr<duckdb::FileOpener>) override {
    auto [store, key] = resolve(path);
    auto handle = duckdb::make_uniq<ObjectFileHandle>(*this, path, flags, store, key);
    if (flags.OpenForWriting()) {
      if (flags.OpenForReading() || flags.OpenForAppending()) {
        throw duckdb::NotImplementedException(
            "object-store files are written once, from the start: %s", path);
      }
      auto upload = store->put_multipart(key);
      if (!upload) raise(upload.error());
      handle->upload = std::move(*upload);
      return handle;
    }
    GetOptions first;
    first.suffix = kOpenTailBytes;
    auto got = store->get(key, first);
    if (!got) {
      if (got.error().kind == ErrorKind::NotFound && flags.ReturnNullIfNotExists()) return nullptr;
      raise(got.error());
    }
    handle->meta = std::move(got->meta);
    handle->tail = std::move(got->bytes);
    handle->tail_start = got->range.start;
    return handle;
  }

  void Read(duckdb::FileHandle& h, void* buffer, int64_t nr_bytes,
            duckdb::idx_t location) override {
    auto& handle = h.Cast<ObjectFileHandle>();
    if (nr_bytes <= 0) return;
    auto n = read_at(handle, buffer, static_cast<std::uint64_t>(nr_bytes), location);
    if (n != static_cast<std::uint64_t>(nr_bytes)) {
      throw duckdb::IOException(
          "could not read %d bytes at offset %d of %s: the object has %d bytes", nr_bytes, location,
          handle.path, handle.meta.size);
    }
  }

  int64_t Read(duckdb::FileHandle& h, void* buffer, int64_t nr_bytes) override {
    auto& handle = h.Cast<ObjectFileHandle>();
    if (nr_bytes <= 0 || handle.position >= handle.meta.size) return 0;
    auto n = read_at(handle, buffer, static_cast<std::uint64_t>(nr_bytes), handle.position);
    handle.position += n;
    return static_cast<int64_t>(n);
  }

  void Write(duckdb::FileHandle& h, void* buffer, int64_t nr_bytes,
             duckdb::idx_t location) override {
    auto& handle = h.Cast<ObjectFileHandle>();
    if (location != handle.written) {
      throw duckdb::NotImplementedException("object-store files are written in order: %s",
                                            handle.path);
    }
    (void)Write(h, buffer, nr_bytes);
  }

  int64_t Write(duckdb::FileHandle& h, void* buffer, int64_t nr_bytes) override {
    auto& handle = h.Cast<ObjectFileHandle>();
    if (!handle.upload) throw duckdb::IOException("%s is not open for writing", handle.path);
    auto ok = handle.upload->write(
        std::string_view(static_cast<const char*>(buffer), static_cast<std::size_t>(nr_bytes)));
    if (!ok) {
      handle.upload.reset();
      raise(ok.error());
    }
    handle.written += static_cast<std::uint64_t>(nr_bytes);
    handle.position = handle.written;
    return nr_bytes;
  }

  int64_t GetFileSize(duckdb::FileHandle& h) override {
    auto& handle = h.Cast<ObjectFileHandle>();
    return static_cast<int64_t>(handle.upload ? handle.written : handle.meta.size);
  }

  duckdb::timestamp_t GetLastModifiedTime(duckdb::FileHandle& h) override {
    auto& handle = h.Cast<ObjectFileHandle>();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        handle.meta.last_modified.time_since_epoch());
    return duckdb::timestamp_t(us.count());
  }

  std::string GetVersionTag(duckdb::FileHandle& h) override {
    return h.Cast<ObjectFileHandle>().meta.etag;
  }

  duckdb::FileType GetFileType(duckdb::FileHandle&) override {
    return duckdb::FileType::FILE_TYPE_REGULAR;
  }

  void Seek(duckdb::FileHandle& h, duckdb::idx_t location) override {
    auto& handle = h.Cast<ObjectFileHandle>();
    if (handle.upload && location != handle.written) {
      throw duckdb::NotImplementedException("object-store files are written in order: %s",
                                            handle.path);
    }
    handle.position = location;
  }
  void Reset(duckdb::FileHandle& h) override { Seek(h, 0); }
  duckdb::idx_t SeekPosition(duckdb::FileHandle& h) override {
    return h.Cast<ObjectFileHandle>().position;
  }
  void FileSync(duckdb::FileHandle&) override {}

  bool FileExists(const std::string& filename, duckdb::optional_ptr<duckdb::FileOpener>) override {
    auto [store, key] = resolve(filename);
    auto meta = store->head(key);
    if (meta) return true;
    if (meta.error().kind == ErrorKind::NotFound) return false;
    raise(meta.error());
  }

  // Object stores have no directories: a "directory" exists while objects
  // lie under it, and creating one is a no-op.
  bool DirectoryExists(const std::string& directory,
                       duckdb::optional_ptr<duckdb::FileOpener>) override {
    auto [store, key] = resolve(directory);
    auto page = store->list_page(key, ListOptions{false, 1}, "");
    if (!page) raise(page.error());
    return !page->objects.empty();
  }
  void CreateDirectory(const std::string&, duckdb::optional_ptr<duckdb::FileOpener>) override {}

  void RemoveFile(const std::string& filename, duckdb::optional_ptr<duckdb::FileOpener>) override {
    auto [store, key] = resolve(filename);
    if (auto ok = store->remove(key); !ok) raise(ok.error());
  }
  bool TryRemoveFile(const std::string& filename,
                     duckdb::optional_ptr<duckdb::FileOpener>) override {
    auto [store, key] = resolve(filename);
    auto ok = store->remove(key);
    if (ok) return true;
    if (ok.error().kind == ErrorKind::NotFound) return false;
    raise(ok.error());
  }

  // Object stores cannot rename: the object is copied, then the source removed.
  void MoveFile(const std::string& source, const std::string& target,
                duckdb::optional_ptr<duckdb::FileOpener>) override {
    auto [from_store, from_key] = resolve(source);
    auto [to_store, to_key] = resolve(target);
    auto got = from_store->get(from_key);
    if (!got) raise(got.error());
    if (auto put = to_store->put(to_key, got->bytes); !put) raise(put.error());
    if (auto ok = from_store->remove(from_key); !ok) raise(ok.error());
  }

  bool ListFiles(const std::string& directory,
                 const std::function<void(const std::string&, bool)>& callback,
                 duckdb::FileOpener*) override {
    auto [store, key] = resolve(directory);
    auto listing = store->list(key, ListOptions{true, 0});
    if (!listing) raise(listing.error());
    auto name_of = [&](const std::string& loc) {
      auto slash = loc.rfind('/');
      return slash == std::string::npos ? loc : loc.substr(slash + 1);
    };
    for (const auto& o : listing->objects) callback(name_of(o.location), false);
    for (const auto& p : listing->common_prefixes) callback(name_of(p), true);
    return !listing->objects.empty() || !listing->common_prefixes.empty();
  }

  duckdb::vector<duckdb::OpenFileInfo> Glob(const std::string& path, duckdb::FileOpener*) override {
    duckdb::vector<duckdb::OpenFileInfo> out;
    auto glob_at = path.find_first_of("*?[");
    if (glob_at == std::string::npos) {
      if (FileExists(path, nullptr)) out.emplace_back(path);
      return out;
    }
    // List below the last "/" before the first pattern character, then match
    // each object's URL against the pattern ("*" stays within a segment).
    auto cut = path.rfind('/', glob_at);
    std::string dir_url = path.substr(0, cut);
    auto [store, key] = resolve(dir_url);
    auto listing = store->list(key, ListOptions{false, 0});
    if (!listing) raise(listing.error());
    // At the bucket root the key is empty and dir_url lacks the "/" that
    // separates the bucket from every object path.
    std::string url_prefix =
        key.empty() ? dir_url + "/" : dir_url.substr(0, dir_url.size() - key.size());
    for (const auto& o : listing->objects) {
      std::string url = url_prefix + o.location;
      if (::fnmatch(path.c_str(), url.c_str(), FNM_PATHNAME) == 0) out.emplace_back(url);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::pair<std::shared_ptr<ObjectStore>, std::string> resolve(const std::string& url) const {
    auto r = registry_->resolve(url);
    if (!r) raise(r.error());
    return std::move(*r);
  }

  static std::uint64_t read_at(ObjectFileHandle& handle, void* buffer, std::uint64_t n,
                               std::uint64_t location) {
    if (location >= handle.meta.size) return 0;
    const std::uint64_t end = std::min(handle.meta.size, location + n);
    if (location >= handle.tail_start) {
      std::memcpy(buffer, handle.tail.data() + (location - handle.tail_start), end - location);
      return end - location;
    }
    // What lies before the tail is fetched; what lies in it is held.
    const std::uint64_t fetch_end = std::min(end, handle.tail_start);
    GetOptions options;
    options.range = ByteRange{location, fetch_end};
    options.if_match = handle.meta.etag;
    auto got = handle.store->get(handle.key, options);
    if (!got) raise(got.error());
    if (!handle.meta.etag.empty() && !got->meta.etag.empty() &&
        got->meta.etag != handle.meta.etag) {
      raise(Error{ErrorKind::PreconditionFailed, "object changed while it was read", handle.key});
    }
    auto* out = static_cast<char*>(buffer);
    std::memcpy(out, got->bytes.data(), got->bytes.size());
    if (got->bytes.size() != fetch_end - location) return got->bytes.size();
    std::memcpy(out + got->bytes.size(), handle.tail.data(), end - fetch_end);
    return end - location;
  }

  std::shared_ptr<UrlStoreRegistry> registry_;
  std::string name_;
  std::string scheme_;
};

}  // namespace

Status install_file_system(engine::Engine& engine, std::shared_ptr<UrlStoreRegistry> registry) {
  return install_scheme_file_system(engine, std::move(registry), "TavroObjectStoreFileSystem", "");
}

Status install_scheme_file_system(engine::Engine& engine,
                                  std::shared_ptr<UrlStoreRegistry> registry, std::string name,
                                  std::string scheme) {
  try {
    auto& fs = duckdb::FileSystem::GetFileSystem(engine::instance_of(engine));
    fs.RegisterSubSystem(duckdb::make_uniq<ObjectStoreFileSystem>(
        std::move(registry), std::move(name), std::move(scheme)));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(Error{ErrorKind::Other, e.what(), ""});
  }
}

}  // namespace tavro::objstore
