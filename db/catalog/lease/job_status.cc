#include "db/catalog/lease/job_status.h"

namespace tavro::catalog {

std::string_view job_status_text(JobStatus s) {
  switch (s) {
    case JobStatus::Queued: return "queued";
    case JobStatus::Running: return "running";
    case JobStatus::Completed: return "completed";
    case JobStatus::Failed: return "failed";
    case JobStatus::Cancelled: return "cancelled";
  }
  return "";
}

std::optional<JobStatus> parse_job_status(std::string_view text) {
  for (JobStatus s : {JobStatus::Queued, JobStatus::Running, JobStatus::Completed,
                      JobStatus::Failed, JobStatus::Cancelled})
    if (job_status_text(s) == text) return s;
  return std::nullopt;
}

std::string terminal_sql_list() {
  return "'completed', 'failed', 'cancelled'";
}
std::string live_sql_list() {
  return "'queued', 'running'";
}

}  // namespace tavro::catalog
