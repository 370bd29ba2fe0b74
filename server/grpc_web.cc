#include "server/grpc_web.h"

namespace tavro::server {

namespace {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

}  // namespace

bool is_grpc_web_trailers_only(const HeaderList& headers) {
  bool web = false;
  bool status = false;
  for (const auto& [name, value] : headers) {
    if (name == "content-type" && !web)
      web = visible_ascii(value) && std::string_view(value).starts_with("application/grpc-web");
    if (name == "grpc-status") status = true;
  }
  return web && status;
}

bool keeps_in_head(std::string_view name) {
  return name == "content-type" || name == "content-length";
}

std::string grpc_web_trailers_frame(const HeaderList& headers) {
  std::size_t len = 0;
  for (const auto& [name, value] : headers)
    if (!keeps_in_head(name)) len += name.size() + 1 + value.size() + 2;
  std::string frame;
  frame.reserve(len + 5);
  frame += static_cast<char>(0x80);
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((len >> shift) & 0xff);
  for (const auto& [name, value] : headers) {
    if (keeps_in_head(name)) continue;
    frame += name;
    frame += ':';
    frame += value;
    frame += "\r\n";
  }
  return frame;
}

void rewrite_trailers_only(HeaderList& headers, std::string& body) {
  if (!is_grpc_web_trailers_only(headers)) return;
  body = grpc_web_trailers_frame(headers);
  HeaderList head;
  for (auto& h : headers)
    if (h.first == "content-type") head.push_back(std::move(h));
  headers = std::move(head);
}

}  // namespace tavro::server
