#include "db/catalog/backend/statement_cancel.h"

#include <optional>
#include <utility>

namespace tavro::catalog {

namespace {
thread_local const std::stop_token* current_token = nullptr;
}  // namespace

StatementCancelScope::StatementCancelScope(std::stop_token token)
    : token_(std::move(token)), saved_(current_token) {
  current_token = &token_;
}

StatementCancelScope::~StatementCancelScope() {
  current_token = saved_;
}

std::stop_token StatementCancelScope::current() {
  return current_token ? *current_token : std::stop_token();
}

struct StatementCancelGuard::Armed {
  std::function<void()> cancel;
  std::optional<std::stop_callback<std::function<void()>>> callback;
};

StatementCancelGuard::StatementCancelGuard(std::function<void()> cancel) {
  std::stop_token token = StatementCancelScope::current();
  // A stop that came before the statement began does not cancel it (see
  // the header): there is nothing running yet for a cancel to reach.
  if (!token.stop_possible() || token.stop_requested()) return;
  armed_ = std::make_unique<Armed>();
  armed_->cancel = std::move(cancel);
  armed_->callback.emplace(std::move(token), [a = armed_.get()] { a->cancel(); });
}

StatementCancelGuard::~StatementCancelGuard() {
  if (!armed_) return;
  // Destroying the callback waits for a cancel running on another thread.
  armed_->callback.reset();
}

}  // namespace tavro::catalog
