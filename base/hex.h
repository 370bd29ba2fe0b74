#pragma once

// Bytes as lower-case hexadecimal text, and the SHA-256 digest in that form.

#include <string>
#include <string_view>

namespace tavro {

// Two lower-case hex digits a byte.
std::string hex(std::string_view bytes);

// Lower-case hex of the SHA-256 digest of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace tavro
