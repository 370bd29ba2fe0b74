#pragma once

// The plain enumerations of job specs: whether a job may take over
// an earlier output, the modality of an embedding job, the adapter method of
// a fine-tune and the analyzer of a lexical index. Each is stored as the JSON
// string of its name; the names are a stored format.

#include <array>
#include <cstdint>
#include <string_view>

#include "db/store/manifest/descriptor.h"

namespace tavro::job {

// Use: the job may take over an earlier output of the same definition.
// Bypass: it computes anew.
enum class CachePolicy : std::uint8_t { Use, Bypass };
inline constexpr std::array<std::string_view, 2> kCachePolicyNames = {"use", "bypass"};

enum class Modality : std::uint8_t { Text, Image, Audio };
inline constexpr std::array<std::string_view, 3> kModalityNames = {"text", "image", "audio"};

enum class FineTuneMethod : std::uint8_t { Lora };
inline constexpr std::array<std::string_view, 1> kFineTuneMethodNames = {"lora"};

// The producing descriptor's type; the stored names happen to agree.
using store::LexicalAnalyzer;
inline constexpr std::array<std::string_view, 2> kLexicalAnalyzerNames = {"english", "raw"};

// The stored name of a value; Names is the enumeration's table above.
template <typename E, std::size_t N>
std::string_view value_name(E value, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(value)];
}

}  // namespace tavro::job
