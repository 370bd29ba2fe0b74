#include "base/channel_catalog_error.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace tavro {

std::string_view to_string(ChannelColumnType t) {
  switch (t) {
    case ChannelColumnType::Float32: return "Float32";
    case ChannelColumnType::Float64: return "Float64";
    case ChannelColumnType::Int32: return "Int32";
    case ChannelColumnType::Int64: return "Int64";
    case ChannelColumnType::Utf8: return "Utf8";
    case ChannelColumnType::Boolean: return "Boolean";
  }
  return "Utf8";
}

std::string ChannelCatalogError::display() const {
  return std::visit(
      overloaded{
          [](const AlreadyExists& e) {
            return fmt::format("channel '{}': already exists", e.channel);
          },
          [](const NotRegistered& e) {
            return fmt::format("channel '{}': not registered", e.channel);
          },
          [](const ColumnAlreadyDeclared& e) {
            return fmt::format("channel '{}': column '{}' already declared", e.channel, e.column);
          },
          [](const ColumnConflict& e) {
            return fmt::format("channel '{}': column '{}' was declared {}, cannot redeclare as {}",
                               e.channel, e.column, to_string(e.existing), to_string(e.requested));
          },
          [](const InvalidId& e) { return e.message; },
          [](const InvalidColumnType& e) {
            return fmt::format("unknown channel column type: '{}'", e.type_name);
          },
      },
      payload());
}

std::string ChannelCatalogError::debug() const {
  return std::visit(
      overloaded{
          [](const AlreadyExists& e) {
            return fmt::format("AlreadyExists({})", quote_literal(e.channel));
          },
          [](const NotRegistered& e) {
            return fmt::format("NotRegistered({})", quote_literal(e.channel));
          },
          [](const ColumnAlreadyDeclared& e) {
            return fmt::format("ColumnAlreadyDeclared {{ channel: {}, column: {}, ty: {} }}",
                               quote_literal(e.channel), quote_literal(e.column), to_string(e.ty));
          },
          [](const ColumnConflict& e) {
            return fmt::format(
                "ColumnConflict {{ channel: {}, column: {}, existing: {}, requested: {} }}",
                quote_literal(e.channel), quote_literal(e.column), to_string(e.existing),
                to_string(e.requested));
          },
          [](const InvalidId& e) { return fmt::format("InvalidId({})", quote_literal(e.message)); },
          [](const InvalidColumnType& e) {
            return fmt::format("InvalidColumnType({})", quote_literal(e.type_name));
          },
      },
      payload());
}

}  // namespace tavro
