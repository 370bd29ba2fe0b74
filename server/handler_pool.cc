#include "server/handler_pool.h"

#include <algorithm>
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
    for (Idle* idle : idle_) idle->wake.notify_one();
  }
  expiry_.notify_all();
  for (auto& w : workers_) w.join();
  timer_.join();
  // The threads took what they could; anything left is refused.
  for (auto& task : waiting_) task.refuse();
}

void HandlerPool::submit(std::function<void()> run, std::function<void()> refuse) {
  Task task{std::move(run), std::move(refuse), Clock::now() + wait_};
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Idle* idle = idle_.back();
      idle_.pop_back();
      idle->task = std::move(task);
      // Under the lock: once it has its task the thread may run it and end.
      idle->wake.notify_one();
      return;
    }
    waiting_.push_back(std::move(task));
  }
  expiry_.notify_one();
}

std::size_t HandlerPool::idle_threads() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void HandlerPool::work() {
  Idle self;
  std::unique_lock lock(mu_);
  for (;;) {
    std::optional<Task> task;
    if (!waiting_.empty()) {
      task = std::move(waiting_.front());
      waiting_.pop_front();
    } else if (stopping_) {
      return;
    } else {
      idle_.push_back(&self);
      self.wake.wait(lock, [&] { return self.task.has_value() || stopping_; });
      if (!self.task) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        continue;
      }
      task = std::move(self.task);
      self.task.reset();
    }
    lock.unlock();
    // A task past its wait that the timer has not reached yet is still
    // refused: a free thread never runs a call later than promised.
    if (Clock::now() > task->until)
      task->refuse();
    else
      task->run();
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
