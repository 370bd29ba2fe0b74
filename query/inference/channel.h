#pragma once
// Internal to query/inference.

// A bounded channel between the chain's threads. A sender waits while the
// channel is full; closing it (either side going away) wakes everyone, after
// which sends fail and receives drain what is left, then report the end.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tavro::query {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // False when the channel was closed (the receiver is gone).
  bool send(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Sends only when there is room: nothing when full, false when closed.
  std::optional<bool> try_send(T& item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (items_.size() >= capacity_) return std::nullopt;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Whether receive would return at once.
  bool ready() {
    std::lock_guard lock(mu_);
    return closed_ || !items_.empty();
  }

  // nullopt once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Closes and drops what is queued: the receiver is gone for good.
  void abandon() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace tavro::query
