#pragma once

// Answers to the Flight SQL catalog metadata commands, each with the schema
// the protocol fixes for it.

#include <expected>
#include <memory>
#include <string>

#include "platform/arrow/arrow.h"
#include "platform/engine/engine.h"
#include "platform/flight/commands.h"
#include "platform/flight/data_stream.h"

namespace tavro::flight {

struct ServerIdentity {
  std::string name;
  std::string version;
};

// True for the commands answered here (GetSqlInfo, GetXdbcTypeInfo,
// GetCatalogs, GetDbSchemas, GetTables, GetTableTypes, GetPrimaryKeys,
// GetExportedKeys, GetImportedKeys, GetCrossReference).
bool is_metadata_command(const Command& command);

// The schema of the answer to a metadata command.
arrow::SchemaPtr metadata_schema(const Command& command);

// The answer's Flight data stream.
[[nodiscard]] std::expected<std::unique_ptr<MessageSource>, grpc::Status> metadata_source(
    const Command& command, std::shared_ptr<engine::Connection> connection,
    const ServerIdentity& identity);

}  // namespace tavro::flight
