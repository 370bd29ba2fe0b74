#pragma once

// The row content hash: what a row says, independent of where it is
// stored. SHA-256 under the domain text "tavro.content_hash.v1" over the
// row's values in column order, each value a tag byte ('s' text, 'b'
// binary, 'n' null), its byte length as a little-endian u64 and its bytes;
// written as 64 lowercase hex digits. The length prefixes keep ('ab', 'c')
// apart from ('a', 'bc'), and the tags keep a null, an empty text and an
// empty binary value apart.
//
// Only string- and binary-family columns are hashed directly: every other
// column is first rendered to text by render_text_column, so one renderer
// decides what a timestamp or a list "says" wherever the hash is computed.
// The digest is computed here and nowhere else; SQL reaches it through
// `tavro_content_hash` (content_hash_function.h).

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "platform/arrow/arrow.h"

namespace tavro::store {

inline constexpr std::string_view kContentHashDomain = "tavro.content_hash.v1";
inline constexpr std::string_view kContentHashFunction = "tavro_content_hash";

using Digest32 = std::array<std::uint8_t, 32>;

struct ContentValue {
  enum class Kind : char { Text = 's', Binary = 'b', Null = 'n' };
  Kind kind = Kind::Null;
  std::string_view bytes;  // empty for Null
};

// SHA-256 of the domain bytes followed by every part, nothing between.
Digest32 sha256_with_domain(std::string_view domain, std::span<const std::string_view> parts);

// The digest of one row's values, in order.
Digest32 content_digest(std::span<const ContentValue> values);

// The content hash of each row of the columns (string- or binary-family),
// a Utf8 array without nulls. Schema errors for no columns, columns of
// different lengths, or a column of another type. `interrupted`, when
// given, is asked before each row; once it answers true the work stops and
// the answer is kInterrupted.
[[nodiscard]] Result<arrow::Array> content_hash_column(
    std::span<const arrow::Array> columns, const std::function<bool()>& interrupted = nullptr);
inline constexpr std::string_view kInterrupted = "the content hash was interrupted";

// The 32 bytes of a stored hash text; only 64 lowercase hex digits parse.
[[nodiscard]] Result<Digest32> parse_content_hash(std::string_view text);

// A column as text for hashing: string- and binary-family columns as they
// are, every other column through the Arrow layer's cast to Utf8 (lists
// and structs through its value display). A value that is not null before
// and null after is refused rather than hashed as a null.
[[nodiscard]] Result<arrow::Array> render_text_column(const arrow::Array& column);

}  // namespace tavro::store
