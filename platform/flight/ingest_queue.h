#pragma once

// The rows of a bulk ingest on their way from the call's reader to the
// engine: the reader pushes each batch as its message is decoded, and the
// engine pulls them through an Arrow C stream while the client is still
// sending. The queue holds about `capacity` bytes at most: once it is full
// the reader asks for no more messages (gRPC's flow control then holds the
// client back) until the engine has taken enough, so an upload of any size
// takes the same memory. A queue that fails (the call cancelled, a
// malformed message) ends the engine's stream with an error, never with a
// clean end, so nothing half-sent is written as if whole.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/arrow/arrow.h"
#include "platform/engine/engine.h"

namespace tavro::flight {

class IngestQueue : public std::enable_shared_from_this<IngestQueue> {
 public:
  // `on_room` is called (on the engine's thread, with no lock held) when a
  // queue that refused more has room again.
  IngestQueue(arrow::SchemaPtr schema, std::size_t capacity, std::function<void()> on_room);

  const arrow::SchemaPtr& schema() const { return schema_; }

  // Queues the batch. False when the queue is now full: the reader sends
  // for the next message only once on_room is called. After a fail() or
  // once the engine has let go of its stream, batches are dropped.
  bool push(arrow::RecordBatch batch);
  // The client sent everything: the stream ends once drained.
  void finish();
  // The stream ends with `reason` at the engine's next pull. Once only;
  // later calls change nothing.
  void fail(std::string reason);

  // The engine's end, taken once. It keeps the queue alive.
  [[nodiscard]] engine::ArrowStream stream();

  // The most bytes the queue has held at once.
  std::size_t peak_bytes() const;
  std::int64_t rows_taken() const;

 private:
  struct Stream;
  int next(ArrowArray* out);
  void let_go();

  arrow::SchemaPtr schema_;
  const std::size_t capacity_;
  std::function<void()> on_room_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<arrow::RecordBatch> batches_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  std::int64_t rows_taken_ = 0;
  bool waiting_for_room_ = false;
  bool finished_ = false;
  bool consumer_gone_ = false;
  std::optional<std::string> failure_;
  std::string last_error_;
};

}  // namespace tavro::flight
