#pragma once

// The stamps every writer of a table version puts in its manifest: an
// identity no other build of the same version number shares, and the
// production instant.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::store {

// "<table>@v<N>:<16 hexadecimal digits>", the digits random.
std::string new_version_identity(std::string_view table, std::int64_t version);
// Now, as RFC 3339 UTC with nanoseconds.
std::string version_produced_at();

}  // namespace tavro::store
