#include "platform/flight/streamed_result.h"

#include <algorithm>

#include "platform/flight/flight_status.h"
#include "platform/flight/ipc_bridge.h"

namespace tavro::flight {

StreamedResult::StreamedResult(std::size_t parts, std::size_t depth,
                               std::shared_ptr<log::StatementProgress> progress)
    : depth_(std::max<std::size_t>(1, depth)), parts_(parts), progress_(std::move(progress)) {}

StreamedResult::Partition* StreamedResult::emptiest_locked() {
  Partition* best = nullptr;
  for (auto& p : parts_) {
    if (!p.closed && (!best || p.batches.size() < best->batches.size())) best = &p;
  }
  return best;
}

void StreamedResult::wake_all(std::unique_lock<std::mutex>& lock) {
  auto waiting = std::move(waiting_);
  waiting_.clear();
  lock.unlock();
  changed_.notify_all();
  for (auto& wake : waiting) wake();
}

engine::BatchOutlet::Offer StreamedResult::offer(arrow::RecordBatch& batch,
                                                 std::function<void()> wake) {
  std::unique_lock lock(mutex_);
  Partition* p = cancelled_ ? nullptr : emptiest_locked();
  if (!p) return Offer::Closed;
  if (p->batches.size() >= depth_) {
    if (wake) waiting_.push_back(std::move(wake));
    return Offer::Full;
  }
  if (progress_) progress_->add(batch.num_rows(), 0);
  p->batches.push_back(std::move(batch));
  lock.unlock();
  changed_.notify_all();
  return Offer::Taken;
}

void StreamedResult::put(arrow::RecordBatch batch) {
  std::unique_lock lock(mutex_);
  Partition* p = cancelled_ ? nullptr : emptiest_locked();
  if (!p) return;
  if (progress_) progress_->add(batch.num_rows(), 0);
  p->batches.push_back(std::move(batch));
  lock.unlock();
  changed_.notify_all();
}

void StreamedResult::finish(grpc::Status status) {
  std::unique_lock lock(mutex_);
  if (!finished_) finished_ = std::move(status);
  wake_all(lock);
}

std::expected<std::optional<arrow::RecordBatch>, grpc::Status> StreamedResult::next(
    std::size_t part) {
  std::unique_lock lock(mutex_);
  auto& p = parts_.at(part);
  changed_.wait(
      lock, [&] { return cancelled_ || p.closed || !p.batches.empty() || finished_.has_value(); });
  if (cancelled_) {
    return std::unexpected(
        grpc::Status(grpc::StatusCode::CANCELLED, "the statement was cancelled"));
  }
  if (p.closed) return std::optional<arrow::RecordBatch>();
  if (!p.batches.empty()) {
    auto batch = std::move(p.batches.front());
    p.batches.pop_front();
    // Room was made: the engine's waiting tasks may go on.
    wake_all(lock);
    return std::optional<arrow::RecordBatch>(std::move(batch));
  }
  if (!finished_->ok()) return std::unexpected(*finished_);
  return std::optional<arrow::RecordBatch>();
}

void StreamedResult::close(std::size_t part) {
  std::deque<arrow::RecordBatch> dropped;
  std::unique_lock lock(mutex_);
  auto& p = parts_.at(part);
  p.closed = true;
  dropped = std::move(p.batches);
  p.batches.clear();
  const bool none_open = std::ranges::all_of(parts_, [](const Partition& q) { return q.closed; });
  wake_all(lock);
  if (none_open) stop_.request_stop();
}

void StreamedResult::cancel() {
  std::unique_lock lock(mutex_);
  cancelled_ = true;
  for (auto& p : parts_) p.batches.clear();
  wake_all(lock);
  stop_.request_stop();
}

namespace {

class PartitionSource final : public MessageSource {
 public:
  PartitionSource(std::shared_ptr<StreamedResult> result, std::size_t part)
      : result_(std::move(result)), part_(part), writer_(result_->schema()) {}
  ~PartitionSource() override {
    // Read to its end or not, nobody reads it any more.
    result_->close(part_);
  }

  std::expected<bool, grpc::Status> next(std::vector<FlightMessage>& out) override {
    if (!sent_schema_) {
      sent_schema_ = true;
      out.push_back(writer_.schema_message());
      return true;
    }
    for (;;) {
      auto batch = result_->next(part_);
      if (!batch) return std::unexpected(batch.error());
      if (!*batch) return false;
      if ((*batch)->num_rows() == 0) continue;
      if (auto st = writer_.append_batch(**batch, kTargetMessageBytes, out); !st)
        return std::unexpected(to_status(st.error()));
      return true;
    }
  }
  void cancel() override { result_->close(part_); }

 private:
  std::shared_ptr<StreamedResult> result_;
  std::size_t part_;
  FlightDataWriter writer_;
  bool sent_schema_ = false;
};

}  // namespace

std::unique_ptr<MessageSource> partition_source(std::shared_ptr<StreamedResult> result,
                                                std::size_t part) {
  return std::make_unique<PartitionSource>(std::move(result), part);
}

}  // namespace tavro::flight
