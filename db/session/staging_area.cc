#include "db/session/staging_area.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/telemetry/log.h"

namespace tavro::db {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tavro::db::session";
constexpr std::string_view kLockSuffix = ".lock";

TavroError staging_error(const fs::path& path, std::string_view what, std::string_view why) {
  return TavroError::config(
      fmt::format("the staging directory {} cannot be {}: {}", path.string(), what, why));
}

std::string fresh_name() {
  std::array<unsigned char, 8> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Removes the area of every process that no longer holds its lock. A lock
// file appears under its final name only once it is locked (see claim), so
// a lock that can be taken is one nobody holds.
void sweep(const fs::path& base) {
  std::error_code ec;
  std::vector<fs::path> locks;
  for (const auto& entry : fs::directory_iterator(base, ec))
    if (entry.path().extension() == kLockSuffix) locks.push_back(entry.path());
  for (const auto& lock : locks) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      auto dir = lock;
      dir.replace_extension();
      std::error_code ignored;
      auto removed = fs::remove_all(dir, ignored);
      fs::remove(lock, ignored);
      if (removed > 0)
        log::info(kTarget, "removed the staging leftovers of a process that is gone",
                  {{"path", dir.string()}});
    }
    ::close(fd);
  }
}

}  // namespace

Result<std::unique_ptr<StagingArea>> StagingArea::claim(const fs::path& base_in) {
  std::error_code ec;
  auto base = fs::absolute(base_in, ec);
  if (!ec) fs::create_directories(base, ec);
  if (!ec) base = fs::canonical(base, ec);
  if (ec) return fail(staging_error(base_in, "made", ec.message()));
  sweep(base);

  // The lock is taken under a temporary name and only then renamed into
  // place, so a sweep never sees an unlocked lock of a live process.
  const std::string name = fresh_name();
  const fs::path pending = base / (name + ".pending");
  const fs::path lock = base / (name + std::string(kLockSuffix));
  const fs::path dir = base / name;
  int fd = ::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(staging_error(pending, "claimed", std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(pending.c_str(), lock.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    fs::remove(pending, ec);
    return fail(staging_error(lock, "claimed", why));
  }
  fs::create_directories(dir, ec);
  if (ec) {
    ::close(fd);
    fs::remove(lock, ec);
    return fail(staging_error(dir, "made", ec.message()));
  }
  return std::unique_ptr<StagingArea>(new StagingArea(dir, lock, fd));
}

StagingArea::~StagingArea() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  fs::remove(lock_, ignored);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavro::db
