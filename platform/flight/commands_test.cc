#include "platform/flight/commands.h"

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include "ticket.pb.h"

namespace tavro::flight {
namespace {

TEST(FlightCommands, DecodesPackedCommands) {
  sql::CommandStatementQuery query;
  query.set_query("SELECT 1");
  auto decoded = decode_command(pack_any(query));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().error_message();
  ASSERT_TRUE(std::holds_alternative<sql::CommandStatementQuery>(*decoded));
  EXPECT_EQ(std::get<sql::CommandStatementQuery>(*decoded).query(), "SELECT 1");
  EXPECT_EQ(command_name(*decoded), "CommandStatementQuery");

  sql::CommandGetTables tables;
  tables.set_include_schema(true);
  tables.add_table_types("VIEW");
  auto t = decode_command(pack_any(tables));
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(std::get<sql::CommandGetTables>(*t).include_schema());
}

TEST(FlightCommands, RefusesWhatIsNotACommand) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message_part;
  };
  google::protobuf::Any foreign;
  foreign.set_type_url("type.googleapis.com/arrow.flight.protocol.sql.CommandDropEverything");
  google::protobuf::Any wrong_body;
  wrong_body.set_type_url("type.googleapis.com/arrow.flight.protocol.sql.CommandStatementQuery");
  wrong_body.set_value(std::string("\x0a\xff\xff\xff\xff\x0f", 6));  // length past the end
  sql::CommandGetCatalogs bare;                                      // not packed: empty bytes
  const Case cases[] = {
      {"garbage", std::string("\xff\xff\xff", 3), "malformed command"},
      {"unpacked", bare.SerializeAsString(), "type URL is empty"},
      {"unknown type", foreign.SerializeAsString(), "unknown command type"},
      {"bad body", wrong_body.SerializeAsString(), "malformed CommandStatementQuery"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_command(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_NE(decoded.error().error_message().find(c.message_part), std::string::npos)
        << c.name << ": " << decoded.error().error_message();
  }
}

TEST(FlightCommands, TicketsCarryTheCommandInFieldTwo) {
  sql::CommandStatementQuery query;
  query.set_query("SELECT 42");
  std::string ticket = make_ticket(query);

  // The envelope's field 2 is the packed command, readable without this layer.
  tavro::flight::CommandTicket envelope;
  ASSERT_TRUE(envelope.ParseFromString(ticket));
  google::protobuf::Any any;
  ASSERT_TRUE(any.ParseFromString(envelope.command()));
  EXPECT_EQ(any.type_url(), "type.googleapis.com/arrow.flight.protocol.sql.CommandStatementQuery");

  auto decoded = decode_ticket(ticket);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::get<sql::CommandStatementQuery>(*decoded).query(), "SELECT 42");

  for (std::string bad : {std::string(), std::string("hello"), std::string("\x12\x01\x00", 3)}) {
    auto d = decode_ticket(bad);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(d.error().error_message().find("invalid ticket"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavro::flight
