#include "server/service_tiers.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavro::server {

std::expected<ServiceSet, std::string> resolve_service_tiers(
    const std::optional<std::vector<std::string>>& names) {
  if (!names) return ServiceSet{ServiceTier::Core, ServiceTier::Event, ServiceTier::Eval};
  ServiceSet set{ServiceTier::Core};
  for (const auto& n : *names) {
    if (n == "core")
      set.insert(ServiceTier::Core);
    else if (n == "event")
      set.insert(ServiceTier::Event);
    else if (n == "eval")
      set.insert(ServiceTier::Eval);
    else
      return std::unexpected(
          fmt::format("unknown service tier '{}'; expected one of: core, event, eval", n));
  }
  return set;
}

std::vector<std::string> service_tier_names(const ServiceSet& set) {
  std::vector<std::string> out;
  for (auto t : set)
    out.push_back(t == ServiceTier::Core ? "core" : t == ServiceTier::Event ? "event" : "eval");
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavro::server
