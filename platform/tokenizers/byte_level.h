#pragma once

// Internal to platform/tokenizers. The byte-level alphabet: each byte is
// shown as one printable character, the 188 printable bytes as themselves
// and the 68 others as the code points 256 to 323 in byte order.

#include <array>
#include <string>

namespace tavro::tokenizers {

const std::array<char32_t, 256>& byte_to_symbol();
// The UTF-8 text of each byte's symbol.
const std::array<std::string, 256>& byte_symbol_text();

}  // namespace tavro::tokenizers
