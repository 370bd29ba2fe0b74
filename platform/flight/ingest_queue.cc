#include "platform/flight/ingest_queue.h"

#include <cerrno>

namespace tavro::flight {

struct IngestQueue::Stream {
  std::shared_ptr<IngestQueue> queue;

  static IngestQueue& of(ArrowArrayStream* s) {
    return *static_cast<Stream*>(s->private_data)->queue;
  }
  static int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    return arrow::export_schema(*of(s).schema_, out) ? 0 : EINVAL;
  }
  static int get_next(ArrowArrayStream* s, ArrowArray* out) { return of(s).next(out); }
  static const char* get_last_error(ArrowArrayStream* s) { return of(s).last_error_.c_str(); }
  static void release(ArrowArrayStream* s) {
    if (!s->release) return;
    auto* self = static_cast<Stream*>(s->private_data);
    self->queue->let_go();
    delete self;
    s->release = nullptr;
  }
};

IngestQueue::IngestQueue(arrow::SchemaPtr schema, std::size_t capacity,
                         std::function<void()> on_room)
    : schema_(std::move(schema)), capacity_(capacity), on_room_(std::move(on_room)) {}

bool IngestQueue::push(arrow::RecordBatch batch) {
  std::lock_guard lock(mutex_);
  if (failure_ || consumer_gone_) return true;
  held_ += static_cast<std::size_t>(batch.byte_size());
  peak_ = std::max(peak_, held_);
  batches_.push_back(std::move(batch));
  changed_.notify_all();
  if (held_ < capacity_) return true;
  waiting_for_room_ = true;
  return false;
}

void IngestQueue::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void IngestQueue::fail(std::string reason) {
  std::lock_guard lock(mutex_);
  if (failure_) return;
  failure_ = std::move(reason);
  batches_.clear();
  held_ = 0;
  changed_.notify_all();
}

engine::ArrowStream IngestQueue::stream() {
  ArrowArrayStream s;
  s.get_schema = &Stream::get_schema;
  s.get_next = &Stream::get_next;
  s.get_last_error = &Stream::get_last_error;
  s.release = &Stream::release;
  s.private_data = new Stream{shared_from_this()};
  return engine::ArrowStream(s);
}

int IngestQueue::next(ArrowArray* out) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return failure_ || !batches_.empty() || finished_; });
  if (failure_) {
    last_error_ = *failure_;
    return EIO;
  }
  if (batches_.empty()) {
    out->release = nullptr;
    return 0;
  }
  arrow::RecordBatch batch = std::move(batches_.front());
  batches_.pop_front();
  held_ -= static_cast<std::size_t>(batch.byte_size());
  rows_taken_ += batch.num_rows();
  const bool wake = waiting_for_room_ && held_ < capacity_;
  if (wake) waiting_for_room_ = false;
  lock.unlock();
  if (wake && on_room_) on_room_();
  if (auto st = arrow::export_record_batch(batch, out); !st) {
    std::lock_guard relock(mutex_);
    last_error_ = st.error().display();
    return EIO;
  }
  return 0;
}

void IngestQueue::let_go() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    consumer_gone_ = true;
    batches_.clear();
    held_ = 0;
    wake = waiting_for_room_;
    waiting_for_room_ = false;
  }
  // A reader held back by a full queue reads on, dropping what comes, so
  // that the call can end.
  if (wake && on_room_) on_room_();
}

std::size_t IngestQueue::peak_bytes() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::int64_t IngestQueue::rows_taken() const {
  std::lock_guard lock(mutex_);
  return rows_taken_;
}

}  // namespace tavro::flight
