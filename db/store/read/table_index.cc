#include "db/store/read/table_index.h"

namespace tavro::store {

bool may_cache_index(const catalog::ResultTableRow& row, std::optional<std::int64_t> version) {
  return version.has_value() || row.status == "ready";
}

std::optional<std::uint32_t> recorded_vector_width(const catalog::ResultTableRow& row) {
  if (row.dimensions && *row.dimensions > 0) return static_cast<std::uint32_t>(*row.dimensions);
  return std::nullopt;
}

std::shared_ptr<const KeyedStringSet> collect_into_shared_set(std::span<const std::string> ids) {
  static const KeyedHash process_key = KeyedHash::fresh();
  auto set = std::make_shared<KeyedStringSet>(ids.size(), process_key, StringEqual{});
  for (const auto& id : ids) set->insert(id);
  return set;
}

}  // namespace tavro::store
