#pragma once

// SQL texts the AI session's verbs share. Every name is quoted as one
// identifier (double quotes, inner ones doubled); nothing else reaches the
// text.

#include <string>
#include <string_view>
#include <vector>

namespace tavro::ai {

// The key column, the content columns and their content hash, over one
// table of a source:
//   SELECT "id", "title", tavro_content_hash("title") AS _content_hash
//   FROM "docs".public."pages"
// Callers refuse an empty content column list first.
std::string content_hash_projection_sql(std::string_view catalog, std::string_view table,
                                        std::string_view key_column,
                                        const std::vector<std::string>& content_columns);

// A result table's rows in row order and, within a row, in output order:
// the table is tavro."<name>", the catalog bare and the name quoted.
std::string select_all_ordered_sql(std::string_view table);

}  // namespace tavro::ai
