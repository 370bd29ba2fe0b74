#pragma once

// A query result that streams into its endpoints' partitions while the
// engine computes it. Each partition is a bounded queue its DoGet pulls
// from; a batch goes to the open partition with the fewest waiting, so a
// client that reads the endpoints one after another is never stuck behind
// one it has not opened yet, and the engine waits (off its worker threads)
// only while every open partition is full. A partition nobody will read is
// closed and its batches let go; once every partition is closed the query
// is stopped.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include <grpcpp/support/status.h>

#include "platform/arrow/arrow.h"
#include "platform/engine/engine.h"
#include "platform/flight/data_stream.h"
#include "platform/telemetry/statement_watch.h"

namespace tavro::flight {

class StreamedResult final : public engine::BatchOutlet {
 public:
  // depth: the batches a partition holds before the engine waits for it.
  // The rows handed over are counted into `progress` (may be null).
  StreamedResult(std::size_t parts, std::size_t depth,
                 std::shared_ptr<log::StatementProgress> progress);
  // The result's schema, once its plan is made and before any reader.
  void set_schema(arrow::SchemaPtr schema) { schema_ = std::move(schema); }

  Offer offer(arrow::RecordBatch& batch, std::function<void()> wake) override;
  void put(arrow::RecordBatch batch) override;

  const arrow::SchemaPtr& schema() const { return schema_; }
  std::size_t parts() const { return parts_.size(); }

  // The engine is done: every partition ends once read, with the status
  // (not OK: the statement failed) after what it holds.
  void finish(grpc::Status status);
  // Partition `part`'s next batch, waiting for one; nullopt at its end.
  std::expected<std::optional<arrow::RecordBatch>, grpc::Status> next(std::size_t part);
  // Nobody will read the partition: its batches are let go.
  void close(std::size_t part);
  // Stops the query and ends every partition as cancelled.
  void cancel();

  // Requested once nothing is left to read: every partition closed, or a
  // cancel.
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  struct Partition {
    std::deque<arrow::RecordBatch> batches;
    bool closed = false;
  };
  // The open partition with the fewest batches waiting, or nullptr.
  Partition* emptiest_locked();
  // Wakes the engine's waiting tasks and readers; the lock is released.
  void wake_all(std::unique_lock<std::mutex>& lock);

  arrow::SchemaPtr schema_;
  std::size_t depth_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Partition> parts_;
  std::vector<std::function<void()>> waiting_;
  std::optional<grpc::Status> finished_;
  bool cancelled_ = false;
  std::shared_ptr<log::StatementProgress> progress_;
  std::stop_source stop_;
};

// A DoGet source over one partition: the schema message, then its batches
// as they arrive. Cancelling it (the client went away) closes the
// partition.
std::unique_ptr<MessageSource> partition_source(std::shared_ptr<StreamedResult> result,
                                                std::size_t part);

}  // namespace tavro::flight
