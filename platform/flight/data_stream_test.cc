// The send pump of server-streaming calls, driven by a C++ gRPC client so
// that a test controls exactly when the client stops reading and cancels,
// and the in-place send of Arrow buffers: the memory a message points into
// must outlive gRPC's use of it.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "Flight.grpc.pb.h"
#include "platform/arrow/ipc.h"
#include "platform/flight/data_stream.h"
#include "platform/flight/ipc_bridge.h"

namespace tavro::flight {
namespace {

namespace protocol = ::arrow::flight::protocol;

// Endless messages of 1 MiB; counts how many sources are still alive.
class EndlessSource final : public MessageSource {
 public:
  EndlessSource(std::atomic<int>& live, std::atomic<int>& produced)
      : live_(live), produced_(produced) {
    ++live_;
  }
  ~EndlessSource() override { --live_; }
  std::expected<bool, grpc::Status> next(std::vector<FlightMessage>& out) override {
    ++produced_;
    FlightData data;
    data.set_data_body(std::string(1 << 20, 'x'));
    out.push_back(wire_message(data));
    return true;
  }

 private:
  std::atomic<int>& live_;
  std::atomic<int>& produced_;
};

using RawDoGetService =
    protocol::FlightService::WithRawCallbackMethod_DoGet<protocol::FlightService::CallbackService>;

// A DoGet answered by the sources a test makes.
class SourceService final : public RawDoGetService {
 public:
  explicit SourceService(std::function<std::unique_ptr<MessageSource>()> make)
      : make_(std::move(make)) {}
  grpc::ServerWriteReactor<FlightMessage>* DoGet(grpc::CallbackServerContext*,
                                                 const grpc::ByteBuffer*) override {
    return stream_flight_data(
        pool_,
        [this](std::stop_token) -> std::expected<std::unique_ptr<MessageSource>, grpc::Status> {
          return make_();
        });
  }

