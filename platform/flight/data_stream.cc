#include "platform/flight/data_stream.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/flight/flight_status.h"
#include "platform/flight/ipc_bridge.h"

namespace tavro::flight {
namespace {

// Messages encoded ahead of the one being written (up to ~16 MiB a call):
// enough that the engine keeps producing while the transport sends, few
// enough to bound memory.
constexpr std::size_t kMaxQueued = 8;

class Pump;

class FlightDataReactor final : public grpc::ServerWriteReactor<FlightMessage> {
 public:
  FlightDataReactor(WorkerPool& pool, SourceOpener open);
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  std::shared_ptr<Pump> pump_;
};

// The state shared by the reactor (gRPC's threads) and the producing task
// (the pool). The reactor is only touched under the lock and never after
// Finish.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(WorkerPool& pool, SourceOpener open, FlightDataReactor* reactor)
      : pool_(pool), open_(std::move(open)), reactor_(reactor) {}

  void start() {
    std::lock_guard lock(mutex_);
    schedule_locked();
  }

  void on_write_done(bool ok) {
    const FlightMessage* next = nullptr;
    {
      std::unique_lock lock(mutex_);
      writing_ = false;
      queue_.pop_front();
      if (!ok) {
        cancel_locked(lock);
        return;
      }
      if (!queue_.empty()) next = begin_write_locked();
      if (!source_done_ && queue_.size() < kMaxQueued) schedule_locked();
      maybe_finish_locked();
    }
    // gRPC may do the transport's work inside StartWrite: never under the
    // lock, which the producer needs.
    if (next) reactor_->StartWrite(next);
  }

  void on_cancel() {
    std::unique_lock lock(mutex_);
    cancel_locked(lock);
  }

 private:
  void schedule_locked() {
    if (producing_ || source_done_ || cancelled_) return;
    producing_ = true;
    pool_.submit([self = shared_from_this()] { self->produce(); });
  }

  // Marks the front message as being written. While writing_ is set the
  // call cannot finish and the front message stays where it is, so the
  // caller may start the write after releasing the lock.
  const FlightMessage* begin_write_locked() {
    writing_ = true;
    return &queue_.front();
  }

  // Starts a write from the pool rather than from the producing task, which
  // goes on producing while the transport sends.
  void hand_off_write_locked() {
    writing_ = true;
    const FlightMessage* message = &queue_.front();
    pool_.submit([self = shared_from_this(), message] { self->reactor_->StartWrite(message); });
  }

  // Called again when a write fails after OnCancel: that failed write may
  // be the last thing the call waited for, so it must still finish.
  void cancel_locked(std::unique_lock<std::mutex>&) {
    if (!cancelled_) {
      cancelled_ = true;
      stop_.request_stop();
      if (source_ready_) source_->cancel();
    }
    maybe_finish_locked();
  }

  void maybe_finish_locked() {
    if (finished_ || writing_ || producing_) return;
    if (cancelled_) {
      finish_locked(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
    } else if (source_done_ && queue_.empty()) {
      finish_locked(status_);
    }
  }

  void finish_locked(grpc::Status status) {
    finished_ = true;
    reactor_->Finish(std::move(status));
  }

  // One step on the pool: open the source if needed, then produce until the
  // queue is full, the source ends or the call is cancelled.
  void produce() {
    if (!source_ready_) {
      auto opened = open_(stop_.get_token());
      std::lock_guard lock(mutex_);
      if (!opened) {
        source_done_ = true;
        status_ = opened.error();
        producing_ = false;
        maybe_finish_locked();
        return;
      }
      source_ = std::move(*opened);
      source_ready_ = true;
      if (cancelled_) source_->cancel();
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (cancelled_ || queue_.size() >= kMaxQueued) {
          producing_ = false;
          maybe_finish_locked();
          return;
        }
      }
      std::vector<FlightMessage> out;
      auto more = source_->next(out);
      std::lock_guard lock(mutex_);
      for (auto& m : out) queue_.push_back(std::move(m));
      if (!more) {
        source_done_ = true;
        status_ = more.error();
      } else if (!*more) {
        source_done_ = true;
      }
      if (!cancelled_ && !finished_ && !writing_ && !queue_.empty()) hand_off_write_locked();
      if (source_done_) {
        producing_ = false;
        maybe_finish_locked();
        return;
      }
    }
  }

