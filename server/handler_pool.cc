#include "server/handler_pool.h"

#include <utility>

namespace tavro::server {

HandlerPool::HandlerPool(std::size_t threads, Clock::duration wait) : wait_(wait) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  timer_ = std::thread([this] { expire(); });
}

HandlerPool::~HandlerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  expiry_.notify_all();
  for (auto& w : workers_) w.join();
  timer_.join();
  // The threads took what they could; anything left is refused.
  for (auto& task : waiting_) task.refuse();
}

void HandlerPool::submit(std::function<void()> run, std::function<void()> refuse) {
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(Task{std::move(run), std::move(refuse), Clock::now() + wait_});
  }
  ready_.notify_one();
  expiry_.notify_one();
}

void HandlerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    Task task = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    // A task past its wait that the timer has not reached yet is still
    // refused: a free thread never runs a call later than promised.
    if (Clock::now() > task.until)
      task.refuse();
    else
      task.run();
    lock.lock();
  }
}

void HandlerPool::expire() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (waiting_.empty()) {
      expiry_.wait(lock);
      continue;
    }
    const auto until = waiting_.front().until;
    if (Clock::now() <= until) {
      expiry_.wait_until(lock, until);
      continue;
    }
    Task task = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    task.refuse();
    lock.lock();
  }
}

}  // namespace tavro::server
