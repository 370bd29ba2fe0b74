#include "server/socket_address.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace tavro::server {

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected("invalid socket address syntax");
    out.host = std::string(text.substr(1, close - 1));
    out.v6 = true;
    port_text = text.substr(close + 2);
    std::string bare = out.host.substr(0, out.host.find('%'));
    if (auto pct = out.host.find('%'); pct != std::string::npos) {
      std::string_view scope = std::string_view(out.host).substr(pct + 1);
      unsigned v = 0;
      auto [p, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), v);
      if (scope.empty() || ec != std::errc() || p != scope.data() + scope.size())
        return std::unexpected("invalid socket address syntax");
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, bare.c_str(), &a6) != 1)
      return std::unexpected("invalid socket address syntax");
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    out.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    in_addr a4;
    if (inet_pton(AF_INET, out.host.c_str(), &a4) != 1)
      return std::unexpected("invalid socket address syntax");
  }
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() ||
      port > 65535)
    return std::unexpected("invalid socket address syntax");
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

std::expected<std::string, std::string> readyz_url(std::string_view health_listen) {
  auto addr = parse_socket_address(health_listen);
  if (!addr)
    return std::unexpected(
        fmt::format("Invalid health_listen address '{}': {}", health_listen, addr.error()));
  std::string authority;
  if (!addr->v6) {
    in_addr a4;
    inet_pton(AF_INET, addr->host.c_str(), &a4);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    std::string canon = a4.s_addr == 0 ? "127.0.0.1" : buf;
    authority = fmt::format("{}:{}", canon, addr->port);
  } else {
    auto pct = addr->host.find('%');
    std::string bare = addr->host.substr(0, pct);
    std::string scope = pct == std::string::npos ? "" : addr->host.substr(pct);
    in6_addr a6;
    inet_pton(AF_INET6, bare.c_str(), &a6);
    bool wildcard = scope.empty();
    for (unsigned char b : a6.s6_addr) wildcard = wildcard && b == 0;
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    authority = wildcard ? fmt::format("[::1]:{}", addr->port)
                         : fmt::format("[{}{}]:{}", buf, scope, addr->port);
  }
  return fmt::format("http://{}/readyz", authority);
}

}  // namespace tavro::server
