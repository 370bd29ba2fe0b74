#pragma once

// The compiled-in list of the catalog's schema migrations: each a name and
// its text for SQLite and for Postgres.

#include <string>
#include <vector>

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

}  // namespace tavro::catalog
