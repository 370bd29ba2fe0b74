#pragma once

// Service tiers: the groups of main-listener services a deployment enables.
// core is always on; [server] services adds event and eval, and unset
// means every tier.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavro::server {

enum class ServiceTier : std::uint8_t { Core = 0, Event = 1, Eval = 2 };
using ServiceSet = std::set<ServiceTier>;

// "unknown service tier '{}'; expected one of: core, event, eval" for the
// first name that is not a tier (names are case-sensitive).
std::expected<ServiceSet, std::string> resolve_service_tiers(
    const std::optional<std::vector<std::string>>& names);
// The names of the set's tiers, sorted.
std::vector<std::string> service_tier_names(const ServiceSet& set);

}  // namespace tavro::server
