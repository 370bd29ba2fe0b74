#pragma once

// Socket address texts: an IPv4 address and port ("127.0.0.1:8080") or a
// bracketed IPv6 address, with an optional numeric scope id, and port
// ("[::1]:8080"). Host names are not accepted.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavro::server {

struct SocketAddress {
  std::string host;  // without brackets; the scope id kept ("fe80::1%2")
  std::uint16_t port = 0;
  bool v6 = false;
};

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

// The readiness URL for a health_listen text: the two wildcards become
// loopback; anything else is written back in canonical form.
std::expected<std::string, std::string> readyz_url(std::string_view health_listen);

}  // namespace tavro::server
