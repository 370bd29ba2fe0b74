#pragma once

// Internal to ai/job: the reading and writing machinery of the job records.
//
// Reading walks the tree of the store's JSON reader (one pass of nlohmann's
// SAX interface into a tree that keeps repeated keys and number kinds); the
// record rules (closed or open members, duplicate and missing fields, the
// array form) are the store's, run in the buffered context of internally
// tagged records. What this layer adds is the trail: the path of the value a
// refusal is about, gathered while the refusal travels back to the root.
//
// Writing is the store's compact JSON writer, members in declared order,
// optional values as null; a record with a non-finite float is refused, never
// stored: its null would not read back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/job/record_error.h"
#include "base/tavro_error.h"
#include "db/store/manifest/json_read.h"
#include "db/store/manifest/json_write.h"

namespace tavro::job::detail {

namespace json = store::json;
using json::Done;
using json::Field;
using json::Read;
using json::refuse;
using json::Value;

// One alternative of an enumeration: its stored name and, for one with
// content, how serde-style texts name its shape ("newtype variant" for a bare
// value, "struct variant" for named members).
struct VariantShape {
  std::string_view name;
  std::string_view content = {};  // empty: a value without content
};

struct VariantValue {
  std::size_t index = 0;
  const Value* content = nullptr;  // nullptr for a value without content
};

class SpecReader {
 public:
  explicit SpecReader(json::Members members) : members_(members) {}

  // A field that must be given.
  template <typename T, typename F>
  Field required(std::string_view name, T& target, F read) {
    return Field{name, true, false, assign(name, target, read)};
  }
  // A field with a default: when absent the target keeps its value; the
  // array form may leave it off the end.
  template <typename T, typename F>
  Field defaulted(std::string_view name, T& target, F read) {
    return Field{name, false, true, assign(name, target, read)};
  }
  // An optional value: absent or null is none. The array form must give it
  // unless `omit_in_array`.
  template <typename T, typename F>
  Field optional(std::string_view name, std::optional<T>& target, F read,
                 bool omit_in_array = false) {
    return Field{name, false, omit_in_array, [this, name, &target, read](const Value& v) -> Done {
                   if (v.is_null()) {
                     target.reset();
                     return {};
                   }
                   auto got = read(v);
                   if (!got) return fault(name, std::move(got.error()));
                   target = std::move(*got);
                   return {};
                 }};
  }

  // A record given as an object or as an array of its fields in order.
  Done record(const Value& value, std::span<const Field> fields, std::string_view record_text,
              std::string_view length_text) {
    return json::read_record(value, fields, record_text, length_text, json::Context::Buffered,
                             members_);
  }
  // The members that remain of a tagged record after its tag.
  Done body(const json::Body& body, std::span<const Field> fields, std::string_view length_text) {
    return json::read_fields(body, fields, length_text, json::Context::Buffered, members_);
  }

  // An array read element by element; a refused element adds its position.
  template <typename T, typename F>
  Read<std::vector<T>> list(const Value& value, F read) {
    if (value.kind != Value::Kind::Array)
      return refuse(json::invalid_type(json::describe(value), "a sequence"));
    std::vector<T> out;
    out.reserve(value.items.size());
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      auto got = read(value.items[i]);
      if (!got) {
        trail_.push_back(fmt_index(i));
        return refuse(std::move(got.error()));
      }
      out.push_back(std::move(*got));
    }
    return out;
  }

  // An enumeration value: its name as a string, or an object with the name as
  // its one key (null or {} beside a name without content).
  Read<VariantValue> variant(const Value& value, std::span<const VariantShape> shapes);

  // An enumeration whose values carry nothing, into E by position.
  template <typename E, std::size_t N>
  Read<E> unit(const Value& value, const std::array<std::string_view, N>& names) {
    auto at = json::read_unit_name(value, names, json::Context::Buffered);
    if (!at) return refuse(std::move(at.error()));
    return static_cast<E>(*at);
  }

  // A field reader of such an enumeration.
  template <typename E, std::size_t N>
  auto unit_of(const std::array<std::string_view, N>& names) {
    return [this, &names](const Value& v) { return unit<E>(v, names); };
  }

  // Runs `read` on the content of an enumeration value; a refusal inside adds
  // the value's name to the trail.
  template <typename F>
  auto inside(std::string_view name, F read) -> decltype(read()) {
    auto got = read();
    if (!got) trail_.push_back("." + std::string(name));
    return got;
  }

  // The refusal as the caller receives it, with the trail root first.
  RecordError error(std::string message) const;

 private:
  template <typename T, typename F>
  std::function<Done(const Value&)> assign(std::string_view name, T& target, F read) {
    return [this, name, &target, read](const Value& v) -> Done {
      auto got = read(v);
      if (!got) return fault(name, std::move(got.error()));
      target = std::move(*got);
      return {};
    };
  }
  std::unexpected<json::Error> fault(std::string_view name, json::Error message) {
    trail_.push_back("." + std::string(name));
    return refuse(std::move(message));
  }
  static std::string fmt_index(std::size_t i) { return "[" + std::to_string(i) + "]"; }

  json::Members members_;
  std::vector<std::string> trail_;  // innermost first
};

// Readers of single values, shaped for SpecReader's fields.
inline Read<std::string> text(const Value& v) {
  return json::read_text(v);
}
inline Read<std::uint64_t> u64(const Value& v) {
  return json::read_u64(v);
}
inline Read<std::uint32_t> u32(const Value& v) {
  return json::read_u32(v);
}
inline Read<std::int64_t> i64(const Value& v) {
  return json::read_i64(v);
}
inline Read<double> f64(const Value& v) {
  return json::read_f64(v);
}
inline Read<float> f32(const Value& v) {
  return json::read_f32(v);
}
inline Read<bool> boolean(const Value& v) {
  return json::read_bool(v);
}

// An enumeration value with content, {"<name>": <content>}: the content is
// written between the two calls.
inline void begin_variant(store::JsonWriter& w, std::string_view name) {
  w.begin_object();
  w.key(name);
}
inline void end_variant(store::JsonWriter& w) {
  w.end_object();
}

// The written text, or a Config error naming the first non-finite float
// ("common.config.learning_rate must be finite, got NaN"): its null would not
// read back.
[[nodiscard]] Result<std::string> finish_record(store::JsonWriter& w);

}  // namespace tavro::job::detail
