#include "db/storage/detail.h"

#include <fmt/format.h>

namespace tavro::storage::detail {

std::string env_text(const Environment& env, std::string_view key) {
  auto it = env.find(std::string(key));
  return it == env.end() ? std::string() : it->second;
}

bool env_flag(const Environment& env, std::string_view key) {
  std::string v = env_text(env, key);
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true";
}

StorageError driver_init(StorageScheme scheme, std::string reason) {
  return StorageError::DriverInit{scheme, std::move(reason)};
}

StorageResult<std::string> r2_endpoint(const CloudConfig* settings) {
  const auto* r2 = settings ? std::get_if<config::R2Section>(&settings->value) : nullptr;
  if (r2 == nullptr) {
    return storage_fail(
        driver_init(StorageScheme::R2, "R2 requires an R2Config with account_id or endpoint"));
  }
  if (r2->endpoint) return *r2->endpoint;
  if (r2->account_id) return objstore::r2_account_endpoint(*r2->account_id);
  return storage_fail(
      driver_init(StorageScheme::R2, "R2 requires either account_id or an explicit endpoint"));
}

}  // namespace tavro::storage::detail
