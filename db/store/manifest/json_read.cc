#include "db/store/manifest/json_read.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/display_forms.h"
#include "base/error_cause.h"

namespace tavro::store::json {
namespace {

constexpr std::size_t kMaxDepth = 128;

// Builds a Value tree from parser events, keeping repeated keys and the kind
// of each number.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(json::number_integer_t n) {
    Value v;
    if (n == 0) {
      // Only "-0" arrives here as zero; it reads as a floating-point number.
      v.kind = Value::Kind::Float;
      v.float_value = -0.0;
    } else if (n > 0) {
      v.kind = Value::Kind::Unsigned;
      v.unsigned_value = static_cast<std::uint64_t>(n);
    } else {
      v.kind = Value::Kind::Signed;
      v.signed_value = n;
    }
    return put(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_value = n;
    return put(std::move(v));
  }
  bool number_float(json::number_float_t f, const std::string&) {
    if (!std::isfinite(f)) {
      error_ = "number out of range";
      return false;
    }
    Value v;
    v.kind = Value::Kind::Float;
    v.float_value = f;
    return put(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    Value v;
    v.kind = Value::Kind::Object;
    return open(std::move(v));
  }
  bool key(std::string& k) {
    stack_.back()->members.push_back(Member{std::move(k), Value{}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    complete_ = stack_.empty();
    return true;
  }
  bool start_array(std::size_t) {
    Value v;
    v.kind = Value::Kind::Array;
    return open(std::move(v));
  }
  bool end_array() {
    stack_.pop_back();
    complete_ = stack_.empty();
    return true;
  }
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    if (complete_ && error_.empty()) {
      error_ = std::string(kTrailingCharacters);
      return false;
    }
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto close = what.find("] ");
        what.starts_with("[json.exception") && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    // A lexer fault quotes the token read so far, which inside a string is
    // its whole text up to the fault: a secret in a source's options would
    // reach the refusal.
    std::string excerpt = "; last read: '" + last_token + "'";
    if (auto at = what.find(excerpt); at != std::string::npos) what.erase(at, excerpt.size());
    error_ = std::move(what);
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  Value* slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().value;
  }
  bool put(Value v) {
    complete_ = stack_.empty();
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Value* at = slot();
    *at = std::move(v);
    stack_.push_back(at);
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string error_;
  // The root value is whole: a fault now lies in what follows it.
  bool complete_ = false;
};

}  // namespace

Read<Value> parse(std::string_view text) {
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  if (!ok) return refuse(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string shortest = fmt::format("{}", value);
  std::string sign;
  std::string_view s = shortest;
  if (s.starts_with('-')) {
    sign = "-";
    s.remove_prefix(1);
  }
  std::string digits;
  int point = -1;  // position of the decimal point within digits
  int exponent = 0;
  std::size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos) exponent = std::stoi(std::string(s.substr(e + 1)));
  for (char c : mantissa) {
    if (c == '.')
      point = static_cast<int>(digits.size());
    else
      digits.push_back(c);
  }
  if (point < 0) point = static_cast<int>(digits.size());
  point += exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "unit value";
    case Value::Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_value);
    case Value::Kind::Signed: return fmt::format("integer `{}`", value.signed_value);
    case Value::Kind::Float:
      return fmt::format("floating point `{}`", format_float(value.float_value));
    case Value::Kind::String: return "string " + quote_literal(value.text);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "unit value";
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
Error invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return unknown_variant_text(name, names);
}
Error unknown_field(std::string_view name, std::span<const std::string_view> names) {
  return unknown_field_text(name, names);
}
Error missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}
Error duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}
std::string elements_in_sequence(std::size_t count) {
  return count == 1 ? std::string("1 element in sequence")
                    : fmt::format("{} elements in sequence", count);
}

std::string_view int_kind_name(IntKind kind) {
  switch (kind) {
    case IntKind::Count: return "usize";
    case IntKind::U64: return "u64";
    case IntKind::U32: return "u32";
    case IntKind::I64: return "i64";
  }
  return "u64";
}

