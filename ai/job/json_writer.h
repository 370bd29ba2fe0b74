#pragma once

// The entry writers of stored training-state JSON (resume states, run
// histories, adapter configurations, job results): one object under
// construction, members in the order they are added. The text forms are
// those of store::JsonWriter: compact (no white space) or pretty (two
// spaces a level, one member a line, empty containers as {} and [] on their
// key's line, no line break after the last "}"); floats in their shortest
// round-trip digits, plain from 1e-5 to 1e15 and with ".0" when integral, a
// non-finite float as null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/store/manifest/json_write.h"

namespace tavro::job {

class JsonObjectBuilder {
 public:
  // Opens an object where `writer` stands; end() closes it.
  explicit JsonObjectBuilder(store::JsonWriter& writer);

  void serialize_field(std::string_view name, std::string_view value);
  void serialize_field(std::string_view name, const char* value) {
    serialize_field(name, std::string_view(value));
  }
  void serialize_field(std::string_view name, std::uint64_t value);
  void serialize_field(std::string_view name, std::uint32_t value);
  void serialize_field(std::string_view name, double value);
  void serialize_field(std::string_view name, bool value);
  void serialize_field(std::string_view name, const std::vector<std::string>& value);
  void serialize_field(std::string_view name, const std::vector<std::uint64_t>& value);
  void serialize_field(std::string_view name, const std::vector<double>& value);
  // An absent value is written as null.
  void serialize_field(std::string_view name,
                       const std::optional<std::vector<std::uint64_t>>& value);
  void serialize_field(std::string_view name, const std::optional<std::uint32_t>& value);
  void serialize_field(std::string_view name, const std::map<std::string, std::uint64_t>& value);

  // A member whose value the caller writes with the writer itself.
  store::JsonWriter& member(std::string_view name);
  // A member holding a nested object built by `body(JsonObjectBuilder&)`.
  template <typename F>
  void serialize_object(std::string_view name, F&& body) {
    JsonObjectBuilder inner(member(name));
    body(inner);
    inner.end();
  }

  void end();

 private:
  store::JsonWriter& w_;
};

// A whole document: one object built by `body`, in the pretty or compact
// form.
template <typename F>
std::string json_document(store::JsonWriter::Layout layout, F&& body) {
  store::JsonWriter w(layout);
  JsonObjectBuilder object(w);
  body(object);
  object.end();
  return w.take();
}

}  // namespace tavro::job
