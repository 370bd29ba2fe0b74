#pragma once

// The names the system keeps for itself. Tables the system creates
// implicitly (the search-audit log, per-query evaluation rows, ...) carry
// the prefix "_tavro_"; a user may create no table of such a name, result
// table or mutable table alike.

#include <string>
#include <string_view>

namespace tavro {

inline constexpr std::string_view kReservedTablePrefix = "_tavro_";

inline bool is_reserved_table_name(std::string_view name) {
  return name.starts_with(kReservedTablePrefix);
}

// The refusal of a user's table of a reserved name.
inline std::string reserved_table_name_refusal(std::string_view name) {
  return "table name '" + std::string(name) +
         "' is reserved for the Tavro substrate; names beginning with '_tavro_' are created "
         "implicitly and must not be created by users";
}

}  // namespace tavro
