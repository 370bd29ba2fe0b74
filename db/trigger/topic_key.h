#pragma once

// Internal to db/trigger: hashing of topic ids with per-process random keys
// (a client chooses topic names, not ids, but the maps stay unpredictable
// anyway), and random version-4 UUIDs for subscription ids.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/trigger/trigger.h"

namespace tavro::trigger {

// A keyed hash of the 16 bytes; the key is drawn once per process.
std::size_t keyed_hash(const TopicId& id);

struct TopicIdHash {
  std::size_t operator()(const TopicId& id) const { return keyed_hash(id); }
};

std::array<std::uint8_t, 16> random_uuid_v4();

}  // namespace tavro::trigger
