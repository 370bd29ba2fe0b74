#pragma once

// Object keys: result-store objects are compared and reported by their path
// relative to the result root, "/"-separated, no leading "/", ordered as
// byte strings. These rules turn the URL texts catalog rows record into keys.

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavro::store {

using KeySet = std::set<std::string>;

// The URL's key under the root (trailing "/" of the root and leading "/" of
// the rest removed); none for a URL outside the root. A plain byte-prefix
// test: it does not require the match to end at a "/".
std::optional<std::string> relative_object_key(std::string_view root, std::string_view url);
// The URL text with the extension of its last segment swapped; none when the
// last segment has no "." or the text has no "/".
std::optional<std::string> swap_url_extension_text(std::string_view url, std::string_view ext);
// The table's own object and its materialization sidecar, as keys under the
// root (zero, one or two).
KeySet table_object_keys(std::string_view root, std::string_view table_url);
// The key up to, not including, its last "/"; empty when it has none.
std::string key_parent(std::string_view key);

inline constexpr std::string_view kMaterializationSidecar = "materialization.json";

}  // namespace tavro::store
