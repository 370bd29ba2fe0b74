#pragma once

// How a search's text becomes an FTS5 query (internal to db/index/lexical):
// its words, analysed as the documents were, each once in order of first
// appearance, quoted so that every character is literal, and joined by OR.
// Nothing a client types can act as FTS5 query syntax.

#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/store/manifest/descriptor.h"

namespace tavro::index::detail {

[[nodiscard]] Result<std::vector<std::string>> query_terms(store::LexicalAnalyzer analyzer,
                                                           std::string_view text);
std::string match_expression(const std::vector<std::string>& terms);

}  // namespace tavro::index::detail
