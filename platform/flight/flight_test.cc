// Runs independent Flight and Flight SQL clients from npm against the layer,
// served in this process on a loopback port over an in-memory engine.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/flight/testing/flight_server_fixture.h"

namespace tavro::flight {
namespace {

class FlightTest : public testing::FlightServerTest {
 protected:
  std::vector<std::string> setup_statements() const override {
    // The tables the clients query; made here by the test, not by a client.
    return {
        "CREATE TABLE numbers(id BIGINT, name VARCHAR, score DOUBLE)",
        "INSERT INTO numbers VALUES (1, 'one', 1.5), (2, 'two', NULL), (3, NULL, 3.25), "
        "(4, 'four', -4.0), (5, 'five', 5.5)",
        "CREATE VIEW positive_numbers AS SELECT * FROM numbers WHERE score > 0",
        "CREATE SCHEMA sales",
        "CREATE TABLE sales.orders(order_id INTEGER, amount DECIMAL(10,2), placed DATE)",
        "INSERT INTO sales.orders VALUES (10, 12.50, DATE '2024-01-02')",
        "CREATE TABLE scratch(k INTEGER, v VARCHAR)",
    };
  }
};

// ---- raw FlightService calls (@grpc/grpc-js + apache-arrow) ----------------

TEST_F(FlightTest, RawStatementQueryValues) {
  run_node("raw_flight.js", "statement_query");
}
TEST_F(FlightTest, RawLargeResultArrivesInSeveralMessages) {
  run_node("raw_flight.js", "large_result");
}
TEST_F(FlightTest, RawErrorsAreStatuses) {
  run_node("raw_flight.js", "errors");
}
TEST_F(FlightTest, RawPreparedStatementsWithParameters) {
  run_node("raw_flight.js", "prepared");
}
TEST_F(FlightTest, RawUpdates) {
  run_node("raw_flight.js", "updates");
}
TEST_F(FlightTest, RawMetadataCommands) {
  run_node("raw_flight.js", "metadata");
}
TEST_F(FlightTest, RawServiceMethods) {
  run_node("raw_flight.js", "service_methods");
}
TEST_F(FlightTest, RawProviderStatusAndScopes) {
  run_node("raw_flight.js", "provider");
}
TEST_F(FlightTest, RawConcurrentClients) {
  run_node("raw_flight.js", "concurrent");
}

TEST_F(FlightTest, ClientGoingAwayCancelsTheQuery) {
  // The script reads a little of an endless result, then cancels the call.
  run_node("raw_flight.js", "cancel");
  // The statement's stream and connection are released once the call ends.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (provider_->live_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(provider_->live_connections(), 0);
  // And the server still answers.
  run_node("raw_flight.js", "statement_query");
}

// ---- @firetiger-oss/flight-sql-client --------------------------------------

// DoGet reads its Ticket itself (the method is registered raw): bytes that
// are no Ticket message are refused with a status, not taken as an empty
// ticket.
TEST_F(FlightTest, DoGetRefusesBytesThatAreNoTicket) {
  auto channel =
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_), grpc::InsecureChannelCredentials());
  static const grpc::internal::RpcMethod method("/arrow.flight.protocol.FlightService/DoGet",
                                                grpc::internal::RpcMethod::SERVER_STREAMING);
  const char truncated[] = {0x0a, 0x7f, 'x'};  // field 1, 127 bytes announced, 1 sent
  grpc::Slice slice(truncated, sizeof truncated);
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel.get(), method, &context,
                                                                    grpc::ByteBuffer(&slice, 1)));
  grpc::ByteBuffer message;
  EXPECT_FALSE(reader->Read(&message));
  auto status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "malformed ticket: expected a Flight Ticket message");
}

TEST_F(FlightTest, SqlClientStatements) {
  run_node("sql_client.js", "statements");
}
TEST_F(FlightTest, SqlClientPreparedStatements) {
  run_node("sql_client.js", "prepared");
}
TEST_F(FlightTest, SqlClientMetadata) {
  run_node("sql_client.js", "metadata");
}
TEST_F(FlightTest, SqlClientConcurrentQueries) {
  run_node("sql_client.js", "concurrent");
}

}  // namespace
}  // namespace tavro::flight