 private:
  std::function<std::unique_ptr<MessageSource>()> make_;
  WorkerPool pool_{4};
};

bool wait_for(const std::atomic<int>& value, int want, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (value.load() != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(DataStreamTest, CancelWhileAWriteIsPendingEndsTheCall) {
  std::atomic<int> live{0};
  std::atomic<int> produced{0};
  SourceService service([&] { return std::make_unique<EndlessSource>(live, produced); });
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto stub = protocol::FlightService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  // The client stops reading, so the server's writes back up behind flow
  // control; the cancel then meets a write in flight. Which of the two
  // gRPC reports first varies, so try many times: every call must end.
  for (int i = 0; i < 30; ++i) {
    grpc::ClientContext context;
    protocol::Ticket ticket;
    auto reader = stub->DoGet(&context, ticket);
    protocol::FlightData message;
    ASSERT_TRUE(reader->Read(&message));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    context.TryCancel();
    reader->Finish();
    ASSERT_TRUE(wait_for(live, 0, std::chrono::seconds(10)))
        << "call " << i << " never finished after the client cancelled";
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

// A client that stops reading holds back the producer: once the transport's
// flow-control window and the pump's queue are full, no more messages are
// made, so a stalled reader costs a bounded amount of memory (a few dozen
// MiB at most here), not the whole result.
TEST(DataStreamTest, StalledReaderStopsTheProducerAtTheQueueLimit) {
  std::atomic<int> live{0};
  std::atomic<int> produced{0};
  SourceService service([&] { return std::make_unique<EndlessSource>(live, produced); });
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto stub = protocol::FlightService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  protocol::Ticket ticket;
  auto reader = stub->DoGet(&context, ticket);
  protocol::FlightData message;
  ASSERT_TRUE(reader->Read(&message));
  // The client reads nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int settled = produced.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(produced.load(), settled) << "the producer kept going for a stalled reader";
  EXPECT_LE(settled, 48) << "messages of 1 MiB made for a reader that took one";
  context.TryCancel();
  reader->Finish();
  EXPECT_TRUE(wait_for(live, 0, std::chrono::seconds(10)));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

// Batches of one int64 column whose memory is the test's own: when the last
// reference goes, the bytes are overwritten and then freed, so a message
// sent from memory released too early reaches the client with the wrong
// values (and, under AddressSanitizer, as a use after free in gRPC's copy
// to the socket).
class ScribbledBatchSource final : public MessageSource {
 public:
  ScribbledBatchSource(int batches, std::int64_t rows, std::atomic<int>& live)
      : schema_(arrow::schema({arrow::field("v", arrow::int64(), false)})),
        writer_(schema_),
        batches_(batches),
        rows_(rows),
        live_(live) {}

  std::expected<bool, grpc::Status> next(std::vector<FlightMessage>& out) override {
    if (!sent_schema_) {
      sent_schema_ = true;
      out.push_back(writer_.schema_message());
      return true;
    }
    if (sent_ == batches_) return false;
    auto bytes = static_cast<std::size_t>(rows_) * sizeof(std::int64_t);
    auto* values = static_cast<std::int64_t*>(std::malloc(bytes));
    for (std::int64_t i = 0; i < rows_; ++i) values[i] = sent_ * rows_ + i;
    ++live_;
    std::shared_ptr<const void> owner(values, [bytes, &live = live_](const void* p) {
      std::memset(const_cast<void*>(p), 0xDD, bytes);
      std::free(const_cast<void*>(p));
      --live;
    });
    auto data = std::make_shared<arrow::ArrayData>();
    data->type = arrow::int64();
    data->length = rows_;
    data->buffers = {nullptr, std::make_shared<arrow::Buffer>(
                                  reinterpret_cast<const std::uint8_t*>(values),
                                  static_cast<std::int64_t>(bytes), std::move(owner))};
    auto batch = arrow::RecordBatch::make(schema_, {arrow::Array(std::move(data))});
    if (!batch)
      return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, batch.error().display()));
    if (auto st = writer_.append_batch(*batch, kTargetMessageBytes, out); !st) {
      return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, st.error().display()));
    }
    ++sent_;
    // The batch goes out of scope here: from now on only the messages hold it.
    return true;
  }

 private:
  arrow::SchemaPtr schema_;
  FlightDataWriter writer_;
  int batches_;
  std::int64_t rows_;
  int sent_ = 0;
  bool sent_schema_ = false;
  std::atomic<int>& live_;
};

TEST(DataStreamTest, SentBuffersStayAliveUntilGrpcReleasesThem) {
  // 3 MiB batches: split into two messages each, every body referenced in
  // place. The client reads slowly at first, so messages wait in the pump's
  // queue and in gRPC's buffers behind flow control.
  constexpr int kBatches = 24;
  constexpr std::int64_t kRows = 3 * 1024 * 1024 / 8;
  std::atomic<int> live{0};
  SourceService service(
      [&] { return std::make_unique<ScribbledBatchSource>(kBatches, kRows, live); });
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  auto stub = protocol::FlightService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));

  for (int call = 0; call < 3; ++call) {
    grpc::ClientContext context;
    auto reader = stub->DoGet(&context, protocol::Ticket());
    arrow::ipc::Decoder decoder;
    protocol::FlightData message;
    std::int64_t next_value = 0;
    int messages = 0;
    while (reader->Read(&message)) {
      if (++messages < 6) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string& body = message.data_body();
      auto batch = decoder.consume(
          std::span(reinterpret_cast<const std::uint8_t*>(message.data_header().data()),
                    message.data_header().size()),
          arrow::Buffer::copy_of(body.data(), static_cast<std::int64_t>(body.size())));
      ASSERT_TRUE(batch) << batch.error().display();
      if (!*batch) continue;
      const auto* values = (*batch)->column(0).values<std::int64_t>();
      for (std::int64_t i = 0; i < (*batch)->num_rows(); ++i, ++next_value) {
        ASSERT_EQ(values[i], next_value) << "call " << call << ", message " << messages << ", row "
                                         << i << ": sent from memory already released";
      }
    }
    // Memory released early may also be gone from the address space, which
    // fails gRPC's write to the socket and with it the call.
    auto status = reader->Finish();
    ASSERT_TRUE(status.ok()) << "call " << call << ": " << status.error_message();
    EXPECT_EQ(next_value, kBatches * kRows);
    // Every batch is released once gRPC is done with the call's messages.
    EXPECT_TRUE(wait_for(live, 0, std::chrono::seconds(10)))
        << live.load() << " batches never released";
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavro::flight
