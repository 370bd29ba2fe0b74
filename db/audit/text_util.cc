#include "db/audit/text_util.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace tavro::audit {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: walk forward over whole characters.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 0;
    auto cp = decode_utf8_at(text, start, len);
    if (!cp || !is_white_space(*cp)) break;
    start += len;
  }
  // Trailing: find the last character that is not white space.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    std::size_t len = 0;
    auto cp = decode_utf8_at(text, i, len);
    if (!cp) {
      len = 1;
      end = i + 1;
    } else if (!is_white_space(*cp))
      end = i + len;
    i += len;
  }
  return text.substr(start, end - start);
}

std::string char_debug(unsigned char byte) {
  switch (byte) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  // Control characters and the soft hyphen are not printable.
  if (byte < 0x20 || (byte >= 0x7f && byte <= 0x9f) || byte == 0xad) {
    return fmt::format("'\\u{{{:x}}}'", byte);
  }
  std::string out = "'";
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    out.push_back(static_cast<char>(0xc0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
  }
  out.push_back('\'');
  return out;
}

}  // namespace tavro::audit
