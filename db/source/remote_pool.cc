#include <poll.h>

#include <cerrno>
#include <cstring>

#include "db/source/remote_database.h"

namespace tavro::source {
namespace {

// How long one wait sleeps before it looks at the interrupt again.
constexpr std::chrono::milliseconds kSlice{50};

}  // namespace

Status wait_for_socket(int fd, short events,
                       std::optional<std::chrono::steady_clock::time_point> deadline,
                       const Interrupted& interrupted) {
  if (fd < 0) return fail(TavroError::other("the remote connection has no socket"));
  for (;;) {
    if (interrupted && interrupted())
      return fail(
          TavroError::other("the statement was interrupted while the remote database was read"));
    auto slice = kSlice;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return fail(TavroError::other("the remote database did not answer in time"));
      slice = std::min(slice, left);
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR)
      return fail(TavroError::other(std::string("waiting for the remote database: ") +
                                    std::strerror(errno)));
  }
}

std::shared_ptr<RemotePool> RemotePool::make(RemoteDialect dialect, ConnectionParams params) {
  return std::shared_ptr<RemotePool>(new RemotePool(dialect, std::move(params)));
}

Result<std::unique_ptr<RemoteConnection>> RemotePool::connect(const Interrupted& interrupted) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return dialect_ == RemoteDialect::Postgres ? open_postgres_connection(params_, interrupted)
                                             : open_mysql_connection(params_, interrupted);
}

void RemotePool::give_back(std::unique_ptr<RemoteConnection> connection) {
  // A few idle connections are enough for the scans of one source.
  constexpr std::size_t kMaxIdle = 4;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

}  // namespace tavro::source
