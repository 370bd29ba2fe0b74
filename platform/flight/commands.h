#pragma once

// Flight SQL commands as they arrive in descriptors, tickets and actions:
// protobuf messages packed in google.protobuf.Any. Decoding never trusts the
// bytes: anything malformed or unknown comes back as an InvalidArgument
// status naming what was wrong.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <grpcpp/support/status.h>

#include "FlightSql.pb.h"

namespace tavro::flight {

namespace sql = ::arrow::flight::protocol::sql;

using Command =
    std::variant<sql::CommandStatementQuery, sql::CommandStatementUpdate,
                 sql::CommandStatementSubstraitPlan, sql::CommandStatementIngest,
                 sql::CommandPreparedStatementQuery, sql::CommandPreparedStatementUpdate,
                 sql::TicketStatementQuery, sql::CommandGetSqlInfo, sql::CommandGetXdbcTypeInfo,
                 sql::CommandGetCatalogs, sql::CommandGetDbSchemas, sql::CommandGetTables,
                 sql::CommandGetTableTypes, sql::CommandGetPrimaryKeys, sql::CommandGetExportedKeys,
                 sql::CommandGetImportedKeys, sql::CommandGetCrossReference>;

// The prefix of the type URL of every packed command.
inline constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";

// Decodes the bytes of a packed command (a descriptor's cmd).
[[nodiscard]] std::expected<Command, grpc::Status> decode_command(std::string_view any_bytes);

// The message name of a decoded command, for messages and logs.
std::string_view command_name(const Command& command);

// Packs a message in an Any (type URL "type.googleapis.com/<full name>").
std::string pack_any(const google::protobuf::Message& message);

// The ticket that DoGet redeems for a command: the packed command in field 2
// of a small envelope message.
std::string make_ticket(const google::protobuf::Message& command);

// The command inside a ticket made by make_ticket.
[[nodiscard]] std::expected<Command, grpc::Status> decode_ticket(std::string_view ticket);

}  // namespace tavro::flight
