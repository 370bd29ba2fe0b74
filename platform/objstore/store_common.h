#pragma once

// Pieces shared by the store implementations (internal to the folder).

#include <optional>
#include <string>
#include <string_view>

#include "platform/objstore/object_store.h"

namespace tavro::objstore::detail {

inline Error make_error(ErrorKind kind, std::string message, std::string_view path) {
  return Error{kind, std::move(message), std::string(path)};
}

// Applies a put's condition to the etag of the object now at the path
// (nullopt when there is none), for stores that check conditions themselves.
[[nodiscard]] Status check_put_condition(const PutOptions& options,
                                         const std::optional<std::string>& current,
                                         std::string_view path);

// Applies a read's condition the same way.
[[nodiscard]] Status check_get_condition(const GetOptions& options, const std::string& current,
                                         std::string_view path);

// Clamps a requested range to an object of size bytes; a start at or past
// the end of a non-empty object is an error, as on the cloud stores.
[[nodiscard]] Result<ByteRange> clamp_range(const std::optional<ByteRange>& range,
                                            std::uint64_t size, std::string_view path);

// The bytes a read asks for of an object of size bytes: its range as
// clamp_range gives it, or the last `suffix` bytes, or the whole object.
[[nodiscard]] Result<ByteRange> requested_range(const GetOptions& options, std::uint64_t size,
                                                std::string_view path);

// "a/b" -> "a/b/", "" -> "": the listing prefix as a directory.
std::string directory_prefix(std::string_view prefix);

// Sorts and pages an in-memory listing (memory and local stores).
ListPage page_listing(std::vector<ObjectMeta> all, std::string_view prefix,
                      const ListOptions& options, std::string_view page_token);

}  // namespace tavro::objstore::detail
