#include "db/store/json_write.h"

#include <fmt/format.h>

namespace tavro::store {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

JsonWriter::JsonWriter(Layout layout) : layout_(layout) {
  out_.reserve(128);
}

void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(has_member_.size() * 2, ' ');
}

void JsonWriter::separate() {
  if (has_member_.empty()) return;
  bool first = !has_member_.back();
  has_member_.back() = true;
  if (layout_ == Layout::Pretty) {
    if (!first) out_.push_back(',');
    newline_indent();
  } else if (!first) {
    out_.push_back(',');
  }
}

void JsonWriter::open(char c) {
  out_.push_back(c);
  has_member_.push_back(false);
}

void JsonWriter::close(char c) {
  bool had = has_member_.back();
  has_member_.pop_back();
  if (had && layout_ == Layout::Pretty) newline_indent();
  out_.push_back(c);
}

void JsonWriter::begin_object() {
  open('{');
}
void JsonWriter::end_object() {
  close('}');
}
void JsonWriter::begin_array() {
  open('[');
}
void JsonWriter::end_array() {
  close(']');
}

void JsonWriter::key(std::string_view key) {
  separate();
  append_json_string(out_, key);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
}

void JsonWriter::element() {
  separate();
}

void JsonWriter::string(std::string_view text) {
  append_json_string(out_, text);
}
void JsonWriter::u64(std::uint64_t v) {
  fmt::format_to(std::back_inserter(out_), "{}", v);
}
void JsonWriter::i64(std::int64_t v) {
  fmt::format_to(std::back_inserter(out_), "{}", v);
}
void JsonWriter::boolean(bool v) {
  out_ += v ? "true" : "false";
}
void JsonWriter::null() {
  out_ += "null";
}

void JsonWriter::member_string(std::string_view k, std::string_view v) {
  key(k);
  string(v);
}
void JsonWriter::member_optional_string(std::string_view k, const std::optional<std::string>& v) {
  key(k);
  if (v)
    string(*v);
  else
    null();
}
void JsonWriter::member_u64(std::string_view k, std::uint64_t v) {
  key(k);
  u64(v);
}
void JsonWriter::member_optional_u64(std::string_view k, const std::optional<std::uint64_t>& v) {
  key(k);
  if (v)
    u64(*v);
  else
    null();
}
void JsonWriter::member_u32(std::string_view k, std::uint32_t v) {
  key(k);
  u64(v);
}
void JsonWriter::member_optional_u32(std::string_view k, const std::optional<std::uint32_t>& v) {
  key(k);
  if (v)
    u64(*v);
  else
    null();
}
void JsonWriter::member_i64(std::string_view k, std::int64_t v) {
  key(k);
  i64(v);
}
void JsonWriter::member_optional_i64(std::string_view k, const std::optional<std::int64_t>& v) {
  key(k);
  if (v)
    i64(*v);
  else
    null();
}
void JsonWriter::member_bool(std::string_view k, bool v) {
  key(k);
  boolean(v);
}
void JsonWriter::member_string_list(std::string_view k, const std::vector<std::string>& v) {
  key(k);
  begin_array();
  for (const auto& s : v) {
    element();
    string(s);
  }
  end_array();
}
void JsonWriter::member_optional_string_list(std::string_view k,
                                             const std::optional<std::vector<std::string>>& v) {
  if (v) {
    member_string_list(k, *v);
  } else {
    member_null(k);
  }
}
void JsonWriter::member_u64_list(std::string_view k, const std::vector<std::uint64_t>& v) {
  key(k);
  begin_array();
  for (auto x : v) {
    element();
    u64(x);
  }
  end_array();
}
void JsonWriter::member_null(std::string_view k) {
  key(k);
  null();
}

std::string JsonWriter::take() {
  std::string out = std::move(out_);
  out_.clear();
  has_member_.clear();
  return out;
}

}  // namespace tavro::store