namespace {

// The integer of `value` within the range of `kind`, as a signed or unsigned
// number; refusals name the kind.
struct IntegerRead {
  bool negative = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
};

Read<IntegerRead> read_integer(const Value& value, IntKind kind) {
  std::string_view name = int_kind_name(kind);
  switch (value.kind) {
    case Value::Kind::Unsigned: {
      std::uint64_t limit =
          kind == IntKind::U32 ? std::numeric_limits<std::uint32_t>::max()
          : kind == IntKind::I64
              ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              : std::numeric_limits<std::uint64_t>::max();
      if (value.unsigned_value > limit) return refuse(invalid_value(describe(value), name));
      return IntegerRead{false, value.unsigned_value,
                         static_cast<std::int64_t>(value.unsigned_value)};
    }
    case Value::Kind::Signed:
      if (kind != IntKind::I64) return refuse(invalid_value(describe(value), name));
      return IntegerRead{true, 0, value.signed_value};
    default: return refuse(invalid_type(describe(value), name));
  }
}

}  // namespace

Read<std::uint64_t> read_unsigned(const Value& value, IntKind kind) {
  auto got = read_integer(value, kind);
  if (!got) return refuse(std::move(got.error()));
  return got->u;
}

Read<std::uint32_t> read_u32(const Value& value) {
  auto got = read_integer(value, IntKind::U32);
  if (!got) return refuse(std::move(got.error()));
  return static_cast<std::uint32_t>(got->u);
}

Read<std::int64_t> read_i64(const Value& value) {
  auto got = read_integer(value, IntKind::I64);
  if (!got) return refuse(std::move(got.error()));
  return got->i;
}

Read<std::string> read_text(const Value& value) {
  if (value.kind != Value::Kind::String) return refuse(invalid_type(describe(value), "a string"));
  return value.text;
}

Read<double> read_f64(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Unsigned: return static_cast<double>(value.unsigned_value);
    case Value::Kind::Signed: return static_cast<double>(value.signed_value);
    case Value::Kind::Float: return value.float_value;
    default: return refuse(invalid_type(describe(value), "f64"));
  }
}

Read<float> read_f32(const Value& value) {
  auto wide = read_f64(value);
  if (!wide) return refuse(invalid_type(describe(value), "f32"));
  auto narrow = static_cast<float>(*wide);
  if (!std::isfinite(narrow)) return refuse(invalid_value(describe(value), "a finite f32"));
  return narrow;
}

Read<bool> read_bool(const Value& value) {
  if (value.kind != Value::Kind::Bool) return refuse(invalid_type(describe(value), "a boolean"));
  return value.boolean;
}

Read<std::vector<std::string>> read_text_list(const Value& value) {
  return read_list<std::string>(value, read_text);
}

Read<std::vector<std::uint64_t>> read_u64_list(const Value& value) {
  return read_list<std::uint64_t>(value,
                                  [](const Value& v) { return read_unsigned(v, IntKind::U64); });
}

Read<std::map<std::string, std::string>> read_text_map(const Value& value) {
  if (value.kind != Value::Kind::Object) return refuse(invalid_type(describe(value), "a map"));
  std::map<std::string, std::string> out;
  for (const Member& m : value.members) {
    auto text = read_text(m.value);
    if (!text) return refuse(std::move(text.error()));
    out[m.key] = std::move(*text);
  }
  return out;
}

Read<std::size_t> find_name(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return refuse(unknown_variant(name, names));
}

