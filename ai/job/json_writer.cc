#include "ai/job/json_writer.h"

namespace tavro::job {

JsonObjectBuilder::JsonObjectBuilder(store::JsonWriter& writer) : w_(writer) {
  w_.begin_object();
}

void JsonObjectBuilder::end() {
  w_.end_object();
}

store::JsonWriter& JsonObjectBuilder::member(std::string_view name) {
  w_.key(name);
  return w_;
}

void JsonObjectBuilder::serialize_field(std::string_view name, std::string_view value) {
  w_.member_string(name, value);
}
void JsonObjectBuilder::serialize_field(std::string_view name, std::uint64_t value) {
  w_.member_u64(name, value);
}
void JsonObjectBuilder::serialize_field(std::string_view name, std::uint32_t value) {
  w_.member_u32(name, value);
}
void JsonObjectBuilder::serialize_field(std::string_view name, double value) {
  w_.member_f64(name, value);
}
void JsonObjectBuilder::serialize_field(std::string_view name, bool value) {
  w_.member_bool(name, value);
}
void JsonObjectBuilder::serialize_field(std::string_view name,
                                        const std::vector<std::string>& value) {
  w_.member_string_list(name, value);
}
void JsonObjectBuilder::serialize_field(std::string_view name,
                                        const std::vector<std::uint64_t>& value) {
  w_.member_u64_list(name, value);
}
void JsonObjectBuilder::serialize_field(std::string_view name, const std::vector<double>& value) {
  w_.member_f64_list(name, value);
}
void JsonObjectBuilder::serialize_field(std::string_view name,
                                        const std::optional<std::vector<std::uint64_t>>& value) {
  if (value) {
    w_.member_u64_list(name, *value);
  } else {
    w_.member_null(name);
  }
}
void JsonObjectBuilder::serialize_field(std::string_view name,
                                        const std::optional<std::uint32_t>& value) {
  w_.member_optional_u32(name, value);
}
void JsonObjectBuilder::serialize_field(std::string_view name,
                                        const std::map<std::string, std::uint64_t>& value) {
  w_.key(name);
  w_.begin_object();
  for (const auto& [k, v] : value) w_.member_u64(k, v);
  w_.end_object();
}

}  // namespace tavro::job
