#pragma once

// A client's split text becomes the filter of a scan of the source, so it
// may only say things about the source's own rows: it must parse as exactly
// one expression built from bare column references, literals, comparison,
// boolean and arithmetic operators, IS [NOT] NULL, IN over literals,
// BETWEEN and LIKE. A subquery or a function call (a table function among
// them) could read other tables or another tenant's data, and is refused
// before anything is planned.

#include <expected>
#include <string>
#include <string_view>

namespace tavro::pipeline::context {

// The expression rendered back by the engine's parser (what the scan
// applies), or why the text is refused.
[[nodiscard]] std::expected<std::string, std::string> checked_split_expression(
    std::string_view split);

}  // namespace tavro::pipeline::context
