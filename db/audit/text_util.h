#pragma once

// Small text helpers of the audit module (internal).

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace tavro::audit {

// Removes Unicode white space (the White_Space property) at both ends.
std::string_view trim_unicode_space(std::string_view text);
// A byte shown as a character in single quotes, escaped like a character
// literal: 'g', '\n', '\'', '\u{7f}'. Bytes above 0x7f show as the Latin-1
// character of that value.
std::string char_debug(unsigned char byte);

}  // namespace tavro::audit
