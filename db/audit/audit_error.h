#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <variant>

#include "base/variant_error.h"

namespace tavro::audit {

// The status code a search-audit failure is reported with (gRPC numbering).
enum class AuditStatus : std::uint8_t {
  InvalidArgument = 3,
  Internal = 13,
  FailedPrecondition = 9,
  AlreadyExists = 6,
  DataLoss = 15,
};

// The one error type of the search-audit module.
struct AuditErrorKinds {
  struct LengthMismatch {
    std::uint64_t ids;
    std::uint64_t scores;
  };
  struct LineageTooLarge {
    std::uint64_t size;
    std::uint64_t bound;
  };
  struct NoTenant {};
  struct SignatureMismatch {
    std::string query_id;
  };
  struct MasterKeyUnavailable {
    std::string detail;
  };
  struct Json {
    std::string message;
  };
  struct Storage {
    std::string text;
  };
  struct Broker {
    std::string text;
  };
  // A record whose query_id is already logged: records are written once.
  struct DuplicateQueryId {
    std::string query_id;
  };

  using Payload = std::variant<LengthMismatch, LineageTooLarge, NoTenant, SignatureMismatch,
                               MasterKeyUnavailable, Json, Storage, Broker, DuplicateQueryId>;
};

class AuditError : public AuditErrorKinds, public VariantError<AuditErrorKinds::Payload> {
 public:
  using VariantError::VariantError;

  std::string display() const;
  AuditStatus status() const;
};

}  // namespace tavro::audit
