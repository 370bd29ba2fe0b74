#include "platform/tokenizers/byte_level.h"

#include "platform/tokenizers/unicode.h"

namespace tavro::tokenizers {

const std::array<char32_t, 256>& byte_to_symbol() {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      t[b] = printable ? static_cast<char32_t>(b) : next++;
    }
    return t;
  }();
  return table;
}

const std::array<std::string, 256>& byte_symbol_text() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    for (int b = 0; b < 256; ++b) append_utf8(t[b], byte_to_symbol()[b]);
    return t;
  }();
  return table;
}

}  // namespace tavro::tokenizers
