#pragma once

// The runner of the catalog's schema migrations.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/backend/transaction.h"
#include "db/catalog/migration/migration_list.h"

namespace tavro::catalog {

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
[[nodiscard]] BResult<void> run_migrations_prefix(CatalogConn& conn, bool postgres,
                                                  std::size_t count);

}  // namespace tavro::catalog
