#include "ai/job/json_writer.h"

#include <cmath>

namespace tavro::job {

std::string json_number(double v) {
  return std::isfinite(v) ? store::json_float_text(v) : std::string("null");
}

JsonObjectWriter::JsonObjectWriter(JsonForm form)
    : w_(form == JsonForm::Pretty ? store::JsonWriter::Layout::Pretty
                                  : store::JsonWriter::Layout::Compact) {
  w_.begin_object();
}

void JsonObjectWriter::entry_str(std::string_view key, std::string_view value) {
  w_.member_string(key, value);
}
void JsonObjectWriter::entry_u32(std::string_view key, std::uint32_t value) {
  w_.member_u32(key, value);
}
void JsonObjectWriter::entry_u64(std::string_view key, std::uint64_t value) {
  w_.member_u64(key, value);
}
void JsonObjectWriter::entry_f64(std::string_view key, double value) {
  w_.member_f64(key, value);
}
void JsonObjectWriter::entry_bool(std::string_view key, bool value) {
  w_.member_bool(key, value);
}
void JsonObjectWriter::entry_null(std::string_view key) {
  w_.member_null(key);
}

store::JsonWriter& JsonObjectWriter::entry(std::string_view key) {
  w_.key(key);
  return w_;
}

std::string JsonObjectWriter::end() {
  w_.end_object();
  return w_.take();
}

}  // namespace tavro::job
