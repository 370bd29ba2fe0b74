#pragma once

// Internal to db/trigger: a bounded multi-receiver broadcast queue. Each
// receiver sees, in sending order, every item sent after it was opened.
// Sending never waits: when the queue holds its capacity the oldest item is
// overwritten, and a receiver that had not taken it learns on its next
// receive that it lagged, then goes on with the oldest item still held. An
// item sent while nobody receives is discarded. When the last sender is
// gone, receivers take what is left and then see the queue closed.
//
// Items are kept only while some receiver still has to take them, so a
// quiet topic holds no batches.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tavro::trigger {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

template <typename T>
class Broadcast {
  struct Slot {
    std::uint64_t seq;
    std::optional<T> item;
    std::size_t pending;  // receivers that have yet to take it
  };
  struct Shared {
    explicit Shared(std::size_t c) : capacity(c) {}
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Slot> slots;
    std::uint64_t next_seq = 0;
    const std::size_t capacity;
    std::size_t senders = 0;
    std::size_t receivers = 0;

    // Drops leading slots nobody has to take any more.
    void trim() {
      while (!slots.empty() && slots.front().pending == 0) slots.pop_front();
    }
  };

 public:
  enum class Status { Item, Lagged, Closed, Stopped, TimedOut };
  struct Received {
    Status status;
    std::optional<T> item;
  };

  class Receiver;

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : shared_(o.shared_) { attach(); }
    Sender& operator=(const Sender& o) {
      if (this != &o) {
        detach();
        shared_ = o.shared_;
        attach();
      }
      return *this;
    }
    Sender(Sender&& o) noexcept : shared_(std::move(o.shared_)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        detach();
        shared_ = std::move(o.shared_);
      }
      return *this;
    }
    ~Sender() { detach(); }

    // False when nobody received it (the item is discarded).
    bool send(T item) {
      {
        std::lock_guard lock(shared_->mu);
        if (shared_->receivers == 0) {
          ++shared_->next_seq;
          return false;
        }
        if (shared_->slots.size() >= shared_->capacity) shared_->slots.pop_front();
        shared_->slots.push_back({shared_->next_seq++, std::move(item), shared_->receivers});
      }
      shared_->cv.notify_all();
      return true;
    }
    Receiver subscribe() const { return Receiver(shared_); }
    bool valid() const { return shared_ != nullptr; }
    std::size_t receiver_count() const {
      std::lock_guard lock(shared_->mu);
      return shared_->receivers;
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { attach(); }
    void attach() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mu);
      ++shared_->senders;
    }
    void detach() {
      if (!shared_) return;
      bool closed = false;
      {
        std::lock_guard lock(shared_->mu);
        closed = --shared_->senders == 0;
      }
      if (closed) shared_->cv.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept : shared_(std::move(o.shared_)), pos_(o.pos_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        leave();
        shared_ = std::move(o.shared_);
        pos_ = o.pos_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { leave(); }
    explicit operator bool() const { return shared_ != nullptr; }

    // Waits for the next item until stopped or past the deadline.
    Received recv(std::stop_token stop = {}, Deadline deadline = std::nullopt) {
      std::unique_lock lock(shared_->mu);
      for (;;) {
        auto& slots = shared_->slots;
        if (!slots.empty() && pos_ < slots.front().seq) {
          pos_ = slots.front().seq;
          return {Status::Lagged, std::nullopt};
        }
        if (pos_ < shared_->next_seq) {
          // pos_ is held (not yet discarded), or was sent with nobody
          // listening before this receiver existed.
          if (slots.empty() || pos_ > slots.back().seq) {
            pos_ = shared_->next_seq;
            continue;
          }
          auto& slot = slots[static_cast<std::size_t>(pos_ - slots.front().seq)];
          ++pos_;
          std::optional<T> item = slot.item;
          if (--slot.pending == 0) slot.item.reset();
          shared_->trim();
          return {Status::Item, std::move(item)};
        }
        if (shared_->senders == 0) return {Status::Closed, std::nullopt};
        if (stop.stop_requested()) return {Status::Stopped, std::nullopt};
        auto ready = [&] {
          return pos_ < shared_->next_seq || shared_->senders == 0 || stop.stop_requested();
        };
        if (deadline) {
          if (!shared_->cv.wait_until(lock, stop, *deadline, ready) && !stop.stop_requested() &&
              std::chrono::steady_clock::now() >= *deadline)
            return {Status::TimedOut, std::nullopt};
        } else {
          shared_->cv.wait(lock, stop, ready);
        }
      }
    }

   private:
    friend class Sender;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard lock(shared_->mu);
      ++shared_->receivers;
      pos_ = shared_->next_seq;
    }
    void leave() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mu);
      --shared_->receivers;
      for (auto& slot : shared_->slots) {
        if (slot.seq >= pos_ && slot.pending > 0 && --slot.pending == 0) slot.item.reset();
      }
      shared_->trim();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
    std::uint64_t pos_ = 0;
  };

  // A sender of a new queue of the given capacity (at least 1).
  static Sender make(std::size_t capacity) {
    return Sender(std::make_shared<Shared>(capacity == 0 ? 1 : capacity));
  }
};

}  // namespace tavro::trigger
