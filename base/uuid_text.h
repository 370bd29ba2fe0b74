#pragma once

// The text of a UUID's 16 bytes: lower-case, hyphenated 8-4-4-4-12.

#include <array>
#include <cstdint>
#include <string>

namespace tavro {

std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);
// A fresh random (version 4) UUID's text.
std::string new_uuid_v4_text();

}  // namespace tavro
