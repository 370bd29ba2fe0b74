#include "db/store/manifest/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace tavro::store {

namespace {

// `scientific` is the shortest scientific text of a finite value
// ("-2.5e+20", "1e-07"); it is laid out again by the rule of json_float_text.
std::string lay_out_float(std::string_view scientific, int plain_from, int plain_to) {
  std::string out;
  if (scientific.starts_with('-')) {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  std::size_t e = scientific.find('e');
  int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  std::string digits;
  for (char c : scientific.substr(0, e))
    if (c != '.') digits.push_back(c);
  if (digits == "0") return out + "0.0";
  if (exponent < plain_from || exponent > plain_to) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
    return out;
  }
  if (exponent < 0)
    return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

template <typename F>
std::string float_text(F v, int plain_from, int plain_to) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", v);
  return lay_out_float(std::string_view(buf, static_cast<std::size_t>(end - buf)), plain_from,
                       plain_to);
}

}  // namespace

std::string json_float_text(double v) {
  return float_text(v, -5, 15);
}
std::string json_float_text(float v) {
  return float_text(v, -6, 12);
}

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
  slots_.emplace_back();
  elements_.push_back(0);
}

void JsonWriter::close(char c) {
  bool had = has_member_.back();
  has_member_.pop_back();
  slots_.pop_back();
  elements_.pop_back();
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
  if (!slots_.empty()) slots_.back() = "." + std::string(key);
}

void JsonWriter::element() {
  separate();
  if (!slots_.empty()) slots_.back() = fmt::format("[{}]", elements_.back()++);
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
void JsonWriter::note_non_finite(std::string value) {
  if (non_finite_) return;
  std::string path;
  for (const auto& s : slots_) path += s;
  if (path.starts_with('.')) path.erase(0, 1);
  non_finite_ = NonFinite{std::move(path), std::move(value)};
}
void JsonWriter::f64(double v) {
  if (std::isfinite(v)) {
    out_ += json_float_text(v);
  } else {
    note_non_finite(json_float_text(v));
    null();
  }
}
void JsonWriter::f32(float v) {
  if (std::isfinite(v)) {
    out_ += json_float_text(v);
  } else {
    note_non_finite(json_float_text(v));
    null();
  }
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
void JsonWriter::member_f64(std::string_view k, double v) {
  key(k);
  f64(v);
}
void JsonWriter::member_f64_list(std::string_view k, const std::vector<double>& v) {
  key(k);
  begin_array();
  for (auto x : v) {
    element();
    f64(x);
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
  slots_.clear();
  elements_.clear();
  non_finite_.reset();
  return out;
}

}  // namespace tavro::store
