#include "base/tenant_id.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "base/uuid_text.h"

namespace tavro {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<TenantId> TenantId::from_bytes(const Bytes& bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  return TenantId(bytes);
}

TenantId TenantId::random() {
  Bytes b{};
  do {
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  } while (!from_bytes(b));
  return TenantId(b);
}

std::string TenantId::to_string() const {
  return uuid_text(bytes_);
}
std::string TenantId::debug() const {
  return fmt::format("TenantId({})", to_string());
}

UuidReadResult read_uuid(std::string_view text) {
  std::string_view body = text;
  bool hyphenated_only = false;
  if (starts_with_ci(body, "urn:uuid:")) {
    body.remove_prefix(9);
    hyphenated_only = true;
  } else if (!body.empty() && body.front() == '{') {
    if (body.size() < 2 || body.back() != '}') {
      return {std::nullopt, "invalid group structure: an opening brace needs a closing brace"};
    }
    body = body.substr(1, body.size() - 2);
    hyphenated_only = true;
  }

  std::string digits;
  if (body.size() == 32 && !hyphenated_only) {
    digits = body;
  } else if (body.size() == 36) {
    static constexpr std::size_t kHyphens[] = {8, 13, 18, 23};
    for (std::size_t i = 0; i < body.size(); ++i) {
      bool want_hyphen =
          std::find(std::begin(kHyphens), std::end(kHyphens), i) != std::end(kHyphens);
      if (want_hyphen) {
        if (body[i] != '-') {
          return {std::nullopt,
                  fmt::format("invalid group structure: expected `-` at position {}, found `{}`",
                              i + 1, body[i])};
        }
      } else {
        digits.push_back(body[i]);
      }
    }
  } else {
    return {std::nullopt,
            fmt::format("invalid length: expected 32 hexadecimal digits or the 36-character "
                        "hyphenated form, found {} characters",
                        body.size())};
  }

  TenantId::Bytes bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = hex_value(digits[i]);
    if (v < 0) {
      return {
          std::nullopt,
          fmt::format("invalid character: expected a hexadecimal digit, found `{}`", digits[i])};
    }
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] | (i % 2 ? v : v << 4));
  }
  return {bytes, {}};
}

}  // namespace tavro

std::size_t std::hash<tavro::TenantId>::operator()(const tavro::TenantId& t) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, t.bytes().data(), 8);
  std::memcpy(&b, t.bytes().data() + 8, 8);
  return std::hash<std::uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
