#pragma once

// Cancelling the catalog statements of one piece of work. Work that can be
// called off (a request whose client went away, whose deadline passed, or
// that the server's drain ends) runs its catalog work inside a
// StatementCancelScope holding its stop token. A stop then cancels the
// statement that work is running in the database at that moment: Postgres
// gets a cancel request for the connection's server process, SQLite an
// interrupt. The statement fails with the driver's own cancellation error
// and the transaction around it rolls back; the connection stays usable.
//
// Only a running statement is cancelled. A statement begun after the stop
// runs as usual: work that has been stopped still records its own failure
// (a job's terminal state, a lease handed back), and refusing those writes
// would leave rows behind that only a sweep could mend.
//
// The scope belongs to the thread, like the tenant scope: work handed to
// another thread takes the token along and opens a scope there.

#include <functional>
#include <memory>
#include <stop_token>

namespace tavro::catalog {

class StatementCancelScope {
 public:
  explicit StatementCancelScope(std::stop_token token);
  ~StatementCancelScope();
  StatementCancelScope(const StatementCancelScope&) = delete;
  StatementCancelScope& operator=(const StatementCancelScope&) = delete;

  // The token of the innermost scope on this thread; outside every scope a
  // token that can never be stopped.
  static std::stop_token current();

 private:
  std::stop_token token_;
  const std::stop_token* saved_;
};

// For the duration of one statement: calls `cancel` (from whichever thread
// stops the token) if the current scope's token is stopped while the
// statement runs. Once the guard is gone, `cancel` is neither running nor
// called again.
class StatementCancelGuard {
 public:
  explicit StatementCancelGuard(std::function<void()> cancel);
  ~StatementCancelGuard();
  StatementCancelGuard(const StatementCancelGuard&) = delete;
  StatementCancelGuard& operator=(const StatementCancelGuard&) = delete;

 private:
  struct Armed;
  std::unique_ptr<Armed> armed_;
};

}  // namespace tavro::catalog
