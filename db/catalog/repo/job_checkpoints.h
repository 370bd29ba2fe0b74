#pragma once

// The epoch checkpoints of a job: the prefixes it staged without an attempt,
// each ending in "<attempt>/epoch_<N>", newest attempt and epoch first. The
// training loop keeps a window of them and reclaims the older ones.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "db/catalog/repo/artifact_repo.h"

namespace tavro::catalog {

struct JobCheckpoint {
  std::uint32_t attempt = 0;
  std::uint64_t epoch = 0;
  StagedArtifact artifact;
};

// (attempt, epoch) read from the end of a prefix; none when the prefix does
// not end in "<attempt>/epoch_<N>" (a trailing "/" allowed).
std::optional<std::pair<std::uint32_t, std::uint64_t>> checkpoint_position(std::string_view prefix);

// The job's checkpoints, newest first; one prefix of another shape fails the
// whole listing with a Storage layout error naming it.
[[nodiscard]] Result<std::vector<JobCheckpoint>> list_job_checkpoints(const ArtifactRepo& repo,
                                                                      std::string_view job_id);

}  // namespace tavro::catalog
