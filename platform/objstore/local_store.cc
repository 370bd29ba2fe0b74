// Local files, confined to the allowed directories. Every open walks from
// the allowed directory's descriptor with openat2(RESOLVE_BENEATH), so the
// kernel refuses "..", absolute symlinks and symlinks that lead out, with no
// window between a check and the use of a path.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "platform/objstore/object_store.h"
#include "platform/objstore/store_common.h"

namespace tavro::objstore {
namespace {

namespace fs = std::filesystem;
using detail::make_error;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

int openat_beneath(int dirfd, const std::string& rel, std::uint64_t flags, std::uint64_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
}

std::string errno_text(int err) {
  return std::strerror(err);
}

std::string make_etag(const struct stat& st) {
  auto mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return fmt::format("{:x}-{:x}-{:x}", static_cast<std::uint64_t>(st.st_ino), mtime_ns,
                     static_cast<std::uint64_t>(st.st_size));
}

ObjectMeta meta_from_stat(std::string location, const struct stat& st) {
  ObjectMeta m;
  m.location = std::move(location);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.etag = make_etag(st);
  m.last_modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return m;
}

std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// An object path resolved against one allowed directory.
struct Target {
  Fd root;           // the allowed directory
  std::string rel;   // path below it ("" for the directory itself)
  std::string path;  // the object path, for errors
};

// A new object's bytes go to a staging file beside it, which publish()
// renames over the object once they are all written and synced.
struct Staging {
  Fd dir;            // the object's directory
  std::string name;  // the object's file name
  std::string tmp;   // the staging file's name
  Fd file;           // the staging file, open for writing
  std::string path;  // the object path, for errors
};

class LocalStore final : public ObjectStore, public std::enable_shared_from_this<LocalStore> {
 public:
  explicit LocalStore(std::vector<fs::path> allowed) : allowed_(std::move(allowed)) {}

  std::string describe() const override {
    std::string dirs;
    for (const auto& d : allowed_) dirs += (dirs.empty() ? "" : ", ") + d.string();
    return fmt::format("LocalFileSystem(allowed=[{}])", dirs);
  }

  Result<PutResult> put(std::string_view path, std::string_view bytes,
                        const PutOptions& options) override;
  Result<GetResult> get(std::string_view path, const GetOptions& options) override;
  Status remove(std::string_view path) override;
  Result<ListPage> list_page(std::string_view prefix, const ListOptions& options,
                             std::string_view page_token) override;
  Result<std::unique_ptr<Upload>> put_multipart(std::string_view path,
                                                const PutOptions& options) override;
  Result<bool> adopt_file(std::string_view path, const fs::path& file,
                          const PutOptions& options) override;

  // Creates the parent directories of t (beneath its root) and returns the
  // descriptor of the immediate parent and the file's own name.
  Result<std::pair<Fd, std::string>> open_parent(const Target& t, bool create);
  Result<PutResult> publish(int parent, const std::string& tmp, const std::string& name,
                            const PutOptions& options, const std::string& path);

 private:
  Result<Target> resolve(std::string_view path);
  Result<Staging> create_staging(std::string_view path);
  Fd open_via_canonical(const Target& t);

  std::vector<fs::path> allowed_;
  // Serialises check-and-replace of conditional updates within the process.
  std::mutex update_mutex_;
};

Result<Target> LocalStore::resolve(std::string_view path) {
  auto p = parse_path(path);
  if (!p) return std::unexpected(std::move(p.error()));
  fs::path full = fs::path("/") / *p;
  for (const auto& dir : allowed_) {
    // The allowed directory as configured, and as the file system resolves
    // it (a path may be given through either spelling).
    std::vector<fs::path> spellings{dir};
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(dir, ec);
    if (!ec && canon != dir) spellings.push_back(canon);
    for (const auto& base : spellings) {
      auto rel = full.lexically_relative(base);
      if (rel.empty()) continue;
      auto first = *rel.begin();
      if (first == "..") continue;
      Fd root(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!root) {
        if (errno == ENOENT)
          return std::unexpected(
              make_error(ErrorKind::NotFound, "allowed directory does not exist", *p));
        return std::unexpected(make_error(ErrorKind::Other, errno_text(errno), *p));
      }
      std::string r = rel == "." ? std::string() : rel.string();
      return Target{std::move(root), std::move(r), *p};
    }
  }
  return std::unexpected(
      make_error(ErrorKind::PermissionDenied, "path is outside the allowed directories", *p));
}

Error open_error(int err, const std::string& path) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return make_error(ErrorKind::NotFound, "object not found", path);
    case EXDEV:
    case ELOOP:
      return make_error(ErrorKind::PermissionDenied, "path leads outside the allowed directories",
                        path);
    case EACCES:
    case EPERM: return make_error(ErrorKind::PermissionDenied, errno_text(err), path);
    default: return make_error(ErrorKind::Other, errno_text(err), path);
  }
}

