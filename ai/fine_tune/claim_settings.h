#pragma once

// What one claim loop works with, derived from the configuration before the
// loop starts: the lease timing, the idle wait, the kinds it claims and the
// id it claims under. A configuration that would claim an unknown kind or
// spin is refused here, before any thread starts.

#include <chrono>
#include <string>
#include <vector>

#include "base/tavro_error.h"
#include "db/config/config.h"

namespace tavro::worker {

struct ClaimLoopSettings {
  std::string worker_id;
  std::vector<std::string> kinds;
  std::chrono::seconds lease_duration{0};
  std::chrono::seconds lease_heartbeat{0};
  std::chrono::seconds idle_poll{0};
  std::chrono::seconds metrics_sample{1};

  // Config errors: the lease and poll checks' own texts, or an entry of
  // [worker] kinds that names no compiled kind (compared byte for byte).
  [[nodiscard]] static Result<ClaimLoopSettings> from_config(const config::TavroConfig& config,
                                                             std::string worker_id);

  // The kinds joined by "," as the `workers` row lists them.
  std::string kinds_text() const;
};

}  // namespace tavro::worker
