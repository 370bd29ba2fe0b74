#pragma once

// A keyed string hash for the store's hash sets and maps whose keys come
// from users (row ids): SipHash-1-3 under a random 128-bit key, so nobody
// who does not know the key can choose keys that pile into one bucket.
// Transparent: a std::string_view finds a std::string key.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tavro::store {

struct KeyedHash {
  using is_transparent = void;
  std::uint64_t k0 = 0, k1 = 0;
  std::size_t operator()(std::string_view bytes) const;
  // A key drawn from the system's random source.
  static KeyedHash fresh();
};

struct StringEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

using KeyedStringSet = std::unordered_set<std::string, KeyedHash, StringEqual>;

}  // namespace tavro::store
