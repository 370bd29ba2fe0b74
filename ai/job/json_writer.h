#pragma once

// The two text forms of the training state files, byte for byte: compact
// (resume_state.json, job results: no whitespace at all) and pretty
// (adapter_config.json: two spaces per level, ": " after a key, empty
// containers as {} and [] on their key's line, no line break at the end).
//
// Floats are the shortest digits that read back to the same value, plain
// from 1e-5 up to 1e15 and always with a decimal point (1.0, 0.1, 0.00001,
// 1000000000000000.0), otherwise with a signed exponent (1e+16, 1.5e-7, 1e-6);
// negative zero is -0.0. A NaN or an infinity is written null: these files
// record a run as it was, a diverged loss included, and their readers decide
// what a null means. Strings escape the quote, the backslash and the control
// characters (\b \t \n \f \r, else \u00xx lower case); everything else,
// slash and non-ASCII included, is copied.
//
// The layout machinery is the store's writer; this door fixes the forms and
// gives record writers one entry call per value shape.

#include <cstdint>
#include <string>
#include <string_view>

#include "db/store/manifest/json_write.h"

namespace tavro::job {

enum class JsonForm : std::uint8_t { Compact, Pretty };

// The text of one float as these files write it ("null" when not finite).
std::string json_number(double v);

// One object being written: opened at construction, closed by end(). Each
// entry writes the separator its form asks for, the key and the value.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(JsonForm form);

  void entry_str(std::string_view key, std::string_view value);
  void entry_u32(std::string_view key, std::uint32_t value);
  void entry_u64(std::string_view key, std::uint64_t value);
  void entry_f64(std::string_view key, double value);
  void entry_bool(std::string_view key, bool value);
  void entry_null(std::string_view key);

  // An entry whose value has a shape of its own: writes the key and hands
  // out the writer, on which the caller writes exactly one value.
  store::JsonWriter& entry(std::string_view key);

  // Closes the object and gives its bytes; the writer is spent.
  std::string end();

 private:
  store::JsonWriter w_;
};

}  // namespace tavro::job
