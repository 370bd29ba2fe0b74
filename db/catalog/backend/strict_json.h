#pragma once

// Internal: a JSON reader for stored catalog texts that refuses
// a key repeated within one object, which the plain reader would silently
// resolve to its last value.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavro::catalog {

// The parsed document, or the reader's message ("duplicate field `<key>`"
// for a repeated key; trailing text other than white space fails).
std::expected<nlohmann::ordered_json, std::string> parse_strict_json(std::string_view text);

}  // namespace tavro::catalog
