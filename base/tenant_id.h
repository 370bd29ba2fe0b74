#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// A tenant: a UUID that is never the nil UUID. Compared by its 16 bytes.
class TenantId {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // nullopt for the nil UUID. Parsing from text is parse_tenant_id.
  static std::optional<TenantId> from_bytes(const Bytes& bytes);
  static TenantId random();

  const Bytes& bytes() const { return bytes_; }
  // Lower-case hyphenated 8-4-4-4-12 form.
  std::string to_string() const;
  // "TenantId(<uuid>)"
  std::string debug() const;

  auto operator<=>(const TenantId&) const = default;

 private:
  explicit TenantId(const Bytes& b) : bytes_(b) {}
  Bytes bytes_{};
};

// Reads the text of a UUID; on failure returns the reader's description of the
// fault. The nil UUID reads successfully here (the caller decides about it).
struct UuidReadResult {
  std::optional<TenantId::Bytes> bytes;
  std::string fault;
};
UuidReadResult read_uuid(std::string_view text);

}  // namespace tavro

template <>
struct std::hash<tavro::TenantId> {
  std::size_t operator()(const tavro::TenantId& t) const noexcept;
};
