#pragma once

// The errors of the mutable-table layer: definition checks, lookups, ordered
// reads and the row rewrite. Carried whole by TavroError::MutableTable; the
// kinds' order is the index the status mapping uses.

#include <cstdint>
#include <string>
#include <variant>

#include "base/error_cause.h"
#include "base/variant_error.h"

namespace tavro {

struct MutableTableErrorKinds {
  struct InvalidId {
    std::string text;
  };
  struct Schema {
    std::string text;
  };
  struct MissingPrimaryKey {
    std::string column;
  };
  struct ReservedColumn {
    std::string column;
  };
  struct NotFound {
    std::string table;
  };
  struct AlreadyExists {
    std::string table;
  };
  struct NoOrderColumn {};
  struct WriteConflict {
    std::string table;
    std::uint64_t rows;
  };
  struct AmbiguousUpdate {
    std::string table;
    std::string key;
  };
  // The backend error's display text; the error itself stays with the
  // catalog layer, which this one does not reach.
  struct Backend {
    std::string text;
  };
  // Client DML aimed at a table the system keeps for itself.
  struct SystemTable {
    std::string table;
  };
  // A write whose row takes a key the caller's rows already hold (or that
  // the write gives twice); `key` is empty when it could not be told which.
  struct DuplicateKey {
    std::string table;
    std::string key;
  };

  using Payload = std::variant<InvalidId, Schema, MissingPrimaryKey, ReservedColumn, NotFound,
                               AlreadyExists, NoOrderColumn, WriteConflict, AmbiguousUpdate,
                               Backend, SystemTable, DuplicateKey>;
};

class MutableTableError final : public ErrorCause,
                                public MutableTableErrorKinds,
                                public VariantError<MutableTableErrorKinds::Payload> {
 public:
  using VariantError::VariantError;

  std::string display() const override;
  std::string debug() const override;
};

}  // namespace tavro
