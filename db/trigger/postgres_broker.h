#pragma once

// Internal to db/trigger: the notification payload of the Postgres broker,
// "<topic id, hyphenated lower-case>:<offset>", on the channel
// "tavro_trigger".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/trigger/trigger.h"

namespace tavro::trigger {

inline constexpr std::string_view kNotifyChannel = "tavro_trigger";
inline constexpr std::size_t kNotifyQueueCapacity = 1024;
inline constexpr std::size_t kWakeChannelCapacity = 64;

std::string format_notify_payload(const TopicId& topic_id, std::uint64_t offset);
// Well-formed: a UUID (32 hex digits, hyphenated, or braced; either case),
// one colon, an optional '+' and decimal digits that fit 64 bits.
std::optional<std::pair<TopicId, std::uint64_t>> parse_notify_payload(std::string_view payload);

}  // namespace tavro::trigger