Result<std::pair<Fd, std::string>> LocalStore::open_parent(const Target& t, bool create) {
  if (t.rel.empty())
    return std::unexpected(make_error(ErrorKind::InvalidPath, "path names a directory", t.path));
  fs::path rel(t.rel);
  std::string name = rel.filename().string();
  Fd dir(::fcntl(t.root.get(), F_DUPFD_CLOEXEC, 0));
  for (const auto& part : rel.parent_path()) {
    std::string seg = part.string();
    int fd = openat_beneath(dir.get(), seg, O_PATH | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), seg.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(open_error(errno, t.path));
      fd = openat_beneath(dir.get(), seg, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) return std::unexpected(open_error(errno, t.path));
    dir = Fd(fd);
  }
  return std::pair{std::move(dir), std::move(name)};
}

Status write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(make_error(ErrorKind::Other, errno_text(errno), path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The rename that publishes an object lives in its directory: sync that
// too, or a crash can lose an object a caller was told is written.
void sync_directory(int dir) {
  Fd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::optional<std::string> current_etag(int parent, const std::string& name) {
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return make_etag(st);
}

Result<PutResult> LocalStore::publish(int parent, const std::string& tmp, const std::string& name,
                                      const PutOptions& options, const std::string& path) {
  auto fail = [&](Error e) -> Result<PutResult> {
    ::unlinkat(parent, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  struct stat st;
  if (::fstatat(parent, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(open_error(errno, path));
  if (options.mode == PutMode::Create) {
    if (::renameat2(parent, tmp.c_str(), parent, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST)
        return fail(make_error(ErrorKind::PreconditionFailed, "object already exists", path));
      return fail(open_error(errno, path));
    }
    sync_directory(parent);
    return PutResult{make_etag(st)};
  }
  std::unique_lock lock(update_mutex_, std::defer_lock);
  if (options.mode == PutMode::Update) {
    lock.lock();
    if (auto ok = detail::check_put_condition(options, current_etag(parent, name), path); !ok)
      return fail(ok.error());
  }
  if (::renameat(parent, tmp.c_str(), parent, name.c_str()) != 0)
    return fail(open_error(errno, path));
  sync_directory(parent);
  return PutResult{make_etag(st)};
}

Result<Staging> LocalStore::create_staging(std::string_view path) {
  auto t = resolve(path);
  if (!t) return std::unexpected(std::move(t.error()));
  auto parent = open_parent(*t, true);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto& [dir, name] = *parent;
  std::string tmp = fmt::format(".{}.{}{}", name, random_suffix(), kStagingSuffix);
  Fd fd(
      ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return std::unexpected(open_error(errno, t->path));
  return Staging{std::move(dir), std::move(name), std::move(tmp), std::move(fd),
                 std::move(t->path)};
}

Result<PutResult> LocalStore::put(std::string_view path, std::string_view bytes,
                                  const PutOptions& options) {
  auto s = create_staging(path);
  if (!s) return std::unexpected(std::move(s.error()));
  auto written = write_all(s->file.get(), bytes, s->path);
  if (written && ::fsync(s->file.get()) != 0)
    written = std::unexpected(make_error(ErrorKind::Other, errno_text(errno), s->path));
  s->file.reset();
  if (!written) {
    ::unlinkat(s->dir.get(), s->tmp.c_str(), 0);
    return std::unexpected(written.error());
  }
  return publish(s->dir.get(), s->tmp, s->name, options, s->path);
}

// The file is renamed to a staging name beside the object first, so that
// publish() applies the same put conditions as to any other write.
Result<bool> LocalStore::adopt_file(std::string_view path, const fs::path& file,
                                    const PutOptions& options) {
  auto t = resolve(path);
  if (!t) return std::unexpected(std::move(t.error()));
  auto parent = open_parent(*t, true);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto& [dir, name] = *parent;
  {
    // The rename publishes the bytes: they must be on disk before it.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(open_error(errno, t->path));
    if (::fsync(fd.get()) != 0)
      return std::unexpected(make_error(ErrorKind::Other, errno_text(errno), t->path));
  }
  std::string tmp = fmt::format(".{}.{}{}", name, random_suffix(), kStagingSuffix);
  if (::renameat(AT_FDCWD, file.c_str(), dir.get(), tmp.c_str()) != 0) {
    if (errno == EXDEV) return false;
    return std::unexpected(open_error(errno, t->path));
  }
  auto put = publish(dir.get(), tmp, name, options, t->path);
  if (!put) return std::unexpected(std::move(put.error()));
  return true;
}

// The kernel refuses absolute symlinks under RESOLVE_BENEATH even when they
// point inside. Such a path is resolved once, checked against the allowed
// directories, and opened again beneath the directory it landed in (the
// second open still refuses any link swapped in since).
Fd LocalStore::open_via_canonical(const Target& t) {
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path("/") / t.path, ec);
  if (ec) {
    errno = EXDEV;
    return Fd();
  }
  for (const auto& dir : allowed_) {
    fs::path base = fs::weakly_canonical(dir, ec);
    if (ec) continue;
    auto rel = resolved.lexically_relative(base);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") continue;
    Fd root(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) continue;
    return Fd(openat_beneath(root.get(), rel.string(), O_RDONLY));
  }
  errno = EXDEV;
  return Fd();
}

Result<GetResult> LocalStore::get(std::string_view path, const GetOptions& options) {
  auto t = resolve(path);
  if (!t) return std::unexpected(std::move(t.error()));
  if (t->rel.empty())
    return std::unexpected(make_error(ErrorKind::NotFound, "object not found", t->path));
  Fd fd(openat_beneath(t->root.get(), t->rel, O_RDONLY));
  if (!fd && errno == EXDEV) fd = open_via_canonical(*t);
  if (!fd) return std::unexpected(open_error(errno, t->path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(open_error(errno, t->path));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(make_error(ErrorKind::NotFound, "object not found", t->path));
  GetResult out;
  out.meta = meta_from_stat(t->path, st);
  if (auto ok = detail::check_get_condition(options, out.meta.etag, t->path); !ok)
    return std::unexpected(ok.error());
  if (options.head) return out;
  auto range = detail::requested_range(options, out.meta.size, t->path);
  if (!range) return std::unexpected(std::move(range.error()));
  out.range = *range;
  out.bytes.resize(range->end - range->start);
  std::size_t done = 0;
  while (done < out.bytes.size()) {
    ssize_t n = ::pread(fd.get(), out.bytes.data() + done, out.bytes.size() - done,
                        static_cast<off_t>(range->start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(make_error(ErrorKind::Other, errno_text(errno), t->path));
    }
    if (n == 0) break;  // the file shrank under us
    done += static_cast<std::size_t>(n);
  }
  if (done != out.bytes.size()) {
    return std::unexpected(
        make_error(ErrorKind::PreconditionFailed, "object changed while it was read", t->path));
  }
  return out;
}

Status LocalStore::remove(std::string_view path) {
  auto t = resolve(path);
  if (!t) return std::unexpected(std::move(t.error()));
  auto parent = open_parent(*t, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto& [dir, name] = *parent;
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(open_error(errno, t->path));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(make_error(ErrorKind::NotFound, "object not found", t->path));
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0)
    return std::unexpected(open_error(errno, t->path));
  return {};
}

// Walks a directory through descriptors opened beneath the allowed root;
// symlinks are listed only when they resolve to a file inside it.
void walk(int root, const std::string& rel_dir, const std::string& location_dir, bool recursive,
          bool staging, std::vector<ObjectMeta>& out, std::vector<std::string>& dirs) {
  int fd = openat_beneath(root, rel_dir.empty() ? "." : rel_dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!staging && name.ends_with(kStagingSuffix)) continue;
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    std::string loc = location_dir.empty() ? name : location_dir + "/" + name;
    Fd probe(openat_beneath(root, rel, O_PATH));
    if (!probe) continue;  // a symlink that leads out, or a vanished entry
    struct stat st;
    if (::fstat(probe.get(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      struct stat lst;
      bool is_link =
          ::fstatat(root, rel.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
      if (recursive) {
        if (!is_link) walk(root, rel, loc, true, staging, out, dirs);
      } else {
        dirs.push_back(loc);
      }
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(meta_from_stat(loc, st));
    }
  }
  ::closedir(d);
}

Result<ListPage> LocalStore::list_page(std::string_view prefix, const ListOptions& options,
                                       std::string_view page_token) {
  auto t = resolve(prefix);
  if (!t) return std::unexpected(std::move(t.error()));
  std::vector<ObjectMeta> all;
  std::vector<std::string> dirs;
  if (!t->rel.empty()) {
    Fd probe(openat_beneath(t->root.get(), t->rel, O_PATH));
    if (!probe) {
      if (errno == ENOENT || errno == ENOTDIR) return ListPage{};
      return std::unexpected(open_error(errno, t->path));
    }
  }
  walk(t->root.get(), t->rel, t->path, !options.delimited, options.include_staging, all, dirs);
  // Subdirectories become next-level prefixes through a placeholder entry
  // below each, which page_listing folds into the prefix.
  for (auto& d : dirs) all.push_back(ObjectMeta{d + "/", {}, 0, {}});
  return detail::page_listing(std::move(all), t->path, options, page_token);
}

class LocalUpload final : public Upload {
 public:
  LocalUpload(std::shared_ptr<LocalStore> store, Staging staging, PutOptions options)
      : store_(std::move(store)), s_(std::move(staging)), options_(std::move(options)) {}
  ~LocalUpload() override {
    // An unfinished upload is abandoned; a destructor has no one to tell of a failed abort.
    if (!done_) (void)abort();
  }

  Status write(std::string_view bytes) override {
    if (done_)
      return std::unexpected(make_error(ErrorKind::Other, "upload already finished", s_.path));
    return write_all(s_.file.get(), bytes, s_.path);
  }
  Result<PutResult> complete() override {
    if (done_)
      return std::unexpected(make_error(ErrorKind::Other, "upload already finished", s_.path));
    done_ = true;
    if (::fsync(s_.file.get()) != 0) {
      int err = errno;
      s_.file.reset();
      ::unlinkat(s_.dir.get(), s_.tmp.c_str(), 0);
      return std::unexpected(make_error(ErrorKind::Other, errno_text(err), s_.path));
    }
    s_.file.reset();
    return store_->publish(s_.dir.get(), s_.tmp, s_.name, options_, s_.path);
  }
  Status abort() override {
    if (done_) return {};
    done_ = true;
    s_.file.reset();
    ::unlinkat(s_.dir.get(), s_.tmp.c_str(), 0);
    return {};
  }

 private:
  std::shared_ptr<LocalStore> store_;
  Staging s_;
  PutOptions options_;
  bool done_ = false;
};

Result<std::unique_ptr<Upload>> LocalStore::put_multipart(std::string_view path,
                                                          const PutOptions& options) {
  auto s = create_staging(path);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::make_unique<LocalUpload>(shared_from_this(), std::move(*s), options);
}

}  // namespace

Result<std::shared_ptr<ObjectStore>> make_local_store(const LocalOptions& options) {
  std::vector<fs::path> allowed;
  for (const auto& d : options.allowed_directories) {
    fs::path p(d);
    if (!p.is_absolute()) {
      return std::unexpected(
          make_error(ErrorKind::InvalidPath, "allowed directory must be an absolute path", d));
    }
    allowed.push_back(p.lexically_normal());
    if (allowed.back().has_filename() == false && allowed.back() != "/")
      allowed.back() = allowed.back().parent_path();
  }
  return std::make_shared<LocalStore>(std::move(allowed));
}

}  // namespace tavro::objstore
