// Large results split into several endpoints: independent clients read
// every endpoint and get every row once; an endpoint is redeemed once, in
// the scope that asked for it; what a client leaves unread is let go.

#include <chrono>
#include <functional>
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

// Large enough to be split, slow enough to be still running long after
// its FlightInfo is answered.
constexpr const char* kSlowQuery =
    "SELECT i, md5(md5(md5(repeat(i::VARCHAR, 50)))) AS h FROM range(20000000) t(i)";

// Waits for a condition up to the deadline; whether it came true.
bool eventually(std::chrono::milliseconds within, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The FlightInfo answers once the plan is made (well within a deadline the
// whole result would never meet); endpoints nobody redeems are let go after
// the hold, and with them the query stops.
TEST_F(EndpointsTest, TheInfoAnswersBeforeTheRowsAndAnUnreadResultStopsAfterTheHold) {
  auto s = stub();
  sql::CommandStatementQuery query;
  query.set_query(kSlowQuery);
  protocol::FlightDescriptor descriptor;
  descriptor.set_type(protocol::FlightDescriptor::CMD);
  descriptor.set_cmd(pack_any(query));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(1000));
  protocol::FlightInfo info;
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->GetFlightInfo(&context, descriptor, &info).ok());
  EXPECT_EQ(info.endpoint_size(), 4);
  EXPECT_EQ(info.total_records(), -1);
  EXPECT_EQ(service_->streaming_queries(), 1u);
  EXPECT_EQ(service_->held_partitions(), 4u);
  // Still running while held: the engine waits for readers, it does not
  // finish on its own.
  std::this_thread::sleep_for(kHold / 2);
  EXPECT_EQ(service_->streaming_queries(), 1u);
  EXPECT_TRUE(eventually(kHold + std::chrono::seconds(2),
                         [&] {
                           return service_->held_partitions() == 0 &&
                                  service_->streaming_queries() == 0 &&
                                  provider_->live_connections() == 0;
                         }))
      << "held " << service_->held_partitions() << ", running " << service_->streaming_queries();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kHold);
}

// Readers that go away mid-stream close their partitions at once: the
// query stops within a second, long before the hold would end it.
TEST_F(EndpointsTest, ReadersThatGoAwayMidStreamStopTheQuery) {
  auto s = stub();
  auto info = info_of(*s, "a", kSlowQuery);
  ASSERT_EQ(info.endpoint_size(), 4);
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::ClientReader<protocol::FlightData>>> readers;
  for (const auto& endpoint : info.endpoint()) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    scoped(*contexts.back(), "a");
    readers.push_back(s->DoGet(contexts.back().get(), endpoint.ticket()));
  }
  // Every partition is being read: none is held any more.
  protocol::FlightData data;
  for (auto& reader : readers) ASSERT_TRUE(reader->Read(&data));  // the schema
  EXPECT_EQ(service_->held_partitions(), 0u);
  // The first reader keeps going a while; the query goes on for it.
  ASSERT_TRUE(readers[0]->Read(&data));
  for (std::size_t i = 1; i < readers.size(); ++i) contexts[i]->TryCancel();
  ASSERT_TRUE(readers[0]->Read(&data));
  EXPECT_EQ(service_->streaming_queries(), 1u);
  auto gone = std::chrono::steady_clock::now();
  contexts[0]->TryCancel();
  EXPECT_TRUE(eventually(
      std::chrono::seconds(1),
      [&] { return service_->streaming_queries() == 0 && provider_->live_connections() == 0; }))
      << "running " << service_->streaming_queries() << " after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               gone)
             .count()
      << " ms";
  for (auto& reader : readers) (void)reader->Finish();
}

TEST_F(EndpointsTest, WhatAClientLeavesUnreadIsLetGo) {
  auto started = std::chrono::steady_clock::now();
  // The script reads one endpoint, cancels a second and goes away.
  run_node("endpoints.js", "partial");
  // Nothing runs any more: the first endpoint ends only with the query, and
  // the query lets go of its connection when it ends.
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
