#include "ai/session/session_sql.h"

#include <fmt/format.h>

#include "base/quoting.h"

namespace tavro::ai {

std::string content_hash_projection_sql(std::string_view catalog, std::string_view table,
                                        std::string_view key_column,
                                        const std::vector<std::string>& content_columns) {
  std::string projection = quote_ident(key_column);
  std::string hashed;
  for (const auto& column : content_columns) {
    projection += ", " + quote_ident(column);
    hashed += (hashed.empty() ? "" : ", ") + quote_ident(column);
  }
  return fmt::format("SELECT {}, tavro_content_hash({}) AS _content_hash FROM {}", projection,
                     hashed, quoted_table_reference(catalog, table));
}

std::string select_all_ordered_sql(std::string_view table) {
  return fmt::format("SELECT * FROM tavro.{} ORDER BY _row_id, _ordinal", quote_ident(table));
}

}  // namespace tavro::ai
