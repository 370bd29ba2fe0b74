// The partition queues of a streamed result on their own: where batches go,
// when the engine is made to wait and woken, and what closing and
// cancelling do to the engine's side and the readers'.

#include "platform/flight/streamed_result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavro::flight {
namespace {

using Offer = engine::BatchOutlet::Offer;

// Only the row count matters here.
arrow::RecordBatch batch_of(std::int64_t rows) {
  auto schema = arrow::schema({arrow::field("n", arrow::null_type(), true)});
  return *arrow::RecordBatch::make(schema, {*arrow::make_null_array(arrow::null_type(), rows)});
}

// Two partitions of depth two: the engine waits only once both are full,
// whichever reader is missing, and a read wakes it exactly once.
TEST(StreamedResult, BatchesGoWhereThereIsRoomAndTheEngineWaitsOnlyWhenAllAreFull) {
  auto progress = std::make_shared<log::StatementProgress>();
  StreamedResult result(2, 2, progress);
  std::atomic<int> woken = 0;
  auto wake = [&] { ++woken; };
  for (int i = 0; i < 4; ++i) {
    auto b = batch_of(10);
    ASSERT_EQ(result.offer(b, wake), Offer::Taken) << i;
  }
  auto b = batch_of(10);
  EXPECT_EQ(result.offer(b, wake), Offer::Full);
  // Without a wake nothing is kept to call.
  EXPECT_EQ(result.offer(b, nullptr), Offer::Full);
  EXPECT_EQ(woken, 0);
  // Only partition 1 is read: its room takes the next batches, never a
  // third in partition 0.
  ASSERT_TRUE(result.next(1).value().has_value());
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(result.offer(b, wake), Offer::Taken);
  auto c = batch_of(10);
  EXPECT_EQ(result.offer(c, wake), Offer::Full);
  // A worker's last batch is taken past the bound, so the run can end.
  result.put(batch_of(7));
  EXPECT_EQ(progress->rows.load(), 57);
  result.finish(grpc::Status::OK);
  EXPECT_EQ(woken, 2);
  std::int64_t rows = 0;
  for (std::size_t p = 0; p < 2; ++p) {
    for (;;) {
      auto next = result.next(p);
      ASSERT_TRUE(next.has_value());
      if (!*next) break;
      rows += (*next)->num_rows();
    }
  }
  EXPECT_EQ(rows, 57 - 10);  // all but the batch read above
}

// A closed partition lets go of its batches and takes no more; with the
// last one closed the engine is told to stop and to produce nothing more.
TEST(StreamedResult, ClosingEveryPartitionStopsTheRun) {
  StreamedResult result(2, 1, nullptr);
  auto b = batch_of(5);
  ASSERT_EQ(result.offer(b, nullptr), Offer::Taken);
  std::atomic<int> woken = 0;
  auto c = batch_of(5);
  ASSERT_EQ(result.offer(c, nullptr), Offer::Taken);
  auto d = batch_of(5);
  ASSERT_EQ(result.offer(d, [&] { ++woken; }), Offer::Full);
  result.close(0);
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(result.stop_token().stop_requested());
  // Partition 0 reads as ended; partition 1 still has its batch and room
  // for nothing more (its depth is one).
  EXPECT_FALSE(result.next(0).value().has_value());
  EXPECT_EQ(result.offer(d, nullptr), Offer::Full);
  result.close(1);
  EXPECT_TRUE(result.stop_token().stop_requested());
  EXPECT_EQ(result.offer(d, nullptr), Offer::Closed);
}

// A cancel ends every reader, also one waiting for a batch, as cancelled;
// a failed run ends the readers with its status after what they hold.
TEST(StreamedResult, ReadersEndWithTheRunsOutcome) {
  {
    StreamedResult result(2, 2, nullptr);
    std::expected<std::optional<arrow::RecordBatch>, grpc::Status> got;
    std::thread reader([&] { got = result.next(0); });
    result.cancel();
    reader.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(result.stop_token().stop_requested());
  }
  {
    StreamedResult result(1, 2, nullptr);
    auto b = batch_of(3);
    ASSERT_EQ(result.offer(b, nullptr), Offer::Taken);
    result.finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "division by zero"));
    EXPECT_TRUE(result.next(0).value().has_value());
    auto end = result.next(0);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().error_message(), "division by zero");
  }
}

}  // namespace
}  // namespace tavro::flight
