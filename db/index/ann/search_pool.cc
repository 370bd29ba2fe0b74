#include "db/index/ann/search_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db/config/config.h"

namespace tavro::index {
namespace {

// One call's items: claimed by index, counted when done. Helpers that
// start after every item was claimed leave without touching the body,
// which lives on the caller's stack only until its items are done.
struct Batch {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;

  // Runs items until none is left unclaimed.
  void work() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      (*body)(i);
      std::lock_guard lock(mutex);
      if (++done == n) finished.notify_all();
    }
  }
};

class SearchPool {
 public:
  explicit SearchPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i)
      threads_.emplace_back([this](std::stop_token stop) { run(stop); });
  }
  ~SearchPool() {
    for (auto& t : threads_) t.request_stop();
    ready_.notify_all();
  }
  std::size_t size() const { return threads_.size(); }

  void offer(const std::shared_ptr<Batch>& batch, std::size_t helpers) {
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(batch);
    }
    ready_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      std::shared_ptr<Batch> batch;
      {
        std::unique_lock lock(mutex_);
        if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      batch->work();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::shared_ptr<Batch>> queue_;
  std::vector<std::jthread> threads_;
};

SearchPool& pool() {
  // Half the cores this process may use, so that searches of segments
  // leave the engine and other requests their share.
  static SearchPool p(
      std::clamp<std::size_t>(config::default_execution_threads() / 2, 1, kMaxSearchHelpers));
  return p;
}

}  // namespace

std::size_t search_pool_helpers() {
  return pool().size();
}

void run_on_search_pool(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  if (n == 1) {
    body(0);
    return;
  }
  auto batch = std::make_shared<Batch>();
  batch->n = n;
  batch->body = &body;
  pool().offer(batch, std::min(n - 1, pool().size()));
  batch->work();
  std::unique_lock lock(batch->mutex);
  batch->finished.wait(lock, [&] { return batch->done == n; });
}

}  // namespace tavro::index
