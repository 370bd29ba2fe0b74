// Large results split into several endpoints: independent clients read
// every endpoint and get every row once; an endpoint is redeemed once, in
// the scope that asked for it; what a client leaves unread is let go.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/flight/commands.h"
#include "platform/flight/testing/flight_server_fixture.h"

namespace tavro::flight {
namespace {

constexpr auto kHold = std::chrono::milliseconds(3000);

class EndpointsTest : public testing::FlightServerTest {
 protected:
  std::vector<std::string> setup_statements() const override {
    return {
        "CREATE TABLE wide AS SELECT i, i * 2 AS twice, 'r' || i AS label "
        "FROM range(600000) t(i)",
    };
  }
  FlightSqlOptions options() const override {
    auto options = FlightServerTest::options();
    options.max_endpoints = 4;
    options.split_min_rows = 100000;
    options.held_result_milliseconds = kHold.count();
    return options;
  }

  std::unique_ptr<protocol::FlightService::Stub> stub() {
    return protocol::FlightService::NewStub(grpc::CreateChannel(
        fmt::format("127.0.0.1:{}", port_), grpc::InsecureChannelCredentials()));
  }
  static void scoped(grpc::ClientContext& context, const std::string& scope) {
    context.AddMetadata("x-test-scope", scope);
  }
  protocol::FlightInfo info_of(protocol::FlightService::Stub& s, const std::string& scope,
                               const std::string& sql) {
    sql::CommandStatementQuery query;
    query.set_query(sql);
    protocol::FlightDescriptor descriptor;
    descriptor.set_type(protocol::FlightDescriptor::CMD);
    descriptor.set_cmd(pack_any(query));
    grpc::ClientContext context;
    scoped(context, scope);
    protocol::FlightInfo info;
    auto status = s.GetFlightInfo(&context, descriptor, &info);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return info;
  }
  // Reads an endpoint to its end; the status and the messages read.
  std::pair<grpc::Status, int> read(protocol::FlightService::Stub& s, const std::string& scope,
                                    const protocol::FlightEndpoint& endpoint) {
    grpc::ClientContext context;
    scoped(context, scope);
    auto reader = s.DoGet(&context, endpoint.ticket());
    protocol::FlightData data;
    int messages = 0;
    while (reader->Read(&data)) ++messages;
    return {reader->Finish(), messages};
  }
  protocol::CancelStatus cancel(protocol::FlightService::Stub& s, const std::string& scope,
                                const protocol::FlightInfo& info) {
    protocol::CancelFlightInfoRequest request;
    *request.mutable_info() = info;
    protocol::Action action;
    action.set_type("CancelFlightInfo");
    action.set_body(request.SerializeAsString());
    grpc::ClientContext context;
    scoped(context, scope);
    auto reader = s.DoAction(&context, action);
    protocol::Result result;
    protocol::CancelFlightInfoResult out;
    while (reader->Read(&result)) out.ParseFromString(result.body());
    EXPECT_TRUE(reader->Finish().ok());
    return out.status();
  }
};

TEST_F(EndpointsTest, ArrowRsClientReadsEveryRowOnce) {
  run_node("endpoints.js", "arrow_rs");
}
TEST_F(EndpointsTest, JsClientReadsTheEndpointsSideBySide) {
  run_node("endpoints.js", "side_by_side");
}
TEST_F(EndpointsTest, AnOrderedResultIsOneEndpointInOrder) {
  run_node("endpoints.js", "ordered");
}

TEST_F(EndpointsTest, AnEndpointIsRedeemedOnceInItsOwnScope) {
  auto s = stub();
  auto info = info_of(*s, "a", "SELECT i, twice, label FROM wide");
  ASSERT_GE(info.endpoint_size(), 2);
  ASSERT_EQ(service_->held_partitions(), static_cast<std::size_t>(info.endpoint_size()));

  struct Step {
    const char* scope;
    int endpoint;
    grpc::StatusCode code;
  };
  for (const Step& step :
       {Step{"b", 0, grpc::StatusCode::NOT_FOUND}, Step{"a", 0, grpc::StatusCode::OK},
        Step{"a", 0, grpc::StatusCode::NOT_FOUND}}) {
    auto [status, messages] = read(*s, step.scope, info.endpoint(step.endpoint));
    EXPECT_EQ(status.error_code(), step.code)
        << step.scope << " endpoint " << step.endpoint << ": " << status.error_message();
    if (step.code == grpc::StatusCode::OK) {
      EXPECT_GE(messages, 2);
    }
  }
  // A cancel from another scope lets go of nothing; one from the asking
  // scope lets go of every endpoint not yet read.
  std::size_t unread = info.endpoint_size() - 1;
  EXPECT_EQ(cancel(*s, "b", info), protocol::CANCEL_STATUS_NOT_CANCELLABLE);
  EXPECT_EQ(service_->held_partitions(), unread);
  EXPECT_EQ(cancel(*s, "a", info), protocol::CANCEL_STATUS_CANCELLED);
  EXPECT_EQ(service_->held_partitions(), 0u);
  EXPECT_EQ(read(*s, "a", info.endpoint(1)).first.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(EndpointsTest, AFlightInfoPastItsDeadlineStopsItsQuery) {
  // Large enough to be split, slow enough to be still running at the
  // deadline.
  sql::CommandStatementQuery query;
  query.set_query("SELECT i, md5(md5(md5(repeat(i::VARCHAR, 50)))) AS h FROM range(20000000) t(i)");
  protocol::FlightDescriptor descriptor;
  descriptor.set_type(protocol::FlightDescriptor::CMD);
  descriptor.set_cmd(pack_any(query));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  protocol::FlightInfo info;
  auto s = stub();
  EXPECT_EQ(s->GetFlightInfo(&context, descriptor, &info).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  // The statement is interrupted and its connection let go soon after.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (provider_->live_connections() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(provider_->live_connections(), 0);
  EXPECT_EQ(service_->held_partitions(), 0u);
}

TEST_F(EndpointsTest, WhatAClientLeavesUnreadIsLetGo) {
  auto started = std::chrono::steady_clock::now();
  // The script reads one endpoint, cancels a second and goes away.
  run_node("endpoints.js", "partial");
  // Nothing runs any more: the query was done before the first endpoint
  // was read, and the cancelled stream let go of its connection.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (provider_->live_connections() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(provider_->live_connections(), 0);
  // The endpoints never read are held until the hold ends, then let go.
  if (std::chrono::steady_clock::now() - started < kHold - std::chrono::milliseconds(500)) {
    EXPECT_GE(service_->held_partitions(), 1u);
  }
  deadline = std::chrono::steady_clock::now() + kHold + std::chrono::seconds(10);
  while (service_->held_partitions() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(service_->held_partitions(), 0u);
}

}  // namespace
}  // namespace tavro::flight