  WorkerPool& pool_;
  SourceOpener open_;
  FlightDataReactor* reactor_;
  // Stops the opener's statement when the call is cancelled before the
  // source exists.
  std::stop_source stop_;

  std::mutex mutex_;
  // Written by the producing task only; source_ready_ (under the lock) says
  // when other threads may call cancel() on it.
  std::unique_ptr<MessageSource> source_;
  bool source_ready_ = false;
  // Messages waiting; the front one is being written while writing_ is set
  // (a deque keeps its address while others are appended).
  std::deque<FlightMessage> queue_;
  bool writing_ = false;
  bool producing_ = false;
  bool source_done_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
  grpc::Status status_;
};

FlightDataReactor::FlightDataReactor(WorkerPool& pool, SourceOpener open)
    : pump_(std::make_shared<Pump>(pool, std::move(open), this)) {
  pump_->start();
}
// A local reference keeps the pump alive through the call, whatever gRPC
// does with the reactor once Finish has been called.
void FlightDataReactor::OnWriteDone(bool ok) {
  auto pump = pump_;
  pump->on_write_done(ok);
}
void FlightDataReactor::OnCancel() {
  auto pump = pump_;
  pump->on_cancel();
}
void FlightDataReactor::OnDone() {
  delete this;
}

class ArrowStreamSource final : public MessageSource {
 public:
  ArrowStreamSource(std::shared_ptr<engine::Connection> connection, engine::ArrowStream stream,
                    arrow::SchemaPtr declared)
      : connection_(std::move(connection)),
        stream_(std::move(stream)),
        declared_(std::move(declared)) {}

  std::expected<bool, grpc::Status> next(std::vector<FlightMessage>& out) override {
    if (!schema_) {
      ArrowSchema c_schema;
      if (auto st = stream_.schema(&c_schema); !st) return std::unexpected(to_status(st.error()));
      auto schema = arrow::import_schema(&c_schema);
      if (!schema) return std::unexpected(to_status(schema.error()));
      schema_ = declared_ ? declared_ : std::move(*schema);
      writer_.emplace(schema_);
      out.push_back(writer_->schema_message());
      return true;
    }
    for (;;) {
      ArrowArray c_array;
      if (auto st = stream_.next(&c_array); !st) return std::unexpected(to_status(st.error()));
      if (c_array.release == nullptr) return false;
      auto batch = arrow::import_record_batch(&c_array, schema_);
      if (!batch) return std::unexpected(to_status(batch.error()));
      if (batch->num_rows() == 0) continue;
      if (auto st = writer_->append_batch(*batch, kTargetMessageBytes, out); !st) {
        return std::unexpected(to_status(st.error()));
      }
      return true;
    }
  }

  void cancel() override { connection_->interrupt(); }

 private:
  std::shared_ptr<engine::Connection> connection_;
  engine::ArrowStream stream_;
  arrow::SchemaPtr declared_;
  arrow::SchemaPtr schema_;
  std::optional<FlightDataWriter> writer_;
};

class BatchSource final : public MessageSource {
 public:
  BatchSource(arrow::SchemaPtr schema, std::vector<arrow::RecordBatch> batches)
      : writer_(schema), batches_(std::move(batches)) {}

  std::expected<bool, grpc::Status> next(std::vector<FlightMessage>& out) override {
    if (!sent_schema_) {
      sent_schema_ = true;
      out.push_back(writer_.schema_message());
      return true;
    }
    while (next_ < batches_.size()) {
      // Each batch is let go once encoded: a long partition does not hold
      // what it has sent.
      auto batch = std::move(batches_[next_++]);
      if (batch.num_rows() == 0) continue;
      if (auto st = writer_.append_batch(batch, kTargetMessageBytes, out); !st)
        return std::unexpected(to_status(st.error()));
      return true;
    }
    return false;
  }

