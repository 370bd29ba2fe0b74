#pragma once

// The ordered schema migrations of the catalog and their runner.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/catalog.h"

namespace tavro::catalog {

struct MigrationEntry {
  std::string name;
  // One text for both backends, or one per backend (shared empty).
  std::string shared;
  std::string sqlite;
  std::string postgres;
  const std::string& text(bool postgres_dialect) const {
    if (!shared.empty()) return shared;
    return postgres_dialect ? postgres : sqlite;
  }
};

// The compiled-in list, 001 to 047 in order.
const std::vector<MigrationEntry>& migrations();

// The key of the advisory lock that serialises migration runs on Postgres:
// the bytes of "tavro_mi", most significant first.
inline constexpr std::int64_t kMigrationLockKey = 0x746176726f5f6d69LL;

// Splits one migration text into statements: semicolons end statements
// outside quoted literals, line comments and BEGIN ... END bodies.
std::vector<std::string> split_statements(std::string_view text);

// Brings the schema up to date inside the caller's transaction; the caller
// commits or rolls back.
[[nodiscard]] BResult<void> run_migrations(CatalogConn& conn, bool postgres);
// The same over the first `count` entries only (a catalog of an older build).
[[nodiscard]] BResult<void> run_migrations_prefix(CatalogConn& conn, bool postgres, std::size_t count);

}  // namespace tavro::catalog
