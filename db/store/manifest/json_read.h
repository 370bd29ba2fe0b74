#pragma once

// Reading stored JSON records leniently and refusing them precisely.
//
// Text is first parsed into a Value tree that keeps every member of an object
// in document order, repeated keys included, and keeps the kind of each number
// as written (unsigned, negative, floating point). Record readers then walk the
// tree with the rules shared by every manifest record: members in any order,
// unknown keys skipped, a repeated known key refused, the first missing
// required key named, and the positional array form accepted.
//
// Two reading contexts exist. Records nested in an internally tagged record
// are read from buffered content (the tag must be found before the record's
// type is known); all other records are read straight from the text. The two
// differ only in a few refusals (extra array elements, the forms of unit
// names), and every reader takes the context it runs in.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::store::json {

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;  // only negative values are held here
  double float_value = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;

  bool is_null() const { return kind == Kind::Null; }
};

struct Member {
  std::string key;
  Value value;
};

// A refusal: the message of the reading error.
using Error = std::string;
template <typename T>
using Read = std::expected<T, Error>;
using Done = std::expected<void, Error>;

inline std::unexpected<Error> refuse(Error message) {
  return std::unexpected(std::move(message));
}

// Parses exactly one JSON value, optionally surrounded by whitespace. Syntax
// faults (end of input, nesting deeper than 128) are refused with the
// parser's message and position; anything but whitespace after the value
// with kTrailingCharacters.
Read<Value> parse(std::string_view text);

// How a value is named in refusals: `string "x"`, `integer `3``, `floating
// point `1.5``, `boolean `true``, `unit value`, `sequence`, `map`.
std::string describe(const Value& value);
// A float as the refusals show it: shortest round-trip digits, no exponent,
// always with a decimal point.
std::string format_float(double value);

// Refusal texts.
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "unknown field `{}`, expected {}", the names listed as unknown_variant lists them.
Error unknown_field(std::string_view name, std::span<const std::string_view> names);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
// "{} elements in sequence", "1 element in sequence".
std::string elements_in_sequence(std::size_t count);
// The text of extra values after the last field of a record read straight
// from the text.
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
// The text of a value that no accepted form starts with.
inline constexpr std::string_view kExpectedValue = "expected value";

enum class Context : std::uint8_t { Straight, Buffered };

// --- value readers ------------------------------------------------------

enum class IntKind : std::uint8_t { Count, U64, U32, I64 };
std::string_view int_kind_name(IntKind kind);  // "usize", "u64", "u32", "i64"

Read<std::uint64_t> read_unsigned(const Value& value, IntKind kind);
inline Read<std::uint64_t> read_count(const Value& value) {
  return read_unsigned(value, IntKind::Count);
}
inline Read<std::uint64_t> read_u64(const Value& value) {
  return read_unsigned(value, IntKind::U64);
}
Read<std::uint32_t> read_u32(const Value& value);
Read<std::int64_t> read_i64(const Value& value);
Read<std::string> read_text(const Value& value);
// Any number, integer literals included. The parser never yields a
// non-finite one; a value beyond the range of f32 is refused.
Read<double> read_f64(const Value& value);
Read<float> read_f32(const Value& value);
Read<bool> read_bool(const Value& value);
Read<std::vector<std::string>> read_text_list(const Value& value);
Read<std::vector<std::uint64_t>> read_u64_list(const Value& value);
// An object of texts; a repeated key keeps the later value.
Read<std::map<std::string, std::string>> read_text_map(const Value& value);

// The position of `name` in `names`, or the unknown-variant refusal.
Read<std::size_t> find_name(std::string_view name, std::span<const std::string_view> names);

// A name of an enumeration whose values carry nothing. Buffered: a string, or
// an object with one member whose value is null or {}. Straight: a string, or
// an object with one member whose value is null; other shapes are syntax
// faults. Returns the position of the name in `names`.
Read<std::size_t> read_unit_name(const Value& value, std::span<const std::string_view> names,
                                 Context context);