 private:
  FlightDataWriter writer_;
  std::vector<arrow::RecordBatch> batches_;
  std::size_t next_ = 0;
  bool sent_schema_ = false;
};

// Bytes per row of a column, counting a guess for variable-width values.
std::int64_t row_bytes(const ArrowSchema& s) {
  std::string_view f = s.format ? s.format : "";
  std::int64_t validity = (s.flags & ARROW_FLAG_NULLABLE) ? 1 : 0;
  if (f.empty()) return 8;
  if (f == "n") return 0;
  if (f == "b" || f == "c" || f == "C") return 1 + validity;
  if (f == "s" || f == "S" || f == "e") return 2 + validity;
  if (f == "i" || f == "I" || f == "f" || f == "tdD" || f.starts_with("tts") ||
      f.starts_with("ttm")) {
    return 4 + validity;
  }
  if (f == "l" || f == "L" || f == "g" || f == "tdm" || f.starts_with("tt") ||
      f.starts_with("ts") || f.starts_with("tD")) {
    return 8 + validity;
  }
  if (f.starts_with("d:")) return 16 + validity;
  if (f == "u" || f == "z") return 4 + 32 + validity;
  if (f == "U" || f == "Z") return 8 + 32 + validity;
  if (f == "vu" || f == "vz") return 16 + 32 + validity;
  if (f.starts_with("w:")) return std::max<std::int64_t>(1, std::atoll(f.data() + 2)) + validity;
  std::int64_t sum = 4 + validity;
  if (f.starts_with("+w:")) {
    std::int64_t n = std::max<std::int64_t>(1, std::atoll(f.data() + 3));
    sum = validity;
    for (std::int64_t i = 0; i < s.n_children; ++i) sum += n * row_bytes(*s.children[i]);
    return sum;
  }
  if (f.starts_with("+l") || f.starts_with("+L") || f.starts_with("+m")) {
    // Lists: assume a handful of elements.
    for (std::int64_t i = 0; i < s.n_children; ++i) sum += 4 * row_bytes(*s.children[i]);
    return sum;
  }
  for (std::int64_t i = 0; i < s.n_children; ++i) sum += row_bytes(*s.children[i]);
  return sum;
}

}  // namespace

grpc::ServerWriteReactor<FlightMessage>* stream_flight_data(WorkerPool& pool, SourceOpener open) {
  return new FlightDataReactor(pool, std::move(open));
}

std::unique_ptr<MessageSource> arrow_stream_source(std::shared_ptr<engine::Connection> connection,
                                                   engine::ArrowStream stream,
                                                   arrow::SchemaPtr declared) {
  return std::make_unique<ArrowStreamSource>(std::move(connection), std::move(stream),
                                             std::move(declared));
}

std::unique_ptr<MessageSource> batch_source(arrow::SchemaPtr schema,
                                            std::optional<arrow::RecordBatch> batch) {
  std::vector<arrow::RecordBatch> batches;
  if (batch) batches.push_back(std::move(*batch));
  return batches_source(std::move(schema), std::move(batches));
}

std::unique_ptr<MessageSource> batches_source(arrow::SchemaPtr schema,
                                              std::vector<arrow::RecordBatch> batches) {
  return std::make_unique<BatchSource>(std::move(schema), std::move(batches));
}

std::uint64_t batch_rows_for(const ArrowSchema& schema) {
  std::int64_t width = 0;
  for (std::int64_t i = 0; i < schema.n_children; ++i) width += row_bytes(*schema.children[i]);
  width = std::max<std::int64_t>(width, 1);
  // DuckDB produces vectors of 2048 rows; stay on a multiple of that.
  std::int64_t rows = kTargetMessageBytes / width;
  rows = std::clamp<std::int64_t>(rows / 2048 * 2048, 2048, 1 << 20);
  return static_cast<std::uint64_t>(rows);
}

}  // namespace tavro::flight
