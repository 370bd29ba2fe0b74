#pragma once

// Server-streaming answers. Flight data streams are pumped from a source on
// the worker pool while gRPC writes the previous message, with at most a few
// messages waiting, so a result is never collected whole and a slow client
// holds back the query instead of filling memory. A client that goes away
// cancels the source (and with it the running statement).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include <grpcpp/support/server_callback.h>

#include "Flight.pb.h"
#include "platform/arrow/arrow.h"
#include "platform/engine/engine.h"
#include "platform/flight/flight_message.h"
#include "platform/flight/worker_pool.h"

namespace tavro::flight {

// The byte size a Flight data message aims at; larger batches are split.
inline constexpr std::int64_t kTargetMessageBytes = 2 * 1024 * 1024;

class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // Appends the next message(s) to out; false once the stream has ended.
  virtual std::expected<bool, grpc::Status> next(std::vector<FlightMessage>& out) = 0;
  // Stops the work behind the source; called from any thread, possibly while
  // next() is running on another.
  virtual void cancel() {}
};

// Opens the source on the pool. Its stop token is requested when the call is
// cancelled (the client went away, the deadline passed), also while the
// opener still runs: a statement that computes before its first row (an
// aggregate, a sort, a join) must stop then, since there is no source yet
// to cancel.
using SourceOpener =
    std::function<std::expected<std::unique_ptr<MessageSource>, grpc::Status>(std::stop_token)>;

// A reactor for a call answered with Flight data: `open` runs on the pool,
// then the source's messages are written in order and the call finishes with
// OK at the end, or with the status of the first failure. The messages are
// written as they are: the method is registered raw (flight_message.h).
grpc::ServerWriteReactor<FlightMessage>* stream_flight_data(WorkerPool& pool, SourceOpener open);

// A source over an Arrow C stream: the schema message, then each batch split
// near kTargetMessageBytes and encoded as IPC record-batch messages. The
// connection (kept alive here) is interrupted on cancel. A declared schema
// replaces the stream's own (same types; names and nullability as declared).
std::unique_ptr<MessageSource> arrow_stream_source(std::shared_ptr<engine::Connection> connection,
                                                   engine::ArrowStream stream,
                                                   arrow::SchemaPtr declared = nullptr);

// A source of one record batch (or none: the schema message alone).
std::unique_ptr<MessageSource> batch_source(arrow::SchemaPtr schema,
                                            std::optional<arrow::RecordBatch> batch);

// A source of batches held in memory, in order.
std::unique_ptr<MessageSource> batches_source(arrow::SchemaPtr schema,
                                              std::vector<arrow::RecordBatch> batches);

// The rows per engine batch that make a message near kTargetMessageBytes for
// rows of this schema.
std::uint64_t batch_rows_for(const ArrowSchema& schema);

// A reactor that writes a list of messages computed on the pool.
template <typename T>
grpc::ServerWriteReactor<T>* stream_messages(
    WorkerPool& pool, std::function<std::expected<std::vector<T>, grpc::Status>()> compute);

// A unary reactor whose answer is computed on the pool.
template <typename T>
grpc::ServerUnaryReactor* answer_unary(grpc::CallbackServerContext* context, T* response,
                                       WorkerPool& pool,
                                       std::function<std::expected<T, grpc::Status>()> compute);
// The same for work that can be stopped: the token is requested when the
// call is cancelled (the client went away, the deadline passed).
template <typename T>
grpc::ServerUnaryReactor* answer_unary(
    grpc::CallbackServerContext* context, T* response, WorkerPool& pool,
    std::function<std::expected<T, grpc::Status>(std::stop_token)> compute);

// ---------------------------------------------------------------------------

namespace detail {

template <typename T>
class ListWriter final : public grpc::ServerWriteReactor<T> {
 public:
  ListWriter(WorkerPool& pool,
             std::function<std::expected<std::vector<T>, grpc::Status>()> compute) {
    pool.submit([this, compute = std::move(compute)] {
      auto result = compute();
      if (!result) {
        this->Finish(result.error());
        return;
      }
      messages_ = std::move(*result);
      next();
    });
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      this->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the client went away"));
      return;
    }
    next();
  }
  void OnDone() override { delete this; }

 private:
  void next() {
    if (index_ < messages_.size()) {
      this->StartWrite(&messages_[index_++]);
    } else {
      this->Finish(grpc::Status::OK);
    }
  }
  std::vector<T> messages_;
  std::size_t index_ = 0;
};

class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  void OnCancel() override { stop.request_stop(); }
  void OnDone() override { delete this; }
  // The computation holds a token of its own: it may outlive the reactor.
  std::stop_source stop;
};

}  // namespace detail

template <typename T>
grpc::ServerWriteReactor<T>* stream_messages(
    WorkerPool& pool, std::function<std::expected<std::vector<T>, grpc::Status>()> compute) {
  return new detail::ListWriter<T>(pool, std::move(compute));
}

template <typename T>
grpc::ServerUnaryReactor* answer_unary(grpc::CallbackServerContext* context, T* response,
                                       WorkerPool& pool,
                                       std::function<std::expected<T, grpc::Status>()> compute) {
  return answer_unary<T>(
      context, response, pool,
      std::function<std::expected<T, grpc::Status>(std::stop_token)>(
          [compute = std::move(compute)](std::stop_token) { return compute(); }));
}

template <typename T>
grpc::ServerUnaryReactor* answer_unary(
    grpc::CallbackServerContext* context, T* response, WorkerPool& pool,
    std::function<std::expected<T, grpc::Status>(std::stop_token)> compute) {
  auto* reactor = new detail::UnaryReactor();
  pool.submit([reactor, response, compute = std::move(compute), stop = reactor->stop.get_token()] {
    auto result = compute(stop);
    if (!result) {
      reactor->Finish(result.error());
      return;
    }
    *response = std::move(*result);
    reactor->Finish(grpc::Status::OK);
  });
  return reactor;
}

}  // namespace tavro::flight
