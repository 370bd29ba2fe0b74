#pragma once

// The two SQL dialects of the catalog and the isolation levels a catalog
// transaction can ask for.

#include <cstdint>

namespace tavro::catalog {

enum class SqlDialect : std::uint8_t { Sqlite, Postgres };
enum class CatalogIsolation : std::uint8_t { ReadCommitted, RepeatableRead, Serializable };

}  // namespace tavro::catalog
