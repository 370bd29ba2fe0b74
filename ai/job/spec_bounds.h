#pragma once

// Upper bounds on the sizes a job spec asks for, checked before a
// job row is written and before a stored job runs: a neighbour graph's k and
// its exact-build row ceiling, and the output width of an embedding or a
// structure-embedding job. The reader itself checks JSON types only, so a
// stored text stays readable when the bounds change; the bounds come from
// the [jobs] section of the configuration.

#include <cstdint>

#include "ai/job/job_spec.h"
#include "base/tavro_error.h"
#include "db/config/config.h"

namespace tavro::job {

// A Config error naming the first field above its bound:
// "params.k = 5000000 exceeds the configured maximum 1000 ([jobs] max_neighbor_k)".
[[nodiscard]] Status check_spec_bounds(const JobSpec& spec, const config::JobsConfig& bounds);

}  // namespace tavro::job
