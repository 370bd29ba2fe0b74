// The send pump of server-streaming calls, driven by a C++ gRPC client so
// that a test controls exactly when the client stops reading and cancels.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "Flight.grpc.pb.h"
#include "platform/flight/data_stream.h"

namespace tavro::flight {
namespace {

namespace protocol = ::arrow::flight::protocol;

// Endless messages of 1 MiB; counts how many sources are still alive.
class EndlessSource final : public MessageSource {
 public:
  EndlessSource(std::atomic<int>& live, std::atomic<int>& produced) : live_(live), produced_(produced) {
    ++live_;
  }
  ~EndlessSource() override { --live_; }
  std::expected<bool, grpc::Status> next(std::vector<FlightData>& out) override {
    ++produced_;
    FlightData data;
    data.set_data_body(std::string(1 << 20, 'x'));
    out.push_back(std::move(data));
    return true;
  }

 private:
  std::atomic<int>& live_;
  std::atomic<int>& produced_;
};

class EndlessService final : public protocol::FlightService::CallbackService {
 public:
  grpc::ServerWriteReactor<protocol::FlightData>* DoGet(grpc::CallbackServerContext*,
                                                        const protocol::Ticket*) override {
    return stream_flight_data(pool_, [this](std::stop_token) -> std::expected<std::unique_ptr<MessageSource>, grpc::Status> {
      return std::make_unique<EndlessSource>(live, produced);
    });
  }
  std::atomic<int> live{0};
  std::atomic<int> produced{0};

 private:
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
  EndlessService service;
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
    ASSERT_TRUE(wait_for(service.live, 0, std::chrono::seconds(10)))
        << "call " << i << " never finished after the client cancelled";
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

// A client that stops reading holds back the producer: once the transport's
// flow-control window and the pump's queue are full, no more messages are
// made, so a stalled reader costs a bounded amount of memory (a few dozen
// MiB at most here), not the whole result.
TEST(DataStreamTest, StalledReaderStopsTheProducerAtTheQueueLimit) {
  EndlessService service;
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
  int settled = service.produced.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(service.produced.load(), settled) << "the producer kept going for a stalled reader";
  EXPECT_LE(settled, 48) << "messages of 1 MiB made for a reader that took one";
  context.TryCancel();
  reader->Finish();
  EXPECT_TRUE(wait_for(service.live, 0, std::chrono::seconds(10)));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavro::flight
