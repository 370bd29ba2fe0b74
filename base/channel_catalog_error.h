#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_cause.h"
#include "base/variant_error.h"

namespace tavro {

// The type of an evidence-channel column, shown by its name.
enum class ChannelColumnType : std::uint8_t { Float32, Float64, Int32, Int64, Utf8, Boolean };
std::string_view to_string(ChannelColumnType t);

// Refusals of the evidence-channel catalog about a channel's identity or its
// declared columns. Carried whole by TavroError::ChannelCatalog.
struct ChannelCatalogErrorKinds {
  struct AlreadyExists {
    std::string channel;
  };
  struct NotRegistered {
    std::string channel;
  };
  struct ColumnAlreadyDeclared {
    std::string channel;
    std::string column;
    ChannelColumnType ty;
  };
  struct ColumnConflict {
    std::string channel;
    std::string column;
    ChannelColumnType existing;
    ChannelColumnType requested;
  };
  struct InvalidId {
    std::string message;
  };
  struct InvalidColumnType {
    std::string type_name;
  };

  using Payload = std::variant<AlreadyExists, NotRegistered, ColumnAlreadyDeclared, ColumnConflict,
                               InvalidId, InvalidColumnType>;
};

class ChannelCatalogError final : public ErrorCause,
                                  public ChannelCatalogErrorKinds,
                                  public VariantError<ChannelCatalogErrorKinds::Payload> {
 public:
  using VariantError::VariantError;

  std::string display() const override;
  std::string debug() const override;
};

}  // namespace tavro
