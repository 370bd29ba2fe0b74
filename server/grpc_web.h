#pragma once

// gRPC-web trailers-only responses. gRPC-web clients cannot read HTTP
// trailers, so a call that fails before any message (its status in the
// response head, the body empty) must carry the status in the body as a
// gRPC-web trailers frame: flag byte 0x80, a 32-bit big-endian length, then
// "name:value\r\n" per header value. The head keeps only content-type.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // names lower case, in order

bool is_grpc_web_trailers_only(const HeaderList& headers);
std::string grpc_web_trailers_frame(const HeaderList& headers);
bool keeps_in_head(std::string_view name);

// The rewrite of one response: unchanged unless it is a gRPC-web
// trailers-only response; then the head keeps content-type alone and the
// body is the trailers frame.
void rewrite_trailers_only(HeaderList& headers, std::string& body);

}  // namespace tavro::server
