#include "ai/job/spec_json.h"

#include <fmt/format.h>

namespace tavro::job::detail {

Read<VariantValue> SpecReader::variant(const Value& value, std::span<const VariantShape> shapes) {
  std::vector<std::string_view> names;
  names.reserve(shapes.size());
  for (const auto& s : shapes) names.push_back(s.name);
  if (value.kind == Value::Kind::String) {
    auto at = json::find_name(value.text, names);
    if (!at) return refuse(std::move(at.error()));
    if (!shapes[*at].content.empty())
      return refuse(json::invalid_type("unit variant", shapes[*at].content));
    return VariantValue{*at, nullptr};
  }
  if (value.kind != Value::Kind::Object)
    return refuse(json::invalid_type(json::describe(value), "string or map"));
  if (value.members.size() != 1) return refuse(json::invalid_value("map", "map with a single key"));
  const json::Member& only = value.members.front();
  auto at = json::find_name(only.key, names);
  if (!at) return refuse(std::move(at.error()));
  if (shapes[*at].content.empty()) {
    const Value& inner = only.value;
    bool empty_object = inner.kind == Value::Kind::Object && inner.members.empty();
    if (!inner.is_null() && !empty_object) {
      trail_.push_back("." + only.key);
      return refuse(json::invalid_type(json::describe(inner), "unit"));
    }
    return VariantValue{*at, nullptr};
  }
  return VariantValue{*at, &only.value};
}

RecordError SpecReader::error(std::string message) const {
  std::string path;
  for (auto it = trail_.rbegin(); it != trail_.rend(); ++it) path += *it;
  if (path.starts_with('.')) path.erase(0, 1);
  return RecordError{std::move(message), std::move(path)};
}

Result<std::string> finish_record(store::JsonWriter& w) {
  if (const auto& bad = w.first_non_finite())
    return fail(
        TavroError::config(fmt::format("{} must be finite, got {}", bad->path, bad->value)));
  return w.take();
}

}  // namespace tavro::job::detail
