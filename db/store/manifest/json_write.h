#pragma once

// The byte layout of stored JSON: manifests are pretty (two-space indent, one
// member per line, empty containers as {} and []), catalog columns compact (no
// white space at all). The writer streams into one buffer; no tree is built.
// Two records holding the same values give the same bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::store {

class JsonWriter {
 public:
  enum class Layout : std::uint8_t { Pretty, Compact };

  explicit JsonWriter(Layout layout = Layout::Pretty);

  // Containers. In an object, call key() before each value; in an array,
  // call element() before each value.
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);
  void element();

  // Scalars, written where a value begins.
  void string(std::string_view text);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void boolean(bool v);
  void null();
  // Shortest round-trip digits (json_float_text). NaN and infinities are
  // written as null, and the first of them is remembered (first_non_finite)
  // for writers whose records must read back.
  void f64(double v);
  void f32(float v);

  // Typed members: the key, then the value.
  void member_string(std::string_view k, std::string_view v);
  void member_optional_string(std::string_view k, const std::optional<std::string>& v);
  void member_u64(std::string_view k, std::uint64_t v);
  void member_optional_u64(std::string_view k, const std::optional<std::uint64_t>& v);
  void member_u32(std::string_view k, std::uint32_t v);
  void member_optional_u32(std::string_view k, const std::optional<std::uint32_t>& v);
  void member_i64(std::string_view k, std::int64_t v);
  void member_optional_i64(std::string_view k, const std::optional<std::int64_t>& v);
  void member_bool(std::string_view k, bool v);
  void member_string_list(std::string_view k, const std::vector<std::string>& v);
  void member_optional_string_list(std::string_view k,
                                   const std::optional<std::vector<std::string>>& v);
  void member_u64_list(std::string_view k, const std::vector<std::uint64_t>& v);
  void member_f64(std::string_view k, double v);
  void member_f64_list(std::string_view k, const std::vector<double>& v);
  void member_null(std::string_view k);

  // The first non-finite float written: where it stands, members joined by
  // "." and elements as "[i]" ("common.config.quantile_levels[2]"), and its
  // text ("NaN", "inf", "-inf").
  struct NonFinite {
    std::string path;
    std::string value;
  };
  const std::optional<NonFinite>& first_non_finite() const { return non_finite_; }

  // The finished bytes; the writer is empty afterwards.
  std::string take();

 private:
  void separate();
  void open(char c);
  void close(char c);
  void newline_indent();

  void note_non_finite(std::string value);

  Layout layout_;
  std::string out_;
  std::vector<bool> has_member_;  // per open container
  // Per open container: the member or element being written, and the count
  // of elements so far; kept only to name a non-finite float's place.
  std::vector<std::string> slots_;
  std::vector<std::size_t> elements_;
  std::optional<NonFinite> non_finite_;
};

// The JSON text of a float from the shortest digits that read back to the
// same value. With E the power of ten of the first digit: plain decimals for
// E from -5 to 15 (-6 to 12 for f32), an integral value keeping ".0"
// (3.0, 1000000000000000.0), a value below one as 0.00001; otherwise the
// exponent form with a signed exponent (1e+16, 2.5e+20, 1e-6). Zero is 0.0,
// negative values (negative zero too) carry a minus sign. Callers handle
// non-finite values; here they give "NaN", "inf", "-inf".
std::string json_float_text(double v);
std::string json_float_text(float v);

// Appends `text` as a JSON string: quote, backslash and bytes below 0x20
// escaped (\b \t \n \f \r, else \u00XX); every other byte as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tavro::store
