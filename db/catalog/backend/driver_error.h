#pragma once

// What a catalog driver reports, and its conversion into the backend error
// kinds (unique and CHECK violations, serialization failures, pool states).

#include <cstdint>
#include <optional>
#include <string>

#include "db/catalog/backend/backend_result.h"

namespace tavro::catalog {

// What a driver reports, before conversion.
struct DriverFailure {
  enum class Kind : std::uint8_t {
    PoolTimedOut,  // "pool timed out while waiting for an open connection"
    PoolClosed,    // "attempted to acquire a connection on a closed pool"
    Database,      // the database refused the statement
    Other,         // connection, protocol, decoding, encoding ...
  } kind = Kind::Other;
  std::string library;  // "sqlite" or "libpq"
  std::string code;     // SQLite extended code in decimal, or Postgres SQLSTATE
  std::string message;
  std::optional<std::string> table;
  std::optional<std::string> constraint;
  bool unique_violation = false;
  bool check_violation = false;
};

struct CatalogError {
  // Never fails; keeps everything it does not recognise as a Driver error.
  static BackendError from_driver(DriverFailure failure);
};

}  // namespace tavro::catalog
