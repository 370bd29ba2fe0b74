#pragma once

// Status mapping and XML helpers shared by the S3 and Azure stores (internal).

#include <string>
#include <string_view>

#include "platform/objstore/http.h"

namespace tavro::objstore::detail {

// Maps a non-success answer to an error: 404 NotFound, 401/403
// PermissionDenied, 412 (and 409 on a conditional write, 304 on a
// conditional read) PreconditionFailed, the rest Network (5xx) or Other.
// The text names the service's error code and message, nothing more.
Error http_error(const HttpResponse& resp, std::string_view path, bool conditional);

// Pulls Code and Message out of an S3 or Azure XML error body.
std::pair<std::string, std::string> xml_error(std::string_view body);

// If-None-Match: * for PutMode::Create, If-Match for PutMode::Update.
void add_put_condition(HttpRequest& req, const PutOptions& options);

// Refuses a read that names a reversed range, or a range and a suffix.
[[nodiscard]] Status check_get_options(const GetOptions& options, std::string_view path);

// Whether a read is answered from the object's metadata alone: asked for,
// an empty range, or a suffix of 0.
bool is_head_read(const GetOptions& options);

// The range (sent under the service's own header name, and not for a HEAD)
// and the etag conditions of a read.
void add_get_headers(HttpRequest& req, const GetOptions& options, std::string_view range_header);

// Strips the quotes S3 and Azure put around etags ("abc" -> abc is not done:
// etags are kept exactly as sent so they can be sent back in If-Match).
std::string header_etag(const HttpResponse& resp);

// Size from Content-Range ("bytes a-b/total") or Content-Length.
std::uint64_t object_size(const HttpResponse& resp);

// The result of a GET or HEAD as S3 and Azure answer it: errors mapped, the
// object's metadata read, and the body cut to the range or suffix asked for
// (some servers send the whole object or run past the range). A body
// shorter than promised is a Network error, never short data; a partial
// answer to a suffix read that is not the object's tail is an error too.
[[nodiscard]] Result<GetResult> read_get_response(HttpResponse resp, const GetOptions& options,
                                                  std::string_view path);

}  // namespace tavro::objstore::detail
