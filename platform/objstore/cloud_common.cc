#include "platform/objstore/cloud_common.h"

#include <charconv>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/objstore/store_common.h"

namespace tavro::objstore::detail {
namespace {

Error truncated(std::uint64_t got, std::uint64_t promised, std::string_view path) {
  return make_error(ErrorKind::Network,
                    fmt::format("truncated read: {} of {} bytes", got, promised), path);
}

}  // namespace

std::pair<std::string, std::string> xml_error(std::string_view body) {
  pugi::xml_document doc;
  if (body.empty() || !doc.load_buffer(body.data(), body.size())) return {};
  auto root = doc.document_element();
  return {root.child_value("Code"), root.child_value("Message")};
}

Error http_error(const HttpResponse& resp, std::string_view path, bool conditional) {
  auto [code, message] = xml_error(resp.body);
  if (code.empty()) code = resp.header("x-ms-error-code");
  // Azure's messages carry a request id and time on extra lines.
  if (auto nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
  std::string text = fmt::format("HTTP {}", resp.status);
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += ": " + message;
  ErrorKind kind = ErrorKind::Other;
  switch (resp.status) {
    case 404: kind = ErrorKind::NotFound; break;
    case 401:
    case 403: kind = ErrorKind::PermissionDenied; break;
    case 412: kind = ErrorKind::PreconditionFailed; break;
    case 304: kind = ErrorKind::PreconditionFailed; break;
    case 409: kind = conditional ? ErrorKind::PreconditionFailed : ErrorKind::Other; break;
    default:
      kind = resp.status >= 500 || resp.status == 429 ? ErrorKind::Network : ErrorKind::Other;
  }
  return make_error(kind, std::move(text), path);
}

void add_put_condition(HttpRequest& req, const PutOptions& options) {
  if (options.mode == PutMode::Create) req.set_header("If-None-Match", "*");
  if (options.mode == PutMode::Update) req.set_header("If-Match", options.expected_etag);
}

Status check_get_options(const GetOptions& options, std::string_view path) {
  if (options.range && options.range->end < options.range->start)
    return std::unexpected(make_error(ErrorKind::Other, "invalid range", path));
  if (options.range && options.suffix)
    return std::unexpected(make_error(ErrorKind::Other, "a read names a range or a suffix", path));
  return {};
}

bool is_head_read(const GetOptions& options) {
  return options.head || (options.range && options.range->start == options.range->end) ||
         (options.suffix && *options.suffix == 0);
}

void add_get_headers(HttpRequest& req, const GetOptions& options, std::string_view range_header) {
  if (options.range && !is_head_read(options)) {
    req.set_header(std::string(range_header),
                   fmt::format("bytes={}-{}", options.range->start, options.range->end - 1));
  }
  if (options.suffix && !is_head_read(options))
    req.set_header(std::string(range_header), fmt::format("bytes=-{}", *options.suffix));
  if (!options.if_match.empty()) req.set_header("If-Match", options.if_match);
  if (!options.if_none_match.empty()) req.set_header("If-None-Match", options.if_none_match);
}

std::string header_etag(const HttpResponse& resp) {
  return resp.header("etag");
}

std::uint64_t object_size(const HttpResponse& resp) {
  std::string range = resp.header("content-range");
  if (auto slash = range.rfind('/'); slash != std::string::npos && range.substr(slash + 1) != "*") {
    std::uint64_t v = 0;
    std::from_chars(range.data() + slash + 1, range.data() + range.size(), v);
    return v;
  }
  std::string len = resp.header("content-length");
  std::uint64_t v = 0;
  std::from_chars(len.data(), len.data() + len.size(), v);
  return v;
}

Result<GetResult> read_get_response(HttpResponse resp, const GetOptions& options,
                                    std::string_view path) {
  bool conditional = !options.if_match.empty() || !options.if_none_match.empty();
  if (resp.status != 200 && resp.status != 206)
    return std::unexpected(http_error(resp, path, conditional));
  bool empty_range = options.range && options.range->start == options.range->end;
  GetResult out;
  out.meta.location = std::string(path);
  out.meta.size = object_size(resp);
  out.meta.etag = header_etag(resp);
  out.meta.last_modified = parse_http_date(resp.header("last-modified"));
  if (is_head_read(options)) {
    if (empty_range) out.range = ByteRange{options.range->start, options.range->start};
    if (options.suffix) out.range = ByteRange{out.meta.size, out.meta.size};
    return out;
  }
  std::uint64_t start = 0;
  if (resp.status == 206) std::sscanf(resp.header("content-range").c_str(), "bytes %lu-", &start);
  out.bytes = std::move(resp.body);
  if (options.suffix) {
    const std::uint64_t size = out.meta.size;
    const std::uint64_t tail = std::min(*options.suffix, size);
    if (resp.status == 200) {
      // The whole object: its tail is what was asked for.
      if (out.bytes.size() > size) out.bytes.resize(size);
      if (out.bytes.size() < size) {
        return std::unexpected(truncated(out.bytes.size(), size, path));
      }
      out.bytes.erase(0, size - tail);
    } else if (start != size - tail) {
      return std::unexpected(make_error(
          ErrorKind::Other,
          fmt::format("the service answered a read of the last {} bytes of an object of {} "
                      "bytes from offset {}",
                      *options.suffix, size, start),
          path));
    }
    if (out.bytes.size() > tail) out.bytes.resize(tail);
    out.range = ByteRange{size - tail, size - tail + out.bytes.size()};
    if (out.bytes.size() != tail) {
      return std::unexpected(truncated(out.bytes.size(), tail, path));
    }
    return out;
  }
  if (resp.status == 200 && options.range) {
    // The server sent the whole object: cut the range out of it.
    auto range = clamp_range(options.range, out.bytes.size(), path);
    if (!range) return std::unexpected(std::move(range.error()));
    out.bytes = out.bytes.substr(range->start, range->end - range->start);
    start = range->start;
  }
  if (options.range && out.meta.size > 0 && options.range->start >= out.meta.size) {
    return std::unexpected(
        make_error(ErrorKind::Other,
                   fmt::format("range start {} is past the end of an object of {} bytes",
                               options.range->start, out.meta.size),
                   out.meta.location));
  }
  std::uint64_t expected =
      options.range ? std::min(options.range->end, out.meta.size) - start : out.meta.size;
  if (out.bytes.size() > expected) out.bytes.resize(expected);
  out.range = ByteRange{start, start + out.bytes.size()};
  if (out.bytes.size() != expected) {
    return std::unexpected(truncated(out.bytes.size(), expected, path));
  }
  return out;
}

}  // namespace tavro::objstore::detail
