#pragma once

// The text a failed job run leaves in its row's error column: the error's
// display text, or none for a cancelled run (cancellation is its own status,
// not a failure to explain).

#include <optional>
#include <string>

#include "base/tavro_error.h"

namespace tavro::job {

std::optional<std::string> job_failure_text(const TavroError& error);

}  // namespace tavro::job
