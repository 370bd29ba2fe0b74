#include "platform/flight/commands.h"

#include <fmt/format.h>
#include <google/protobuf/any.pb.h>

#include "platform/flight/flight_status.h"
#include "ticket.pb.h"

namespace tavro::flight {
namespace {

template <typename T>
std::expected<Command, grpc::Status> unpack(const google::protobuf::Any& any) {
  T message;
  if (!any.UnpackTo(&message)) {
    return std::unexpected(grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT,
        fmt::format("malformed {} command: its bytes do not decode", T::descriptor()->name())));
  }
  return Command(std::move(message));
}

using Unpacker = std::expected<Command, grpc::Status> (*)(const google::protobuf::Any&);

struct Known {
  std::string_view name;
  Unpacker unpack;
};

template <typename T>
constexpr Known known(std::string_view name) {
  return Known{name, &unpack<T>};
}

// Full names of the commands this layer answers, in the protocol's package.
constexpr Known kKnown[] = {
    known<sql::CommandStatementQuery>("CommandStatementQuery"),
    known<sql::CommandStatementUpdate>("CommandStatementUpdate"),
    known<sql::CommandStatementSubstraitPlan>("CommandStatementSubstraitPlan"),
    known<sql::CommandStatementIngest>("CommandStatementIngest"),
    known<sql::CommandPreparedStatementQuery>("CommandPreparedStatementQuery"),
    known<sql::CommandPreparedStatementUpdate>("CommandPreparedStatementUpdate"),
    known<sql::TicketStatementQuery>("TicketStatementQuery"),
    known<sql::CommandGetSqlInfo>("CommandGetSqlInfo"),
    known<sql::CommandGetXdbcTypeInfo>("CommandGetXdbcTypeInfo"),
    known<sql::CommandGetCatalogs>("CommandGetCatalogs"),
    known<sql::CommandGetDbSchemas>("CommandGetDbSchemas"),
    known<sql::CommandGetTables>("CommandGetTables"),
    known<sql::CommandGetTableTypes>("CommandGetTableTypes"),
    known<sql::CommandGetPrimaryKeys>("CommandGetPrimaryKeys"),
    known<sql::CommandGetExportedKeys>("CommandGetExportedKeys"),
    known<sql::CommandGetImportedKeys>("CommandGetImportedKeys"),
    known<sql::CommandGetCrossReference>("CommandGetCrossReference"),
};

constexpr std::string_view kPackage = "arrow.flight.protocol.sql.";

}  // namespace

std::expected<Command, grpc::Status> decode_command(std::string_view any_bytes) {
  google::protobuf::Any any;
  if (!any.ParseFromArray(any_bytes.data(), static_cast<int>(any_bytes.size()))) {
    return std::unexpected(grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT,
        "malformed command: expected a Flight SQL command packed in google.protobuf.Any"));
  }
  const std::string& url = any.type_url();
  if (url.empty()) {
    return std::unexpected(grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT,
        "malformed command: expected a Flight SQL command packed in google.protobuf.Any "
        "(the type URL is empty)"));
  }
  // As for any Any, only the part after the last '/' names the type.
  std::string_view full = url;
  if (auto slash = full.rfind('/'); slash != std::string_view::npos) full = full.substr(slash + 1);
  if (full.starts_with(kPackage)) {
    std::string_view name = full.substr(kPackage.size());
    for (const Known& k : kKnown) {
      if (k.name == name) return k.unpack(any);
    }
  }
  return std::unexpected(
      grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                   fmt::format("unknown command type: {}", printable_excerpt(url, 200))));
}

std::string_view command_name(const Command& command) {
  return std::visit(
      [](const auto& m) -> std::string_view {
        return std::remove_cvref_t<decltype(m)>::descriptor()->name();
      },
      command);
}

std::string pack_any(const google::protobuf::Message& message) {
  google::protobuf::Any any;
  any.PackFrom(message);
  return any.SerializeAsString();
}

std::string make_ticket(const google::protobuf::Message& command) {
  tavro::flight::CommandTicket ticket;
  ticket.set_command(pack_any(command));
  return ticket.SerializeAsString();
}

std::expected<Command, grpc::Status> decode_ticket(std::string_view ticket) {
  tavro::flight::CommandTicket envelope;
  if (ticket.empty() || !envelope.ParseFromArray(ticket.data(), static_cast<int>(ticket.size())) ||
      envelope.command().empty()) {
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                     "invalid ticket: not a ticket issued by this server's GetFlightInfo"));
  }
  auto command = decode_command(envelope.command());
  if (!command) {
    return std::unexpected(grpc::Status(command.error().error_code(),
                                        "invalid ticket: " + command.error().error_message()));
  }
  return command;
}

}  // namespace tavro::flight
