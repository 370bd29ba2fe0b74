#include "ai/job/failure_text.h"

namespace tavro::job {

std::optional<std::string> job_failure_text(const TavroError& error) {
  if (error.kind() == TavroError::Kind::JobCancelled) return std::nullopt;
  return error.display();
}

}  // namespace tavro::job
