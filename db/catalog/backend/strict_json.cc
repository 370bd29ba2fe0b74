#include "db/catalog/backend/strict_json.h"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace tavro::catalog {

std::expected<nlohmann::ordered_json, std::string> parse_strict_json(std::string_view text) {
  using Json = nlohmann::ordered_json;
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> repeated;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !repeated)
          repeated = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb);
    if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", *repeated));
    return j;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tavro::catalog
