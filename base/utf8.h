#pragma once

// UTF-8 validity as the standard defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tavro {

// The code point whose encoding starts at text[i] and its length in bytes;
// nullopt when the bytes there are not well-formed UTF-8.
std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t i, std::size_t& len);

bool valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace tavro
