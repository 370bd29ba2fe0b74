#include "ai/fine_tune/claim_settings.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/job/job_spec.h"

namespace tavro::worker {

Result<ClaimLoopSettings> ClaimLoopSettings::from_config(const config::TavroConfig& config,
                                                         std::string worker_id) {
  auto lease = config.lease.validate();
  if (!lease) return fail(std::move(lease.error()));
  auto timing = config.worker.validate_polls(*lease);
  if (!timing) return fail(std::move(timing.error()));

  ClaimLoopSettings s;
  s.worker_id = std::move(worker_id);
  s.lease_duration = timing->lease_duration;
  s.lease_heartbeat = timing->heartbeat;
  s.idle_poll = timing->idle_poll;
  s.metrics_sample =
      std::chrono::seconds(std::max<std::uint64_t>(1, config.worker.metrics_sample_secs));
  if (!config.worker.kinds) {
    s.kinds.assign(job::kJobKindNames.begin(), job::kJobKindNames.end());
    return s;
  }
  for (const auto& kind : *config.worker.kinds) {
    if (std::find(job::kJobKindNames.begin(), job::kJobKindNames.end(), kind) ==
        job::kJobKindNames.end())
      return fail(TavroError::config(
          fmt::format("[worker] kinds names unknown job kind '{}' -- compiled kinds are: {}", kind,
                      fmt::join(job::kJobKindNames, ", "))));
  }
  s.kinds = *config.worker.kinds;
  return s;
}

std::string ClaimLoopSettings::kinds_text() const {
  return fmt::format("{}", fmt::join(kinds, ","));
}

}  // namespace tavro::worker
