#pragma once

// Filter directives for the log output: a default threshold (set_level in
// log.h) and thresholds per target beside it. An event passes the threshold
// of the longest target prefix that names its target ("tavro_ai" covers
// "tavro_ai::jobs"), else the default.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/telemetry/log.h"

namespace tavro::log {

struct TargetLevel {
  std::string target;
  Level level = Level::Info;
};

// Replaces the per-target thresholds; set_level keeps them.
void set_target_levels(std::vector<TargetLevel> levels);

// Whether an event of `target` at `level` is written. enabled(level) alone
// answers for the most permissive threshold of all.
bool enabled(Level level, std::string_view target);

// Comma-separated directives, each a level name (the default threshold) or
// "target=level". `bad` gets each directive that does not parse; the
// others are kept.
struct Directives {
  std::optional<Level> level;
  std::vector<TargetLevel> targets;
  std::vector<std::string> bad;
};
Directives parse_directives(std::string_view text);

}  // namespace tavro::log