// A reader of a buffered unit name into the enumeration E whose values are
// the positions in `names`; the names must outlive the reader.
template <typename E>
auto unit_reader(std::span<const std::string_view> names) {
  return [names](const Value& v) -> Read<E> {
    auto at = read_unit_name(v, names, Context::Buffered);
    if (!at) return refuse(std::move(at.error()));
    return static_cast<E>(*at);
  };
}

// --- records ------------------------------------------------------------

// One field of a record, in declared order.
struct Field {
  std::string_view name;
  // Required fields must be given; optional ones may be absent (or null, which
  // the reader itself treats as absent).
  bool required = true;
  // In the array form the field may be left off the end.
  bool may_omit_in_array = false;
  std::function<Done(const Value&)> read;
};

// What remains of a record after its tag (or the whole record): the members
// of the object form or the elements of the array form.
struct Body {
  std::span<const Member> members;
  std::span<const Value> elements;
  bool is_array = false;
};

// Open records skip members they do not know; closed ones (job specs,
// whose every member is meant) refuse them with unknown_field.
enum class Members : std::uint8_t { Open, Closed };

// Reads a record from its body by the shared rules. `length_text` names the
// record in the invalid-length refusal of a short array form.
Done read_fields(const Body& body, std::span<const Field> fields, std::string_view length_text,
                 Context context, Members members = Members::Open);

// A record that must be an object or an array; anything else is refused as
// the wrong type expecting `record_text` (e.g. "struct SegmentRef").
Done read_record(const Value& value, std::span<const Field> fields, std::string_view record_text,
                 std::string_view length_text, Context context, Members members = Members::Open);

// An internally tagged record: the tag under `tag_key` anywhere in an object,
// or first in an array. Returns the variant's position and the body that
// remains; the body refers into `value`.
struct TaggedShape {
  std::string_view tag_key;
  std::string_view enum_text;  // "internally tagged enum X"
  std::span<const std::string_view> names;
  bool accept_index = false;  // the tag may also be the variant's position
};
struct Tagged {
  std::size_t variant = 0;
  std::vector<Member> members;  // buffered members other than the tag
  std::span<const Value> elements;
  bool is_array = false;
  Body body() const { return Body{members, elements, is_array}; }
};
Read<Tagged> read_tagged(const Value& value, const TaggedShape& shape);

// Reads an array element by element with `read_element`; `expected` names the
// list ("a sequence").
template <typename T, typename F>
Read<std::vector<T>> read_list(const Value& value, F&& read_element) {
  if (value.kind != Value::Kind::Array) return refuse(invalid_type(describe(value), "a sequence"));
  std::vector<T> out;
  out.reserve(value.items.size());
  for (const Value& item : value.items) {
    auto element = read_element(item);
    if (!element) return refuse(std::move(element.error()));
    out.push_back(std::move(*element));
  }
  return out;
}

// Field helpers: a field whose value is read by `reader` into `target`.
template <typename T, typename F>
Field field(std::string_view name, T& target, F reader) {
  return Field{name, true, false, [&target, reader](const Value& v) -> Done {
                 auto got = reader(v);
                 if (!got) return refuse(std::move(got.error()));
                 target = std::move(*got);
                 return {};
               }};
}

// An optional field: absent or null gives nullopt.
template <typename T, typename F>
Field optional_field(std::string_view name, std::optional<T>& target, F reader,
                     bool may_omit_in_array = false) {
  return Field{name, false, may_omit_in_array, [&target, reader](const Value& v) -> Done {
                 if (v.is_null()) {
                   target.reset();
                   return {};
                 }
                 auto got = reader(v);
                 if (!got) return refuse(std::move(got.error()));
                 target = std::move(*got);
                 return {};
               }};
}

}  // namespace tavro::store::json