Read<std::size_t> read_unit_name(const Value& value, std::span<const std::string_view> names,
                                 Context context) {
  if (value.kind == Value::Kind::String) return find_name(value.text, names);
  if (context == Context::Buffered) {
    if (value.kind == Value::Kind::Object) {
      if (value.members.size() != 1) return refuse(invalid_value("map", "map with a single key"));
      auto at = find_name(value.members[0].key, names);
      if (!at) return at;
      const Value& inner = value.members[0].value;
      bool empty_object = inner.kind == Value::Kind::Object && inner.members.empty();
      if (!inner.is_null() && !empty_object) return refuse(invalid_type(describe(inner), "unit"));
      return at;
    }
    return refuse(invalid_type(describe(value), "string or map"));
  }
  // Straight from the text: only a string or a one-member object whose value
  // is null; any other shape is a syntax fault.
  if (value.kind == Value::Kind::Object && value.members.size() == 1) {
    auto at = find_name(value.members[0].key, names);
    if (!at) return at;
    const Value& inner = value.members[0].value;
    if (!inner.is_null()) return refuse(invalid_type(describe(inner), "unit"));
    return at;
  }
  return refuse(std::string(kExpectedValue));
}

Done read_fields(const Body& body, std::span<const Field> fields, std::string_view length_text,
                 Context context, Members members) {
  if (body.is_array) {
    std::size_t n = body.elements.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (!fields[j].may_omit_in_array) return refuse(invalid_length(i, length_text));
        }
        return {};
      }
      if (auto r = fields[i].read(body.elements[i]); !r) return r;
    }
    if (n > fields.size()) {
      if (context == Context::Buffered)
        return refuse(invalid_length(n, elements_in_sequence(fields.size())));
      return refuse(std::string(kTrailingCharacters));
    }
    return {};
  }
  std::vector<bool> seen(fields.size(), false);
  for (const Member& m : body.members) {
    bool known = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != m.key) continue;
      if (seen[i]) return refuse(duplicate_field(m.key));
      seen[i] = true;
      known = true;
      if (auto r = fields[i].read(m.value); !r) return r;
      break;
    }
    if (!known && members == Members::Closed) {
      std::vector<std::string_view> names;
      for (const Field& f : fields) names.push_back(f.name);
      return refuse(unknown_field(m.key, names));
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) return refuse(missing_field(fields[i].name));
  }
  return {};
}

Done read_record(const Value& value, std::span<const Field> fields, std::string_view record_text,
                 std::string_view length_text, Context context, Members members) {
  if (value.kind == Value::Kind::Object) {
    return read_fields(Body{value.members, {}, false}, fields, length_text, context, members);
  }
  if (value.kind == Value::Kind::Array) {
    return read_fields(Body{{}, value.items, true}, fields, length_text, context, members);
  }
  return refuse(invalid_type(describe(value), record_text));
}

namespace {

Read<std::size_t> read_tag(const Value& tag, const TaggedShape& shape) {
  if (tag.kind == Value::Kind::String) return find_name(tag.text, shape.names);
  if (shape.accept_index && tag.kind == Value::Kind::Unsigned) {
    if (tag.unsigned_value < shape.names.size())
      return static_cast<std::size_t>(tag.unsigned_value);
    return refuse(
        invalid_value(describe(tag), fmt::format("variant index 0 <= i < {}", shape.names.size())));
  }
  return refuse(invalid_type(describe(tag), "variant identifier"));
}

}  // namespace

Read<Tagged> read_tagged(const Value& value, const TaggedShape& shape) {
  Tagged out;
  if (value.kind == Value::Kind::Object) {
    bool have_tag = false;
    for (const Member& m : value.members) {
      if (m.key == shape.tag_key) {
        if (have_tag) return refuse(duplicate_field(shape.tag_key));
        auto at = read_tag(m.value, shape);
        if (!at) return refuse(std::move(at.error()));
        out.variant = *at;
        have_tag = true;
      } else {
        out.members.push_back(m);
      }
    }
    if (!have_tag) return refuse(missing_field(shape.tag_key));
    return out;
  }
  if (value.kind == Value::Kind::Array) {
    if (value.items.empty()) return refuse(missing_field(shape.tag_key));
    auto at = read_tag(value.items[0], shape);
    if (!at) return refuse(std::move(at.error()));
    out.variant = *at;
    out.elements = std::span<const Value>(value.items).subspan(1);
    out.is_array = true;
    return out;
  }
  return refuse(invalid_type(describe(value), shape.enum_text));
}

}  // namespace tavro::store::json
